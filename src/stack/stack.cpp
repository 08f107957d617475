// src/stack/stack.cpp — layer stacks, structures and their point lookup.
#include "stack/stack.hpp"

#include <cmath>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"

#include "text/text.hpp"
#include "units/units.hpp"

namespace stack {

// ---- layer stacks ------------------------------------------------------------

error::Result<LayerStack> LayerStack::make(material::Material substrate, std::vector<Layer> layers,
                                           material::Material cover) {
    // Refusing an empty list keeps at least one layer between substrate and cover in each stack
    // that passes through here.
    if (layers.empty()) return error::invalid("layer stack", "needs at least one layer");
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const Layer& l = layers[i];
        // The test is written as a negation so that NaN, for which `> 0` is false, is refused
        // along with zero, negative and infinite values.
        if (!(l.thickness > 0 && std::isfinite(l.thickness)))
            return error::invalid("layer stack",
                                  text::fmt("layer {} has thickness {}", l.name, units::Length{l.thickness}));
        // Each layer is compared only with those below it, so a repeated name is reported at the
        // upper one of the pair. Lookups by name take the first match, which would make a second
        // layer of that name unreachable.
        for (std::size_t j = 0; j < i; ++j)
            if (layers[j].name == l.name)
                return error::invalid("layer stack", text::fmt("two layers are named {}", l.name));
    }
    return LayerStack(std::move(substrate), std::move(layers), std::move(cover));
}

namespace {
// Bottom-up order matters: the first entry starts at z = 0, so the core layer rests on the box.
std::vector<Layer> two_layers(double box_um, const char* core_name, material::Material core, double core_um) {
    std::vector<Layer> layers;
    // Core and background are the same material here, so a shape drawn in "BOX" changes no answer
    // of `material_at`.
    layers.push_back(Layer{material::silica(), material::silica(), "BOX", box_um});
    layers.push_back(Layer{std::move(core), material::silica(), core_name, core_um});
    return layers;
}
}  // namespace

// The thicknesses come from the caller, so the stack goes through `make` and a bad one comes back
// as an error.
error::Result<LayerStack> LayerStack::soi(double core_um, double box_um) {
    return make(material::silicon(), two_layers(box_um, "Si", material::silicon(), core_um), material::silica());
}

error::Result<LayerStack> LayerStack::nitride(double core_um, double box_um) {
    return make(material::silicon(), two_layers(box_um, "SiN", material::silicon_nitride(), core_um),
                material::silica());
}

LayerStack LayerStack::soi_220() {
    // This calls the constructor directly and skips `make`, which is why no Result is needed: both
    // constants are positive and finite and the two names differ. Keep that true when changing
    // them.
    return LayerStack(material::silicon(), two_layers(2.0, "Si", material::silicon(), 0.22), material::silica());
}

// Faces are the running sum of the thicknesses: in `soi_220`, "BOX" spans 0 to 2.0 and "Si" spans
// 2.0 to 2.22. The result refers to the layer inside this stack and must not outlive it or an
// assignment to it.
std::optional<Placed> LayerStack::layer(std::string_view name) const {
    double bottom = 0;
    for (const Layer& l : layers_) {
        const double top = bottom + l.thickness;
        if (l.name == name) return Placed{l, bottom, top};
        bottom = top;
    }
    return std::nullopt;
}

std::string LayerStack::no_layer(std::string_view name) const {
    // These views point into the layers' own names, which outlive the message being built.
    std::vector<std::string_view> names;
    names.reserve(layers_.size());
    for (const Layer& l : layers_) names.push_back(l.name);
    return text::fmt("the stack has no layer {}: {}", name, text::either(names));
}

// ---- structures --------------------------------------------------------------

Structure::Structure(LayerStack stack) : stack_(std::move(stack)), shapes_(stack_.layers().size()) {}

// Only the stack and the shapes are copied. The copy starts without indexes and builds its own at
// first need; the mutex and the atomic can't be copied anyway.
Structure::Structure(const Structure& other) : stack_(other.stack_), shapes_(other.shapes_) {}

