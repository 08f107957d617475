// src/job/event.cpp — writing the events-log record as compact JSON.
#include "halt/ask.hpp"
#include "job/event.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#include "checked/room.hpp"
#include "halt/meter.hpp"
#include "json/write.hpp"
#include "pool/pool.hpp"

namespace job {
namespace {

constexpr std::string_view tags[] = {
    "started",     "scene",      "permittivity",       "mode",       "sweep_point", "field",       "s_parameters",
    "finished",    "mode_field", "sweep_shapes",       "sweep_permittivity", "sweep_mode", "sweep",  "sweep_field",
    "cut",         "solver",     "solve_error",        "fdtd_frame", "fdtd_progress", "fdtd_spectrum", "fdtd_resonances",
};
static_assert(std::size(tags) == std::variant_size_v<Event::Kind>);

// One number as the JSON writer writes it, formatted into a buffer of its
// own (the pool's chunks each use one).
class Number {
public:
    std::string_view format(float v) {
        text_.clear();
        json::write_number(text_, v);
        return text_;
    }

private:
    std::string text_ = std::string(32, '\0');
};

// Writes the fields of one object, the comma before every key but the first.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& key(std::string_view k) {
        if (!first_) out_ += ',';
        first_ = false;
        json::write_string(out_, k);
        out_ += ':';
        return *this;
    }
    void open() { out_ += '{'; first_ = true; }
    void close() { out_ += '}'; first_ = false; }

