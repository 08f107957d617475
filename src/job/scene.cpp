// src/job/scene.cpp — stack presets, drawing and scenes.
#include "job/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "material/catalogue/catalogue.hpp"
#include "job/rules.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job {
namespace {

// Turns a task's stack name and shape entries into a drawn structure, and that structure into the
// scene event. `named_stack` builds the layers, `draw_until` checks each entry before drawing it,
// `window_z` settles the height range, and `scene_until` evaluates the media at one wavelength and
// gets the shapes as point lists from `scene_shapes` and `outline`. Refusals come back as errors
// and stops as `halt::stopped`; the plain `draw` and `scene` run the same code with an empty ask.
// Heights are in um, counted from 0 at the bottom of the lowest layer.
bool finite(const Pair& p) { return std::isfinite(p[0]) && std::isfinite(p[1]); }
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

// The message of a refused shape names its sizes; when the centre is what
// is wrong, " centred at ({}, {}) um" says so, else nothing is added.
std::string at_centre(const Pair& c) {
    if (finite(c)) return {};
    return text::fmt(" centred at ({}, {}) um", c[0], c[1]);
}

error::Result<SceneMedium> medium(const material::Material& m, double w) {
    // The range test is negated as a whole so that a NaN wavelength is refused too; a wavelength
    // equal to either bound passes.
    if (!(m.shortest_um() <= w && w <= m.longest_um()))
        return error::fail(error::Error(error::OutsideValidity{m.name(), w, m.shortest_um(), m.longest_um()}));
    // The scene carries the real part of the permittivity alone, so an absorbing material's
    // imaginary part is dropped here.
    return SceneMedium{m.name(), m.model().permittivity(w).real()};
}

}  // namespace

namespace {

error::Result<stack::LayerStack> preset_stack(std::string_view name, const std::optional<double>& core_nm,
                                              const std::optional<double>& bottom_oxide_um) {
    if (name == "soi_220") return stack::LayerStack::soi_220();
    if (name == "soi" || name == "nitride") {
        if (!core_nm || !bottom_oxide_um)
            return error::fail(task_error(text::fmt("stack \"{}\" needs core_nm and bottom_oxide_um", name)));
        // The core comes in nm and the oxide already in um, so only the core is divided: 220 nm
        // becomes 0.22.
        return name == "soi" ? stack::LayerStack::soi(*core_nm / 1000, *bottom_oxide_um)
                             : stack::LayerStack::nitride(*core_nm / 1000, *bottom_oxide_um);
    }
    return error::fail(task_error(text::fmt("unknown stack \"{}\": soi_220, soi or nitride", name)));
}

// A preset's material at temperature t: its catalogue entry's default model.
error::Result<material::Material> heated(const material::Material& m, double t) {
    namespace cat = material::catalogue;
    // Any name but Si and SiO2 is taken as si3n4. This rests on the presets using no other
    // material; a preset that brings one in needs its own key here, or it would get the nitride's
    // model.
    const std::string_view key = m.name() == "Si" ? "si" : m.name() == "SiO2" ? "sio2" : "si3n4";
    const std::optional<cat::Entry> entry = cat::entries::models_only(key);
    TAV_ASSERT(entry.has_value(), "the presets' materials are in the catalogue");
    const cat::IndexModel* model = cat::default_model(*entry);
    TAV_ASSERT(model != nullptr && model->temperature.has_value(), "the presets' default models take a temperature");
    auto built = model->build(t, std::numeric_limits<double>::quiet_NaN());
    if (!built)
        return error::fail(task_error(
            text::fmt("temperature_k: {} ({}): {}", model->name, key, built.error().to_text())));
    return std::move(built->front());
}

}  // namespace

error::Result<stack::LayerStack> named_stack(std::string_view name, const std::optional<double>& core_nm,
                                             const std::optional<double>& bottom_oxide_um,
                                             const std::optional<double>& temperature_k) {
    TAV_TRY(preset, preset_stack(name, core_nm, bottom_oxide_um));
    // Without a temperature the preset goes out as built; with one, the preset still supplies the
    // names, the thicknesses and the choice of materials for the stack made below.
    if (!temperature_k) return std::move(*preset);
    const double t = *temperature_k;
    TAV_TRY(substrate, heated(preset->substrate(), t));
    TAV_TRY(cover, heated(preset->cover(), t));
    std::vector<stack::Layer> layers;
    for (const stack::Layer& l : preset->layers()) {
        TAV_TRY(core, heated(l.core, t));
        TAV_TRY(background, heated(l.background, t));
        // Heating swaps the two materials and nothing else: the layer keeps its name, which the
        // shape entries refer to, and its thickness.
        layers.push_back(stack::Layer{std::move(*core), std::move(*background), l.name, l.thickness});
    }
    return stack::LayerStack::make(std::move(*substrate), std::move(layers), std::move(*cover));
}