Structure::Structure(Structure&& other) noexcept
    : stack_(std::move(other.stack_)), shapes_(std::move(other.shapes_)) {
    // The source has given its shapes away, so its indexes no longer describe it. The pointer is
    // cleared before the vector it points to is freed.
    other.ready_.store(nullptr);
    other.built_.reset();
}

Structure& Structure::operator=(const Structure& other) {
    if (this != &other) {
        stack_ = other.stack_;
        shapes_ = other.shapes_;
        // The indexes built so far describe the shapes just replaced; left in place, lookups would
        // go on answering from them.
        ready_.store(nullptr);
        built_.reset();
    }
    return *this;
}

Structure& Structure::operator=(Structure&& other) noexcept {
    // Moving a vector onto itself leaves its contents unspecified, so self-assignment must do
    // nothing.
    if (this != &other) {
        stack_ = std::move(other.stack_);
        shapes_ = std::move(other.shapes_);
        ready_.store(nullptr);
        built_.reset();
        other.ready_.store(nullptr);
        other.built_.reset();
    }
    return *this;
}

Structure::~Structure() = default;

error::Result<void> Structure::draw(std::string_view layer, geometry::Shape shape) {
    const auto& layers = stack_.layers();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].name == layer) {
            // `shapes_` runs parallel to the stack's layers: entry i holds the shapes of layer i.
            shapes_[i].push_back(std::move(shape));
            // An index built earlier lacks the new shape. Resetting `built_` also frees the vector
            // behind any reference that `indexes()` returned before, so such a reference must not
            // be kept across a draw.
            ready_.store(nullptr, std::memory_order_release);
            built_.reset();
            return {};
        }
    }
    return error::invalid("structure", stack_.no_layer(layer));
}

void Structure::reserve(const std::vector<std::size_t>& more) {
    // Room is taken only where the spare capacity falls short: with capacity 8, 6 shapes and 3
    // more to come, the spare 2 is too little and the list is reserved to 9.
    for (std::size_t i = 0; i < more.size() && i < shapes_.size(); ++i)
        if (more[i] > shapes_[i].capacity() - shapes_[i].size()) shapes_[i].reserve(shapes_[i].size() + more[i]);
}

const std::vector<geometry::index::Index>& Structure::indexes() const {
    // Every lookup of a layer with many shapes comes here: once built, the
    // indexes are read without a call.
    if (const auto* ready = ready_.load(std::memory_order_acquire)) return *ready;
    // Without an ask the build neither stops nor fails.
    const error::Result<void> built = halt::unstopped(index_until({}));
    TAV_ASSERT(built, "the spatial indexes failed to build");
    // Success from `index_until` means that `ready_` is set, whether this thread or another one
    // did the build, so the pointer is not null here.
    return *ready_.load(std::memory_order_acquire);
}

halt::Outcome<void> Structure::index_until(const halt::Ask& until) const {
    // The acquire load pairs with the release store at the end of the build: a thread that sees
    // the pointer also sees the finished indexes, without taking the lock.
    if (ready_.load(std::memory_order_acquire)) return {};
    std::lock_guard<std::mutex> lock(build_);
    // Another thread may have finished the build while this one waited for the lock. Building
    // again would replace `built_` and free indexes that readers are already using.
    if (ready_.load(std::memory_order_acquire)) return {};
    // The build goes into a local vector, so a stop halfway discards the partial work and leaves
    // the structure unbuilt.
    auto built = std::make_unique<std::vector<geometry::index::Index>>();
    built->reserve(shapes_.size());
    // Layers with few shapes get an index too, though point lookups don't use it, so that position
    // i in the result stays layer i.
    for (const auto& list : shapes_) {
        auto one = geometry::index::Index::of_until(list, until);
        if (!one) return halt::stopped;
        built->push_back(std::move(*one));
    }
    // Ownership is stored first and the pointer published last; readers test only `ready_`.
    built_ = std::move(built);
    ready_.store(built_.get(), std::memory_order_release);
    return {};
}

bool Structure::core_at(std::size_t layer, double x, double y) const {
    std::size_t tests = 0;
    return core_at(layer, x, y, tests);
}