    void text(std::string_view k, std::string_view v) { key(k); json::write_string(out_, v); }
    void number(std::string_view k, double v) { key(k); json::write_number(out_, v); }
    void count(std::string_view k, std::uint64_t v) { key(k); json::write_integer(out_, v); }
    void boolean(std::string_view k, bool v) { key(k); out_ += v ? "true" : "false"; }
    void pair(std::string_view k, const Pair& p) { key(k); pair_value(p); }
    void complex(std::string_view k, std::complex<double> z) { key(k); complex_value(z); }
    void raster(std::string_view k, const raster::Raster& r) { key(k); raster_value(r); }
    void texts(std::string_view k, const std::array<std::string, 2>& t) {
        key(k);
        out_ += '[';
        json::write_string(out_, t[0]);
        out_ += ',';
        json::write_string(out_, t[1]);
        out_ += ']';
    }
    template <class T, class F>
    void list(std::string_view k, const std::vector<T>& items, F&& each) {
        key(k);
        out_ += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out_ += ',';
            each(items[i]);
        }
        out_ += ']';
    }
    void numbers(std::string_view k, const std::vector<double>& v) {
        list(k, v, [&](double x) { json::write_number(out_, x); });
    }

    void pair_value(const Pair& p) {
        out_ += '[';
        json::write_number(out_, p[0]);
        out_ += ',';
        json::write_number(out_, p[1]);
        out_ += ']';
    }
    void complex_value(std::complex<double> z) { pair_value(Pair{z.real(), z.imag()}); }
    void raster_value(const raster::Raster& r) {
        Writer w(out_);
        w.open();
        w.count("nx", r.nx);
        w.count("ny", r.ny);
        w.number("x0", r.x0);
        w.number("x1", r.x1);
        w.number("y0", r.y0);
        w.number("y1", r.y1);
        w.key("values");
        out_ += '[';
        write_values(r.values);
        out_ += ']';
        w.close();
    }
    // The values separated by commas. Views of many cells are formatted in
    // chunks on the pool: the chunks' lengths first, then each chunk into
    // its own place of the line, so the text is the same on any number of
    // threads and no chunk is held twice.
    void write_values(const std::vector<float>& values) {
        constexpr std::size_t grain = kValuesChunk;
        const std::size_t n = values.size();
        if (n <= kSerialValues) {
            for (std::size_t i = 0; i < n; ++i) {
                if (i > 0) out_ += ',';
                json::write_number(out_, values[i]);
            }
            return;
        }
        const std::size_t chunks = (n + grain - 1) / grain;
        // With a stop predicate, every chunk of each pass asks it before its
        // work (`grain` values each); once it has answered true the other
        // chunks do nothing and the line is left unfinished.
        halt::Meter meter(stopped_ != nullptr ? *stopped_ : halt::Ask(), 1);
        std::vector<std::size_t> bytes(chunks, 0);
        const auto measured = pool::for_chunks_until(n, grain, meter, [&](std::size_t b, std::size_t e) {
            std::size_t total = 0;
            Number buf;
            for (std::size_t i = b; i < e; ++i) total += buf.format(values[i]).size() + (i > 0 ? 1 : 0);
            bytes[b / grain] = total;
        });
        if (measured.stopped()) {
            cut_ = true;
            return;
        }
        const std::size_t before = out_.size();
        std::vector<std::size_t> at(chunks, before);
        for (std::size_t c = 1; c < chunks; ++c) at[c] = at[c - 1] + bytes[c - 1];
        // The line's room is taken without being filled first (a view of
        // 10^8 cells is a GB: zeros written over it all at once would be
        // work that no question cuts short): each chunk writes its own
        // place after its question, and the chunks' places cover the room
        // exactly. A line cut short keeps its length from before; so does
        // one whose pass failed (the failure is raised once the line is
        // whole again, never from inside the string's own call).
        std::exception_ptr failed;
        halt::Outcome<void> written;
        checked::fill_room(out_, at.back() + bytes.back(), [&](char* base, std::size_t size) noexcept {
            try {
                written = pool::for_chunks_until(n, grain, meter, [&](std::size_t b, std::size_t e) {
                    char* p = base + at[b / grain];
                    Number buf;
                    for (std::size_t i = b; i < e; ++i) {
                        if (i > 0) *p++ = ',';
                        const std::string_view t = buf.format(values[i]);
                        std::memcpy(p, t.data(), t.size());
                        p += t.size();
                    }
                });
            } catch (...) {
                failed = std::current_exception();
                return before;
            }
            return written.stopped() ? before : size;
        });
        if (failed) std::rethrow_exception(failed);
        if (written.stopped()) cut_ = true;
    }
    void medium(const SceneMedium& m) {
        Writer w(out_);
        w.open();
        w.text("material", m.material);
        w.number("eps", m.eps);
        w.close();
    }
    void shape(const SceneShape& s) {
        Writer w(out_);
        w.open();
        w.text("layer", s.layer);
        w.list("outline", s.outline, [&](const Pair& p) { pair_value(p); });
        w.close();
    }
    void shapes(std::string_view k, const std::vector<SceneShape>& v) {
        // The outlines of a scene of many shapes take a while to write: with
        // a stop predicate, it is asked after every round of points written.
        std::size_t points = 0;
        list(k, v, [&](const SceneShape& s) {
            if (cut_) return;
            shape(s);
            points += s.outline.size();
            if (points < poll_points) return;
            points = 0;
            if (stopped_ != nullptr && *stopped_ && (*stopped_)()) cut_ = true;
        });
    }
    std::string& out() { return out_; }

    // The stop predicate asked while large rasters and long shape lists are
    // formatted, and whether it cut the line short.
    const halt::Ask* stopped_ = nullptr;
    bool cut_ = false;
    static constexpr std::size_t poll_points = std::size_t{1} << 15;

private:
    std::string& out_;
    bool first_ = true;
};