error::Result<stack::Structure> draw(stack::LayerStack stack, std::span<const RectSpec> rects,
                                     std::span<const CircleSpec> circles, std::span<const RingSpec> rings) {
    // An empty ask never stops the drawing, so the outcome is a structure or an error and
    // `unstopped` can turn it into a plain result.
    return halt::unstopped(draw_until(std::move(stack), rects, circles, rings, {}));
}

halt::Outcome<stack::Structure> draw_until(stack::LayerStack stack, std::span<const RectSpec> rects,
                                           std::span<const CircleSpec> circles, std::span<const RingSpec> rings,
                                           const halt::Ask& until) {
    return draw_until(std::move(stack), rects, circles, rings, {}, until);
}

error::Result<geometry::Polygon> polygon_of(const PolygonSpec& spec, std::size_t position, halt::LocalMeter* meter) {
    const auto refuse = [&](const std::string& why) {
        return error::invalid("polygon", text::fmt("[[task.polygon]] #{} {}", position, why));
    };
    const auto at = [](const geometry::Point& p) { return text::fmt("({}, {}) um", p.x, p.y); };
    std::vector<geometry::Point> v;
    // The positions (from 1) of the points kept, for the messages.
    std::vector<std::size_t> given;
    v.reserve(spec.points_um.size());
    given.reserve(spec.points_um.size());
    for (std::size_t i = 0; i < spec.points_um.size(); ++i) {
        const geometry::Point p{spec.points_um[i][0], spec.points_um[i][1]};
        // Points must be finite before they are compared: a NaN equals nothing, itself included,
        // and would break the ordering that the sort below relies on.
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            return refuse(text::fmt("has point {} at ({}, {}), which isn't finite: give finite coordinates in um",
                                    i + 1, p.x, p.y));
        // Only exact repeats of the point kept last are dropped, and `given` remembers where each
        // kept point stood in the entry. Points A, A, B, C, A leave A, B, C, A with positions 1,
        // 3, 4, 5, and the loop after this one then removes the closing A.
        if (!v.empty() && v.back() == p) continue;
        v.push_back(p);
        given.push_back(i + 1);
    }
    // The edge from the last vertex back to the first is implied, so a closing point that repeats
    // the first would add an edge of zero length.
    while (v.size() >= 2 && v.back() == v.front()) {
        v.pop_back();
        given.pop_back();
    }
    {
        // `unique` merges only neighbours, hence the sort, done on a copy because the order of `v`
        // is the outline itself. A, B, A, B has four vertices but two distinct points and is
        // refused.
        std::vector<geometry::Point> sorted = v;
        std::sort(sorted.begin(), sorted.end(), [](const geometry::Point& a, const geometry::Point& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        const std::size_t distinct =
            static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
        if (distinct < 3)
            return refuse(text::fmt("has {} distinct points{}: give at least 3 corners of the outline, in order",
                                    distinct, v.empty() ? std::string() : " from point 1 at " + at(v.front())));
    }
    // Reading `points_um[0]` is valid here because an entry with fewer than three distinct points,
    // an empty one included, has already been refused.
    const auto no_area = [&] {
        return refuse(text::fmt("encloses no area (its points lie on one line from point 1 at {}): give the corners "
                                "of an outline that encloses its material",
                                at({spec.points_um[0][0], spec.points_um[0][1]})));
    };
    // Points all on one line enclose nothing, whatever their order.
    {
        std::size_t k = 1;
        while (k < v.size() && v[k] == v[0]) ++k;
        bool line = true;
        for (std::size_t i = k + 1; i < v.size() && line; ++i) {
            // The cross product of v[0]→v[k] and v[0]→v[i] is zero when v[i] lies on the line
            // through the first two different vertices. For (0, 0), (1, 1), (2, 2) it is 1·2 − 1·2
            // = 0; with (2, 0) as third point it is 1·0 − 1·2 = −2, which ends the loop. The
            // comparison is with exact zero, without a tolerance.
            const double d = (v[k].x - v[0].x) * (v[i].y - v[0].y) - (v[k].y - v[0].y) * (v[i].x - v[0].x);
            line = d == 0;
        }
        // Decided before the crossing search, so that a flat outline whose edges run back over
        // each other is reported as having no area and not as crossing itself.
        if (line) return no_area();
    }
    const std::optional<geometry::Crossing> crossing = geometry::first_crossing(v, meter);
    // A search cut short proves nothing either way. This error only fills the return value, so a
    // caller that passes a meter must look at the meter before the error.
    if (meter && meter->stopped()) return refuse("was not checked");
    if (crossing) {
        const std::size_t i = crossing->first, j = crossing->second;
        // Gives the entry's own number for the vertex after `k`, wrapping from the last to the
        // first. With A, A, B, C the edge leaving A is reported as running from point 1 to point
        // 3, and the one leaving C as ending at point 1.
        const auto next = [&](std::size_t k) { return given[k + 1 == v.size() ? 0 : k + 1]; };
        return refuse(text::fmt("crosses itself: its edge from point {} at {} to point {} crosses the edge from point "
                                "{} to point {} near {}: give the points in order along the outline, so that edges "
                                "meet only at their ends",
                                given[i], at(v[i]), next(i), given[j], next(j), at(crossing->at)));
    }
    // By now the outline has at least three distinct points, isn't flat and has no crossing found,
    // so a refusal from `make` is worded as loops whose areas cancel.
    auto made = geometry::Polygon::make(std::move(v));
    if (!made)
        return refuse("encloses no area (its loops enclose equal areas walked opposite ways round, which cancel): "
                      "give the corners of an outline that encloses its material, every loop walked the same way");
    return made->with_edges();
}

halt::Outcome<stack::Structure> draw_until(stack::LayerStack stack, std::span<const RectSpec> rects,
                                           std::span<const CircleSpec> circles, std::span<const RingSpec> rings,
                                           std::span<const PolygonSpec> polygons, const halt::Ask& until) {
    stack::Structure s(std::move(stack));
    // Room for every shape on its layer first: a layer's list that grows as
    // its shapes are drawn copies those drawn so far at every growth, which
    // a stop could not cut short.
    {
        const auto& layers = s.stack().layers();
        std::vector<std::size_t> more(layers.size(), 0);
        // Adds an entry to the first layer of its name. A name that no layer has is passed over
        // here, since this pass only sizes the lists and refuses nothing.
        const auto count = [&](std::string_view layer) {
            for (std::size_t i = 0; i < layers.size(); ++i)
                if (layers[i].name == layer) {
                    ++more[i];
                    return;
                }
        };
        for (const RectSpec& r : rects) count(r.layer);
        for (const CircleSpec& c : circles) count(c.layer);
        for (const RingSpec& g : rings) count(g.layer);
        for (const PolygonSpec& p : polygons) count(p.layer);
        s.reserve(more);
    }
    // Once per kShapesPerPoll shapes, before the next one.
    halt::LocalMeter drawn(until, static_cast<double>(kShapesPerPoll));
    // A true answer has already moved `s` away to the later release, so the caller must return at
    // once and not touch `s` again.
    const auto stop_here = [&] {
        if (!drawn.add(1)) return false;
        reclaim::release_later([&]() noexcept { return std::move(s); });
        return true;
    };
    for (const RectSpec& r : rects) {
        if (stop_here()) return halt::stopped;
        const double w = r.size_um[0], h = r.size_um[1];
        // The negated tests catch NaN as well as zero, negative and infinite sizes, before a shape
        // is made from them.
        if (!finite(r.center_um) || !positive_finite(w) || !positive_finite(h))
            return error::invalid("rectangle", text::fmt("needs a finite centre and a positive size, got {} x {}{}",
                                                         units::Length{w}, units::Length{h}, at_centre(r.center_um)));
        TAV_TRY_VOID(s.draw(r.layer, geometry::Shape::rect(w, h, {r.center_um[0], r.center_um[1]})));
    }
    for (const CircleSpec& c : circles) {
        if (stop_here()) return halt::stopped;
        if (!finite(c.center_um) || !positive_finite(c.radius_um))
            return error::invalid("circle", text::fmt("needs a finite centre and a positive radius, got {}{}",
                                                      units::Length{c.radius_um}, at_centre(c.center_um)));
        TAV_TRY_VOID(s.draw(c.layer, geometry::Shape::circle(c.radius_um, {c.center_um[0], c.center_um[1]})));
    }
    for (const RingSpec& g : rings) {
        if (stop_here()) return halt::stopped;
        // Width below twice the radius keeps the inner radius above zero, and a positive width
        // then forces a positive radius. A NaN radius or width is refused too.
        if (!finite(g.center_um) || !std::isfinite(g.radius_um) || !positive_finite(g.width_um) ||
            !(g.width_um < 2 * g.radius_um))
            return error::invalid("ring",
                                  text::fmt("needs a finite centre and 0 < width < 2 radius, got radius {} and width {}{}",
                                            units::Length{g.radius_um}, units::Length{g.width_um},
                                            at_centre(g.center_um)));
        // The radius is that of the ring's middle line: radius 5 and width 0.5 give inner 4.75 and
        // outer 5.25.
        const double inner = g.radius_um - g.width_um / 2, outer = g.radius_um + g.width_um / 2;
        TAV_TRY_VOID(s.draw(g.layer, geometry::Shape::ring(inner, outer, {g.center_um[0], g.center_um[1]})));
    }
    std::size_t position = 0;
    for (const PolygonSpec& p : polygons) {
        if (stop_here()) return halt::stopped;
        // Counted before the entry is examined, so the first polygon is #1 in its messages.
        ++position;
        // A polygon's points count as shapes do; so does its crossing test.
        if (drawn.add(static_cast<double>(p.points_um.size()))) {
            reclaim::release_later([&]() noexcept { return std::move(s); });
            return halt::stopped;
        }
        auto made = polygon_of(p, position, &drawn);
        // Must come before `made` is unwrapped: after a stop it may hold the error of an
        // unfinished check, and the task would be reported as refused when it was only stopped.
        if (drawn.stopped()) {
            reclaim::release_later([&]() noexcept { return std::move(s); });
            return halt::stopped;
        }
        TAV_TRY(polygon, std::move(made));
        TAV_TRY_VOID(s.draw(p.layer, geometry::Shape(std::move(*polygon))));
    }
    return s;
}

error::Result<Pair> window_z(const std::optional<Pair>& z_um, std::string_view layer, const stack::Structure& structure,
                             double step_nm) {
    // A window given by the task is returned as it stands; the cell check below covers only the
    // derived one.
    if (z_um) return *z_um;
    double bottom = 0;
    const stack::Layer* found = nullptr;
    for (const stack::Layer& l : structure.stack().layers()) {
        if (l.name == layer) {
            found = &l;
            break;
        }
        bottom += l.thickness;
    }
    if (!found) return error::fail(task_error(structure.stack().no_layer(layer)));
    // `bottom` is the summed thickness of the layers underneath. Above a 2 um layer, a 0.22 um
    // layer spans 2 to 2.22 and gets the window 1 to 3.22.
    const Pair w{bottom - 1, bottom + found->thickness + 1};
    // `check_cells` relies on a step that has already been checked, so `step_nm` must be validated
    // before this function is called without a `z_um`.
    TAV_TRY_VOID(check_cells("the height, 1 um below and above the layer as z_um isn't given,", w, step_nm));
    return w;
}

std::vector<Pair> polygon64(double r, Pair c, int sense) {
    std::vector<Pair> out;
    out.reserve(64);
    const double turn = static_cast<double>(sense) * (2 * std::numbers::pi);
    for (int k = 0; k < 64; ++k) {
        // Multiplying by 1/64, a power of two, adds no rounding of its own. For k = 16 the angle
        // is a quarter turn, giving about (c[0], c[1] + r) for sense +1 and (c[0], c[1] − r) for
        // −1. The start point isn't repeated at the end.
        const double theta = (static_cast<double>(k) * turn) * (1.0 / 64);
        out.push_back(Pair{c[0] + r * std::cos(theta), c[1] + r * std::sin(theta)});
    }
    return out;
}

std::vector<Pair> outline(const geometry::Shape& shape) {
    using S = geometry::Shape;
    if (const S::Rect* r = shape.as<S::Rect>()) {
        const double cx = r->centre.x, cy = r->centre.y, hw = r->width / 2, hh = r->height / 2;
        // Counter-clockwise from the lower left corner, the same sense as the circle's points.
        return {{cx - hw, cy - hh}, {cx + hw, cy - hh}, {cx + hw, cy + hh}, {cx - hw, cy + hh}};
    }
    if (const S::Circle* c = shape.as<S::Circle>()) return polygon64(c->radius, {c->centre.x, c->centre.y}, +1);
    if (const S::Ring* g = shape.as<S::Ring>()) {
        std::vector<Pair> out = polygon64(g->outer, {g->centre.x, g->centre.y}, +1);
        out.reserve(130);
        // Each loop is closed on its own point at angle 0, giving 65 + 65 = 130 points. The step
        // from the outer to the inner loop and the implied step back then follow the same segment,
        // and the opposite turning of the loops keeps the hole empty under a nonzero fill as well.
        out.push_back(out.front());
        const std::vector<Pair> inner = polygon64(g->inner, {g->centre.x, g->centre.y}, -1);
        out.insert(out.end(), inner.begin(), inner.end());
        out.push_back(inner.front());
        return out;
    }
    if (const S::Polygon* p = shape.as<S::Polygon>()) {
        std::vector<Pair> out;
        out.reserve(p->vertices().size());
        for (const geometry::Point& v : p->vertices()) out.push_back({v.x, v.y});
        return out;
    }
    std::vector<Pair> out;
    // Other kinds of shape go through their polygon form. A contour without holes stays open,
    // while one with holes has its outer loop and each hole closed by repeating the first point: a
    // square with a triangular hole gives 4 + 1 + 3 + 1 = 9 points.
    for (const auto& contour : shape.polygons(0.001, 0.001).contours) {
        for (const geometry::Point& v : contour.outer) out.push_back({v.x, v.y});
        if (contour.holes.empty()) continue;
        if (!contour.outer.empty()) out.push_back({contour.outer.front().x, contour.outer.front().y});
        for (const auto& hole : contour.holes) {
            for (const geometry::Point& v : hole) out.push_back({v.x, v.y});
            if (!hole.empty()) out.push_back({hole.front().x, hole.front().y});
        }
    }
    return out;
}

std::vector<SceneShape> scene_shapes(const stack::Structure& structure, const halt::Ask& until) {
    std::vector<SceneShape> out;
    const auto& layers = structure.stack().layers();
    halt::LocalMeter outlined(until, static_cast<double>(kShapesPerPoll));
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (const geometry::Shape& s : structure.shapes()[i]) {
            // The question comes before the shape is recorded, so a stop leaves at least this
            // shape out. `scene_until` depends on that to notice the stop.
            if (outlined.add(1)) return out;
            out.push_back(SceneShape{layers[i].name, outline(s)});
        }
    return out;
}

error::Result<Scene> scene(const stack::Structure& structure, const Pair& x_um, const Pair& y_um, const Pair& z_um,
                           double wavelength_um) {
    return halt::unstopped(scene_until(structure, x_um, y_um, z_um, wavelength_um, {}));
}

halt::Outcome<Scene> scene_until(const stack::Structure& structure, const Pair& x_um, const Pair& y_um,
                                 const Pair& z_um, double w, const halt::Ask& until) {
    Scene e;
    e.x_um = x_um;
    e.y_um = y_um;
    e.z_um = z_um;
    e.wavelength_um = w;
    const stack::LayerStack& st = structure.stack();
    double bottom = 0;
    for (const stack::Layer& l : st.layers()) {
        // The layers' media are evaluated before the shapes are outlined, so a wavelength outside
        // a layer material's range is refused before that longer work starts.
        TAV_TRY(core, medium(l.core, w));
        TAV_TRY(background, medium(l.background, w));
        e.layers.push_back(SceneLayer{l.name, {bottom, bottom + l.thickness}, std::move(*core), std::move(*background)});
        bottom += l.thickness;
    }
    e.shapes = scene_shapes(structure, until);
    std::size_t drawn = 0;
    for (const auto& on_layer : structure.shapes()) drawn += on_layer.size();
    // `scene_shapes` has no stopped answer, so a list shorter than the number of drawn shapes is
    // the sign of one. This needs exactly one record per shape; a structure without shapes
    // compares 0 with 0 and goes on.
    if (e.shapes.size() < drawn) return halt::stopped;
    TAV_TRY(substrate, medium(st.substrate(), w));
    TAV_TRY(cladding, medium(st.cover(), w));
    e.substrate = std::move(*substrate);
    e.cladding = std::move(*cladding);
    return e;
}

}  // namespace job