bool Structure::core_at(std::size_t layer, double x, double y, std::size_t& tests) const {
    const auto& list = shapes_[layer];
    // Short lists are scanned directly and never trigger an index build. `core_over` uses the same
    // limit.
    if (list.size() <= 8) {
        for (const auto& s : list) {
            ++tests;
            if (s.contains(x, y)) return true;
        }
        return false;
    }
    // A point lookup is a box query whose two corners coincide. The ids handed back are positions
    // in this layer's list.
    const geometry::Point p{x, y};
    return indexes()[layer].visit(p, p, [&](std::uint32_t id) {
        ++tests;
        return list[id].contains(x, y);
    });
}

std::optional<bool> Structure::core_over(std::size_t layer, const geometry::Bounds& box) const {
    const auto& list = shapes_[layer];
    // A shape covering the box answers true; one that may meet it leaves
    // the answer open unless another covers it.
    bool open = false;
    // Returns true only for a shape that covers the whole box, and records an undecided one in
    // `open` as a side effect.
    const auto test = [&](const geometry::Shape& s) {
        const std::optional<bool> o = s.over(box);
        if (!o) open = true;
        return o.value_or(false);
    };
    if (list.size() <= 8) {
        for (const auto& s : list)
            if (test(s)) return true;
    } else {
        // Every shape holding a point of the box overlaps the box with its
        // leaf in the index, as it does for a point.
        if (indexes()[layer].visit({box.x0, box.y0}, {box.x1, box.y1},
                                   [&](std::uint32_t id) { return test(list[id]); }))
            return true;
    }
    // This is read only after no shape covered the box. An undecided shape followed by a covering
    // one still gives true; an undecided one followed by clear misses gives no answer.
    if (open) return std::nullopt;
    return false;
}

const material::Material& Structure::material_at(double x, double y, double z) const {
    std::size_t tests = 0;
    return material_at(x, y, z, tests);
}

const material::Material& Structure::material_at(double x, double y, double z, std::size_t& tests) const {
    if (z < 0) return stack_.substrate();
    const auto& layers = stack_.layers();
    double top = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        top += layers[i].thickness;
        // Each layer holds its bottom face but not its top: in `soi_220`, z = 2.0 fails `z < 2.0`
        // for "BOX" and falls in "Si". The returned reference points into this structure's stack,
        // and `sample` relies on that address staying the same from cell to cell.
        if (z < top) return core_at(i, x, y, tests) ? layers[i].core : layers[i].background;
    }
    return stack_.cover();
}

// ---- views -------------------------------------------------------------------

template <class At>
halt::Outcome<raster::Raster> Structure::sample(const std::vector<double>& us, const std::vector<double>& vs,
                                                double wavelength_um, halt::LocalMeter& meter, At&& at) const {
    raster::Raster r;
    r.nx = us.size();
    r.ny = vs.size();
    try {
        r.values.reserve(r.nx * r.ny);  // at most 10^8 values: the counts are checked
    } catch (const std::bad_alloc&) {
        return error::invalid("raster", text::fmt("{} x {} cells don't fit in memory", r.nx, r.ny));
    }
    // A stack has a handful of materials: each is evaluated once, at the
    // first cell that samples it, which is also where a material outside
    // its band is reported.
    struct Seen {
        // Materials are told apart by address, not by value, so equal materials held by two layers
        // are evaluated once each.
        const material::Material* m;
        float value;
    };
    std::vector<Seen> seen;
    // Stopped: the rows made so far (hundreds of MB in a large view) are
    // freed once the caller has its answer.
    const auto stopped_here = [&] {
        reclaim::release_later([&] { return std::move(r.values); });
        return halt::stopped;
    };
    for (double v : vs) {
        // The values grow a row at a time, within the room taken above: a
        // view of 10^8 cells is never filled with zeros at once, between two
        // questions.
        r.values.resize(r.values.size() + us.size());
        // Taken after the resize, this points at the start of the new row. Rows follow `vs` and
        // cells within a row follow `us`, so cell (i, j) lands at j * nx + i.
        float* out = r.values.data() + r.values.size() - us.size();
        // A row's work: its cells and the shapes tested for them.
        std::size_t tests = 0;
        for (double u : us) {
            const material::Material& m = at(u, v, tests);
            const Seen* hit = nullptr;
            for (const Seen& s : seen)
                if (s.m == &m) {
                    hit = &s;
                    break;
                }
            if (!hit) {
                TAV_TRY(eps, m.permittivity(wavelength_um));
                seen.push_back(Seen{&m, static_cast<float>(eps->real())});
                // The pointer is taken after the push, which may move the vector's elements, and
                // it is used for this cell only.
                hit = &seen.back();
            }
            *out++ = hit->value;
            // Shapes that overlap by the thousand make a single row long:
            // the stop is also asked within a row.
            if (tests >= kWorkPerPoll) {
                if (meter.add(tests)) return stopped_here();
                // Tests already reported must not be counted again at the end of the row.
                tests = 0;
            }
        }
        // Adds the row's cells and the tests not yet reported. With 40000 cells of one test each,
        // 32768 tests are reported within the row and 40000 + 7232 units here.
        if (meter.add(us.size() + tests)) return stopped_here();
    }
    return r;
}