void fields(Writer& w, const Started& e) {
    w.text("job", e.job);
    w.text("kind", e.kind);
}
void fields(Writer& w, const Scene& e) {
    w.pair("x_um", e.x_um);
    w.pair("y_um", e.y_um);
    w.pair("z_um", e.z_um);
    w.number("wavelength_um", e.wavelength_um);
    w.key("substrate");
    w.medium(e.substrate);
    w.key("cladding");
    w.medium(e.cladding);
    w.list("layers", e.layers, [&](const SceneLayer& l) {
        Writer n(w.out());
        n.open();
        n.text("name", l.name);
        n.pair("z_um", l.z_um);
        n.key("material");
        n.medium(l.material);
        n.key("background");
        n.medium(l.background);
        n.close();
    });
    w.shapes("shapes", e.shapes);
}
void fields(Writer& w, const Permittivity& e) {
    w.text("view", e.view);
    w.texts("axes", e.axes);
    w.number("wavelength_um", e.wavelength_um);
    w.raster("raster", e.raster);
}
void fields(Writer& w, const Mode& e) {
    w.text("label", e.label);
    w.number("wavelength_um", e.wavelength_um);
    w.complex("effective_index", e.effective_index);
    w.number("te_fraction", e.te_fraction);
    w.raster("intensity", e.intensity);
    w.number("cut_y_um", e.cut_y_um);
}
void fields(Writer& w, const SweepPoint& e) {
    w.text("parameter", e.parameter);
    w.number("value", e.value);
    w.number("wavelength_um", e.wavelength_um);
    w.list("effective_indices", e.effective_indices, [&](std::complex<double> z) { w.complex_value(z); });
    w.numbers("te_fractions", e.te_fractions);
}
void fields(Writer& w, const Field& e) {
    w.text("label", e.label);
    w.number("wavelength_um", e.wavelength_um);
    w.number("z_um", e.z_um);
    w.raster("intensity", e.intensity);
}
void fields(Writer& w, const SParameters& e) {
    w.number("wavelength_um", e.wavelength_um);
    w.list("ports", e.ports, [&](const std::string& p) { json::write_string(w.out(), p); });
    w.numbers("effective_indices", e.effective_indices);
    w.list("s", e.s, [&](const std::vector<std::complex<double>>& row) {
        w.out() += '[';
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) w.out() += ',';
            w.complex_value(row[i]);
        }
        w.out() += ']';
    });
}
void fields(Writer& w, const Finished& e) {
    w.key("stopped");
    if (e.stopped) json::write_string(w.out(), *e.stopped);
    else w.out() += "null";
    w.number("seconds", e.seconds);
}
void fields(Writer& w, const ModeField& e) {
    w.text("label", e.label);
    w.number("wavelength_um", e.wavelength_um);
    w.text("component", e.component);
    w.raster("values", e.values);
}
void fields(Writer& w, const SweepShapes& e) {
    w.count("point", e.point);
    w.number("value", e.value);
    w.shapes("shapes", e.shapes);
}
void fields(Writer& w, const SweepMode& e) {
    w.count("point", e.point);
    w.number("value", e.value);
    w.text("label", e.label);
    w.number("wavelength_um", e.wavelength_um);
    w.complex("effective_index", e.effective_index);
    w.number("te_fraction", e.te_fraction);
    w.raster("intensity", e.intensity);
    w.text("component", e.component);
    w.raster("field", e.field);
    w.number("cut_y_um", e.cut_y_um);
}
void fields(Writer& w, const Sweep& e) {
    w.text("parameter", e.parameter);
    w.number("from", e.from);
    w.number("to", e.to);
    w.count("points", e.points);
}
void fields(Writer& w, const Cut& e) {
    w.text("normal", e.normal);
    w.number("at_um", e.at_um);
}
void fields(Writer& w, const Solver& e) {
    w.text("module", e.module);
    w.key("cells");
    w.out() += '[';
    json::write_integer(w.out(), e.cells[0]);
    w.out() += ',';
    json::write_integer(w.out(), e.cells[1]);
    w.out() += ']';
    w.number("step_um", e.step_um);
    w.count("unknowns", e.unknowns);
    w.list("details", e.details, [&](const std::pair<std::string, std::string>& d) {
        w.out() += '[';
        json::write_string(w.out(), d.first);
        w.out() += ',';
        json::write_string(w.out(), d.second);
        w.out() += ']';
    });
}
void fields(Writer& w, const SolveError& e) {
    w.key("point");
    if (e.point) json::write_integer(w.out(), *e.point);
    else w.out() += "null";
    w.number("value", e.value);
    w.text("measure", e.measure);
    w.number("error", e.error);
}
void fields(Writer& w, const FdtdFrame& e) {
    w.count("step", e.step);
    w.number("time_um", e.time_um);
    w.text("field", e.field);
    w.number("z_um", e.z_um);
    w.count("nx", e.nx);
    w.count("ny", e.ny);
    w.pair("x_um", e.x_um);
    w.pair("y_um", e.y_um);
    w.number("peak", e.peak);
    w.text("data", e.data);
}
void fields(Writer& w, const FdtdProgress& e) {
    w.count("step", e.step);
    w.number("time_um", e.time_um);
    w.number("until_um", e.until_um);
    w.number("decay", e.decay);
    w.key("fraction");
    if (e.fraction) json::write_number(w.out(), *e.fraction);
    else w.out() += "null";
    w.number("steps_seconds", e.steps_seconds);
    w.number("frames_seconds", e.frames_seconds);
    w.number("cell_updates_per_second", e.cell_updates_per_second);
}
void fields(Writer& w, const FdtdSpectrum& e) {
    w.text("monitor", e.monitor);
    w.text("kind", e.kind);
    w.text("quantity", e.quantity);
    w.numbers("wavelengths_um", e.wavelengths_um);
    w.list("series", e.series, [&](const fdtd::SpectrumSeries& s) {
        Writer n(w.out());
        n.open();
        n.text("label", s.label);
        n.numbers("values", s.values);
        n.close();
    });
    w.number("time_um", e.time_um);
    w.boolean("last", e.last);
}
void fields(Writer& w, const FdtdResonances& e) {
    w.text("monitor", e.monitor);
    w.numbers("position_um", e.position_um);
    w.text("component", e.component);
    w.list("resonances", e.resonances, [&](const fdtd::FoundResonance& r) {
        Writer n(w.out());
        n.open();
        n.number("wavelength_um", r.wavelength_um);
        n.number("frequency", r.frequency);
        n.number("q", r.q);
        n.number("decay", r.decay);
        n.number("amplitude", r.amplitude);
        n.number("error", r.error);
        n.close();
    });
}
// A sweep point's event: its point and value, then the plain event's fields.
template <class Plain>
void fields(Writer& w, const Swept<Plain>& e) {
    w.count("point", e.point);
    w.number("value", e.value);
    fields(w, e.plain);
}