error::Result<raster::Raster> Structure::top_view(std::string_view layer, double x0, double x1, double y0,
                                                  double y1, double step, double wavelength_um) const {
    // An empty ask never stops the view, so `unstopped` can turn the outcome into a plain result.
    return halt::unstopped(top_view_until(layer, x0, x1, y0, y1, step, wavelength_um, {}));
}

error::Result<raster::Raster> Structure::side_view(double y, double x0, double x1, double z0, double z1,
                                                   double step, double wavelength_um) const {
    return halt::unstopped(side_view_until(y, x0, x1, z0, z1, step, wavelength_um, {}));
}

halt::Outcome<raster::Raster> Structure::top_view_until(std::string_view layer, double x0, double x1, double y0,
                                                        double y1, double step, double wavelength_um,
                                                        const halt::Ask& until) const {
    const auto placed = stack_.layer(layer);
    if (!placed) return error::invalid("raster", stack_.no_layer(layer));
    TAV_TRY(xs, raster::centres(x0, x1, step));
    TAV_TRY(ys, raster::centres(y0, y1, step));
    // The cut runs through the middle of the layer, away from both faces: for "Si" in `soi_220`, z
    // = (2.0 + 2.22) / 2 = 2.11.
    const double z = (placed->z_bottom + placed->z_top) / 2;
    // Building the indexes up front lets `until` interrupt the build; reached through a lookup, it
    // would run to its end. Without an ask they are left to the first lookup that needs them. The
    // layer and the extents are checked earlier, so bad input doesn't pay for a build.
    if (until) TAV_TRY_VOID(index_until(until));
    halt::LocalMeter meter(until, static_cast<double>(kWorkPerPoll));
    auto r = sample(*xs, *ys, wavelength_um, meter, [&](double x, double y, std::size_t& tests) -> const material::Material& {
        return material_at(x, y, z, tests);
    });
    if (!r) return r;
    // `sample` fills in only the counts and the values; the extents are known here.
    r->x0 = x0;
    r->x1 = x1;
    r->y0 = y0;
    r->y1 = y1;
    return r;
}

halt::Outcome<raster::Raster> Structure::side_view_until(double y, double x0, double x1, double z0, double z1,
                                                         double step, double wavelength_um,
                                                         const halt::Ask& until) const {
    if (!std::isfinite(y))
        return error::invalid("raster", text::fmt("the cut must be at a finite y, got {}", units::Length{y}));
    TAV_TRY(xs, raster::centres(x0, x1, step));
    TAV_TRY(zs, raster::centres(z0, z1, step));
    if (until) TAV_TRY_VOID(index_until(until));
    halt::LocalMeter meter(until, static_cast<double>(kWorkPerPoll));
    // The raster's second axis is z here, and y stays fixed at the cut.
    auto r = sample(*xs, *zs, wavelength_um, meter, [&](double x, double z, std::size_t& tests) -> const material::Material& {
        return material_at(x, y, z, tests);
    });
    if (!r) return r;
    r->x0 = x0;
    r->x1 = x1;
    r->y0 = z0;
    r->y1 = z1;
    return r;
}

}  // namespace stack