template <class T>
constexpr bool is_swept = false;
template <class Plain>
constexpr bool is_swept<Swept<Plain>> = true;

// The raster values an event holds.
template <class T>
std::size_t raster_values(const T& e) {
    if constexpr (is_swept<T>) return raster_values(e.plain);
    else if constexpr (std::is_same_v<T, Permittivity>) return e.raster.values.size();
    else if constexpr (std::is_same_v<T, Mode> || std::is_same_v<T, Field>) return e.intensity.values.size();
    else if constexpr (std::is_same_v<T, ModeField>) return e.values.values.size();
    else if constexpr (std::is_same_v<T, SweepMode>) return e.intensity.values.size() + e.field.values.size();
    else return 0;
}

// Room for the line: sixteen bytes per raster value, more than a value of
// a view takes (about ten), so that a view of millions of cells is written
// without the buffer doubling on the way; pages reserved and never written
// cost no memory.
std::size_t size_hint(const Event::Kind& kind) {
    std::size_t values = 0, shapes = 0;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // A scene's outline point is two numbers of at most 24
            // characters in brackets, with a comma: a scene of half a million
            // rings is a line of GBs, whose doublings would copy it whole
            // where no stop can cut the copy short.
            if constexpr (std::is_same_v<T, Scene>) {
                for (const SceneShape& s : e.shapes) shapes += 64 + s.layer.size() + 52 * s.outline.size();
            }
            values = raster_values(e);
        },
        kind);
    return 256 + 16 * values + shapes;
}

}  // namespace

std::string_view tag_of(std::size_t index) { return index < std::size(tags) ? tags[index] : std::string_view(); }

std::string_view Event::tag() const { return tags[kind_.index()]; }

void Event::write_json(std::string& out) const {
    *halt::unstopped(write_json_until(out, {}));
}

halt::Outcome<void> Event::write_json_until(std::string& out, const halt::Ask& until) const {
    const std::size_t hint = size_hint(kind_);
    if (hint > 4096) out.reserve(out.size() + hint);
    Writer w(out);
    w.stopped_ = &until;
    w.open();
    w.text("type", tag());
    std::visit([&](const auto& e) { fields(w, e); }, kind_);
    w.close();
    if (w.cut_) return halt::stopped;
    return {};
}

}  // namespace job
