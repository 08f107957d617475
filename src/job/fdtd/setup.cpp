// src/job/fdtd/setup.cpp — Setup::make: the fdtd task checked in its fixed
// order into grid, boundaries, time step, pulse, stop rule and view.
#include "job/fdtd/setup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "checked/memory.hpp"
#include "fdtd/bloch.hpp"
#include "halt/ask.hpp"
#include "job/fdtd/place.hpp"
#include "job/params.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "job/visit.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job::fdtd {

// Turns the text-level settings of an fdtd task into a Setup that the run can step, or into the
// first error met. Setup::make_until drives everything: it reads the task, draws the structure,
// then calls the small checking functions one after another, each handing its result to those
// after it. The order matters, because the cell limit must hold before the grid is built, the
// boundaries need the grid, the time step needs both, and the pulse and stop rule are tested
// against that time step. Sources and monitors come last, since they are placed by methods of the
// Setup itself.
std::string count_text(double n) {
    // Casting a double beyond the integer's range is undefined, so infinite, NaN and huge values
    // are written with an exponent instead. The cast drops any fraction; the callers here pass
    // whole numbers, from count_of or std::ceil.
    if (!std::isfinite(n) || n >= 1e15) return text::exponent(n);
    return text::fmt("{}", static_cast<std::uint64_t>(n));
}

std::string readable(double x) {
    // Both bounds are tested on the magnitude, so 0.9 is written plainly and 0.00005 with an
    // exponent. Zero and NaN fail the comparisons and also take the exponent form.
    return std::abs(x) >= 1e-4 && std::abs(x) < 1e15 ? text::num(x) : text::exponent(x);
}

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
double nearest(double x) { return std::round(x); }

namespace {

// NaN fails the first comparison and infinity the second test, so callers need no separate check
// for either.
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

// A count along an axis from a span, at least 1, in doubles (saturating:
// an overflowing ratio stays infinite and is caught by the cell limit).
double count_of(double span, double h) {
    // Rounding absorbs the error of the division: a 10 um span at 0.02 um gives 500 even if the
    // quotient comes out slightly below it.
    const double n = nearest(span / h);
    // NaN has to be caught first: std::max(1.0, NaN) returns 1.0, which would let a meaningless
    // span through as a single cell. As infinity it fails the cell limit.
    return std::isnan(n) ? INFINITY : std::max(1.0, n);
}

}  // namespace

Grid grid_of(const FdtdTask& task, bool three_d, const Pair& layer_z, const Pair& z_window) {
    const double h = task.step_nm / 1000;
    // Keeps the cast defined when called with an unchecked task: counts of 1e15 or more, infinity
    // included, become 2^50 cells.
    const auto whole = [](double n) { return n < 1e15 ? static_cast<std::size_t>(n) : std::size_t{1} << 50; };
    Grid g;
    const double nx = count_of(task.x_um[1] - task.x_um[0], h);
    const double ny = count_of(task.y_um[1] - task.y_um[0], h);
    g.nx = whole(nx);
    g.ny = whole(ny);
    g.dx = (task.x_um[1] - task.x_um[0]) / static_cast<double>(g.nx);
    g.dy = (task.y_um[1] - task.y_um[0]) / static_cast<double>(g.ny);
    g.x0 = task.x_um[0];
    g.y0 = task.y_um[0];
    if (three_d) {
        g.nz = whole(count_of(z_window[1] - z_window[0], h));
        g.dz = (z_window[1] - z_window[0]) / static_cast<double>(g.nz);
        g.z0 = z_window[0];
    } else {
        g.nz = 1;
        g.dz = h;
        // Half a cell below the layer's middle: a layer from 0 to 0.22 um with a 0.02 um step
        // gives a cell from 0.10 to 0.12 um. The z window plays no part in 2D.
        g.z0 = (layer_z[0] + layer_z[1]) / 2 - h / 2;
    }
    return g;
}

// Settles the three axes in turn, each from its given name or "cpml", together with its Bloch
// wavenumber, which is 0 when none is given. The grid must already be built, because the room for
// the CPMLs is judged by its cell counts.
error::Result<::fdtd::Boundaries> boundaries_of(const FdtdTask& task, bool three_d, std::uint64_t pml_cells,
                                                const Grid& grid) {
    const BoundarySpec* b = task.boundaries ? &*task.boundaries : nullptr;
    if (!three_d && b && b->z) return error::fail(task_error("boundaries.z is for a 3D job: a 2D job is periodic along z"));
    ::fdtd::Boundaries out;
    out.cpml = ::fdtd::Cpml{1e-8, std::nullopt, 3, 1, 0};
    static constexpr std::string_view names[] = {"x", "y", "z"};
    for (std::size_t a = 0; a < 3; ++a) {
        const double k = b && b->bloch ? (*b->bloch)[a] : 0.0;
        // Tested ahead of the comparisons with 0 below: NaN differs from 0, so it would otherwise
        // be reported as a wavenumber lacking periodic sides.
        if (!std::isfinite(k))
            return error::fail(task_error(text::fmt("the Bloch wavenumber along {} must be a number, got {}", names[a], k)));
        ::fdtd::Ends ends;
        // The single z cell of a 2D job repeats with no phase, so the names and the CPML room test
        // below are skipped for it.
        if (a == 2 && !three_d) {
            if (k != 0) return error::fail(task_error("a 2D job has no Bloch wavenumber along z: it is uniform there"));
            ends = ::fdtd::Periodic{0};
        } else {
            // Each arm yields a new optional, not a reference into the task; binding it to this
            // const reference keeps the temporary alive to the end of the block.
            const std::optional<std::string>& given = a == 0 ? (b ? b->x : std::nullopt)
                                                      : a == 1 ? (b ? b->y : std::nullopt)
                                                               : (b ? b->z : std::nullopt);
            const std::string name = given.value_or("cpml");
            const std::size_t n = grid.count(::fdfd::three::axis_of(a));
            if (name == "cpml") {
                // 2·pml + 4 in doubles: a huge pml_cells never wraps.
                if (static_cast<double>(n) < 2.0 * static_cast<double>(pml_cells) + 4)
                    return error::fail(task_error(text::fmt(
                        "CPMLs of {} cells at each end leave nothing of the {} cells along {}", pml_cells, n, names[a])));
                ends = ::fdtd::Absorbing{pml_cells, pml_cells};
            } else if (name == "wall") {
                // A wall is an absorbing end with no layer cells, which is why margins_of tests
                // for a low count above 0 and not just for the Absorbing type.
                ends = ::fdtd::Absorbing{0, 0};
            } else if (name == "periodic") {
                ends = ::fdtd::Periodic{k};
            } else {
                return error::fail(
                    task_error(text::fmt("unknown boundary \"{}\" along {}: cpml, wall or periodic", name, names[a])));
            }
            // Comes after the name has been recognised, so an unknown boundary is reported as such
            // even when a wavenumber is given too.
            if (name != "periodic" && k != 0)
                return error::fail(
                    task_error(text::fmt("a Bloch wavenumber along {} needs periodic sides there", names[a])));
        }
        (a == 0 ? out.x : a == 1 ? out.y : out.z) = ends;
    }
    return out;
}

// The engine's own rule, so that a port mode solved before the simulation
// exists is solved at the simulation's time step, bit for bit.
double time_step(const Grid& grid, const ::fdtd::Boundaries& boundaries, double courant) {
    return courant / std::sqrt(::fdtd::bloch::curl_bound(grid, boundaries));
}

// Computed anew from the stored grid, boundaries and courant, so it equals the step make_until
// checked the pulse and the step cap against, provided none of the three is changed afterwards.
double Setup::dt() const { return time_step(grid, boundaries, courant); }

::fdtd::Gaussian Setup::waveform() const {
    // The width is inverse to the bandwidth: 0.05 c/um gives about 7.5 um/c, and so a delay of
    // about 45 um/c. The bandwidth must not be 0, which the floor in pulse_of ensures.
    const double width = 1.1774100225154747 / (3.141592653589793 * bandwidth);
    return ::fdtd::Gaussian{frequency, width, 6 * width};
}

// The delay is itself six widths, so the pulse ends twelve widths after time 0: about 90 um/c for
// a bandwidth of 0.05 c/um.
double Setup::pulse_end() const {
    const auto g = waveform();
    return g.delay + 6 * g.width;
}

std::optional<Shown> Shown::parse(std::string_view t) {
    if (t == "|E|^2") return Shown{Field::E, std::nullopt};
    if (t == "|H|^2") return Shown{Field::H, std::nullopt};
    // The qualified name is needed: inside Shown, a plain "component" means the data member, not
    // the free function.
    if (auto c = job::fdtd::component(t)) return Shown{c->first, c->second};
    return std::nullopt;
}

std::string Shown::name() const {
    if (!component) return field == Field::E ? "|E|^2" : "|H|^2";
    return component_name(field, *component);
}

std::optional<std::pair<Field, Axis>> component(std::string_view t) {
    // The length is settled first so that both characters can be read below. Letters must match in
    // case: "ex" gives none.
    if (t.size() != 2) return std::nullopt;
    Field f;
    if (t[0] == 'E') f = Field::E;
    else if (t[0] == 'H') f = Field::H;
    else return std::nullopt;
    Axis a;
    if (t[1] == 'x') a = Axis::X;
    else if (t[1] == 'y') a = Axis::Y;
    else if (t[1] == 'z') a = Axis::Z;
    else return std::nullopt;
    return std::pair{f, a};
}

std::string component_name(Field field, Axis axis) {
    return text::fmt("{}{}", field == Field::E ? "E" : "H", axis_letter(axis));
}

error::Result<void> in_polarization(bool three_d, bool te, Field field, Axis axis, std::string_view label) {
    if (three_d) return {};
    const bool in_plane = axis != Axis::Z;
    // TE keeps E in the plane and H along z, and TM the reverse. For Ez in a TE job, in_plane is
    // false and the field is E, so ok is false and the component is refused.
    const bool ok = te ? (field == Field::E ? in_plane : !in_plane) : (field == Field::E ? !in_plane : in_plane);
    if (ok) return {};
    return error::fail(task_error(text::fmt("{}: {} isn't one of a 2D {} job's components ({})", label,
                                            component_name(field, axis), te ? "TE" : "TM",
                                            te ? "Ex, Ey, Hz" : "Ez, Hx, Hy")));
}

std::string monitor_label(std::size_t j, const ItemSpec& item) {
    std::string label = text::fmt("monitor {} ({})", j + 1, item.type);
    if (item.name) label += text::fmt(" {:?}", *item.name);
    return label;
}

error::Result<Direction> direction_of(const std::optional<std::string>& t, std::string_view label) {
    // Only a missing direction defaults to forward; an empty string is given text and ends in the
    // error below.
    if (!t || *t == "+") return Direction::Forward;
    if (*t == "-") return Direction::Backward;
    return error::fail(task_error(
        text::fmt("{}: unknown direction \"{}\": \"+\" (towards +normal) or \"-\"", label, *t)));
}

// Keys belonging to the other rule are refused, not ignored, so a time_um given without until =
// "time" fails instead of silently running to decay.
error::Result<StopRule> stop_of(const StopSpec& s) {
    const std::string until = s.until.value_or("decay");
    if (until == "time") {
        if (s.fraction || s.limit_um)
            return error::fail(
                task_error("fraction and limit_um are for until = \"decay\"; a run for a time takes time_um"));
        if (!s.time_um) return error::fail(task_error("until = \"time\" needs time_um"));
        if (!positive_finite(*s.time_um))
            return error::fail(task_error(text::fmt("{} must be positive, got {}", "time_um", *s.time_um)));
        return StopRule{StopTime{*s.time_um}};
    }
    if (until == "decay") {
        if (s.time_um)
            return error::fail(task_error(
                "time_um is for until = \"time\"; a run until the fields decay takes fraction and limit_um"));
        const double f = s.fraction.value_or(1e-8);
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // as well. The same form is used for the other limits in this code.
        if (!(f > 0 && f < 1)) return error::fail(task_error(text::fmt("fraction must be between 0 and 1, got {}", f)));
        const double l = s.limit_um.value_or(2000);
        if (!positive_finite(l)) return error::fail(task_error(text::fmt("{} must be positive, got {}", "limit_um", l)));
        return StopRule{StopDecay{f, l}};
    }
    return error::fail(task_error(text::fmt("unknown until \"{}\": decay or time", until)));
}

namespace {

// One nonzero wavenumber on any axis is enough to make the fields complex, which restricts both
// the sources and the monitors.
bool has_bloch(const ::fdtd::Boundaries& b) {
    for (std::size_t a = 0; a < 3; ++a)
        if (::fdtd::bloch_wavenumber(b.along(a)) != 0) return true;
    return false;
}

// The x and y windows, the step and the cells across x and y.
error::Result<void> check_plane(const FdtdTask& t) {
    TAV_TRY_VOID(check_window("x_um", t.x_um));
    TAV_TRY_VOID(check_window("y_um", t.y_um));
    TAV_TRY_VOID(check_step(t.step_nm));
    TAV_TRY_VOID(check_cells("x_um", t.x_um, t.step_nm));
    TAV_TRY_VOID(check_cells("y_um", t.y_um, t.step_nm));
    return {};
}

// In 3D te stays true merely as a default, because a job-wide polarization is refused there; test
// three_d before relying on it.
struct Kind {
    bool three_d;
    bool te;
};

// The dimensions, the polarization (a 2D job's only) and whether a z window
// may be given (a 3D job's only).
error::Result<Kind> kind_of(const FdtdTask& t) {
    const unsigned dims = t.dimensions.value_or(2);
    if (dims != 2 && dims != 3)
        return error::fail(task_error(text::fmt("dimensions must be 2 or 3, got {}", dims)));
    const bool three_d = dims == 3;
    bool te = true;
    if (t.polarization) {
        if (three_d)
            return error::fail(task_error(
                "polarization is for a 2D job: a 3D job's sources and monitors each say theirs"));
        if (*t.polarization == "te") te = true;
        else if (*t.polarization == "tm") te = false;
        else return error::fail(task_error(text::fmt("unknown polarization \"{}\": te or tm", *t.polarization)));
    }
    // Refusing z_um here means that z_window_of sees a given window only in 3D.
    if (!three_d && t.z_um)
        return error::fail(task_error("z_um is for a 3D job (dimensions = 3): a 2D job is the layer's plane"));
    return Kind{three_d, te};
}

// The heights of the job's layer in the drawn stack.
error::Result<Pair> layer_heights(const FdtdTask& t, const stack::Structure& structure) {
    const auto placed = structure.stack().layer(t.layer);
    if (!placed) return error::fail(task_error(structure.stack().no_layer(t.layer)));
    return Pair{placed->z_bottom, placed->z_top};
}

// The z window, given or derived around the layer; a derived one in 3-D is
// checked like a given one.
error::Result<Pair> z_window_of(const FdtdTask& t, bool three_d, const Pair& layer_z) {
    // One micrometre on each side of the layer: 0 to 0.22 um gives -1 to 1.22 um. In 2D this value
    // is returned unchecked, and the functions receiving it leave it unused.
    Pair z_window{layer_z[0] - 1, layer_z[1] + 1};
    if (t.z_um) {
        TAV_TRY_VOID(check_window("z_um", *t.z_um));
        TAV_TRY_VOID(check_cells("z_um", *t.z_um, t.step_nm));
        z_window = *t.z_um;
    } else if (three_d) {
        TAV_TRY_VOID(check_window("the z window", z_window));
        TAV_TRY_VOID(check_cells("the z window", z_window, t.step_nm));
    }
    return z_window;
}

error::Result<double> courant_of(const FdtdTask& t) {
    const double courant = t.courant.value_or(0.9);
    if (!(courant > 0 && courant <= 1))
        return error::fail(task_error(text::fmt("courant must be in (0, 1], got {}", courant)));
    return courant;
}

// The grid's size against the cell limit, counted in doubles so that
// nothing wraps.
error::Result<void> check_grid_size(const FdtdTask& t, bool three_d, const Pair& z_window) {
    const double h = t.step_nm / 1000;
    // The same count_of on the same spans as in grid_of, so the limit judges exactly the grid that
    // will be built.
    const double nx = count_of(t.x_um[1] - t.x_um[0], h), ny = count_of(t.y_um[1] - t.y_um[0], h);
    const double nz = three_d ? count_of(z_window[1] - z_window[0], h) : 1.0;
    const double product = nx * ny * nz;
    // At a 20 nm step, 20 x 20 um in 2D is 1e6 cells and passes; a 3 um z window makes it 1.5e8
    // and fails. An infinite count makes the product infinite, which fails too.
    if (!(product <= max_grid_cells))
        return error::fail(task_error(text::fmt(
            "the grid is {} x {} x {} = {} cells, more than {}: take a larger step_nm or a smaller window",
            count_text(nx), count_text(ny), count_text(nz), count_text(product), text::exponent(max_grid_cells))));
    return {};
}

// The spectrum's wavelengths, or the job's one without a spectrum.
error::Result<std::vector<double>> wavelengths_of(const FdtdTask& t) {
    std::vector<double> wavelengths;
    if (t.spectrum) {
        const SpectrumSpec& s = *t.spectrum;
        if (s.points == 0 || !positive_finite(s.from_um) || !positive_finite(s.to_um))
            return error::fail(task_error("the spectrum needs positive from_um and to_um and at least 1 point"));
        if (s.points > 1000)
            return error::fail(task_error(text::fmt("the spectrum's points must be at most 1000, got {}", s.points)));
        // A single point uses from_um alone, so equal ends are accepted then, though to_um must
        // still be positive.
        if (s.points > 1)
            TAV_TRY_VOID(check_distinct_ends("with more than 1 point, the spectrum's from_um and to_um", s.from_um,
                                             s.to_um));
        // Handled apart because the spacing divides by points - 1. Otherwise the points are even
        // in wavelength with both ends included: 1.5 to 1.6 um in 11 points has 1.53 um at i = 3.
        if (s.points == 1) wavelengths = {s.from_um};
        else
            for (std::uint64_t i = 0; i < s.points; ++i)
                wavelengths.push_back(s.from_um + static_cast<double>(i) * (s.to_um - s.from_um) /
                                                      static_cast<double>(s.points - 1));
    } else {
        wavelengths = {t.wavelength_um};
    }
    return wavelengths;
}

struct Pulse {
    double frequency;
    double bandwidth;
};

// The pulse's centre at the job's wavelength (checked as one) and its
// bandwidth wide enough for the spectrum, both below the time step's
// Nyquist frequency.
error::Result<Pulse> pulse_of(const FdtdTask& t, const std::vector<double>& wavelengths, double dt) {
    // Must come before the division on the next line; the parsed wavelength itself is not kept.
    TAV_TRY_VOID(units::Wavelength::um(t.wavelength_um));
    const double frequency = 1 / t.wavelength_um;
    double spread = 0;
    for (double w : wavelengths) spread = std::max(spread, std::abs(1 / w - frequency));
    // The largest offset lies on one side of the centre, and the bandwidth is a full width. For
    // 1.55 um with a spectrum of 1.5 to 1.6 um the offset is about 0.0215 c/um, at the 1.5 um end,
    // so the spread becomes 0.043.
    spread *= 2;
    // The floor of 5% of the centre frequency keeps the bandwidth above 0 when there is no
    // spectrum or its one point is the job's wavelength; waveform divides by it.
    const double bandwidth = std::max(spread, 0.05 * frequency);
    const double nyquist = 0.5 / dt;
    std::vector<double> tested;
    for (double w : wavelengths) tested.push_back(1 / w);
    // The pulse's upper reach is tested along with the spectrum's frequencies, a full bandwidth
    // above the centre.
    tested.push_back(frequency + bandwidth);
    for (double f : tested)
        if (!(f < 0.8 * nyquist))
            return error::fail(task_error(text::fmt(
                "the pulse and the spectrum reach {:.4} c/um, too near the time step's Nyquist frequency {:.4} "
                "c/um: take a smaller step_nm or a narrower spectrum",
                f, nyquist)));
    return Pulse{frequency, bandwidth};
}

error::Result<StopRule> stop_rule_of(const FdtdTask& t) {
    // Without a stop entry the defaults come from StopDecay's own members; an entry without values
    // takes them from stop_of. The two sets are equal and have to be changed together.
    StopRule stop = StopDecay{};
    if (t.stop) {
        TAV_TRY(s, stop_of(*t.stop));
        stop = *s;
    }
    return stop;
}

// The stop rule's key for its time, and that time: limit_um of a decay run
// (given or its default), time_um of a timed one.
std::pair<std::string_view, double> stop_time(const StopRule& stop) {
    using Time = std::pair<std::string_view, double>;
    return std::visit(Each{[](const StopDecay& d) { return Time{"limit_um", d.limit_um}; },
                           [](const StopTime& t) { return Time{"time_um", t.time_um}; }},
                      stop);
}

// The steps the run takes to reach the stop rule's time (the decay test
// may end it sooner, never later): more than `max_steps` can't be
// stepped, so a time step too small for its window gives no result.
error::Result<void> check_step_cap(const StopRule& stop, double dt, double courant) {
    const auto [key, until] = stop_time(stop);
    // Rounded up because a partial step is still a step: 2000 um/c at 0.012 um/c takes 166667
    // steps. An overflowing quotient is infinite and fails the cap.
    const double steps = std::ceil(until / dt);
    if (!(steps <= max_steps))
        return error::fail(task_error(text::fmt(
            "{} steps of {} um/c reach the stop's {} of {} um/c, more than the {} a run may take: raise courant "
            "(now {}), take a larger step_nm or a smaller {}",
            count_text(steps), readable(dt), key, readable(until), text::exponent(max_steps), readable(courant), key)));
    return {};
}

// A run that stops before its pulse has been launched (its end, twelve
// widths after time 0) has spectra and resonances of nothing: the source
// spectrum they are divided by is cut short, the monitors have seen little
// or none of the pulse, and the resonances are looked for only after it.
// The pulse's end is quoted rounded up to 0.01 um/c, so that the time
// suggested passes.
error::Result<void> check_stop_after_pulse(const Setup& s) {
    const auto [key, until] = stop_time(s.stop);
    const double end = s.pulse_end();
    // A decay run is judged by its limit_um, the latest time it can reach. Stopping exactly at the
    // pulse's end is accepted.
    if (until >= end) return {};
    double shown = std::ceil(end * 100) / 100;
    // Dividing by 100 can round to a value just under the end, so it is moved up by one double.
    if (shown < end) shown = std::nextafter(shown, INFINITY);
    return error::fail(task_error(text::fmt(
        "the stop's {} of {} um/c comes before the pulse has been launched, over at {} um/c: the spectra and "
        "resonances would hold nothing; take a {} of at least that",
        key, readable(until), readable(shown), key)));
}

// The view's field: the job's default, or one of its components.
error::Result<Shown> view_field_of(const FdtdTask& t, Kind kind) {
    // Each default is a component its kind of job has, so it passes the polarization check below.
    std::string field_text = kind.three_d ? "Ey" : kind.te ? "Hz" : "Ez";
    if (t.view && t.view->field) field_text = *t.view->field;
    const auto shown = Shown::parse(field_text);
    if (!shown)
        return error::fail(task_error(
            text::fmt("unknown view field \"{}\": Ex, Ey, Ez, Hx, Hy, Hz, |E|^2 or |H|^2", field_text)));
    // The two intensities name no component and are therefore accepted in either polarization.
    if (shown->component)
        TAV_TRY_VOID(in_polarization(kind.three_d, kind.te, shown->field, *shown->component, "the view's field"));
    return *shown;
}

struct ViewPlane {
    std::size_t plane;
    double z;
};

// The view's plane: a 3D job's cut through the window, a 2D job's own plane.
error::Result<ViewPlane> view_plane_of(const FdtdTask& t, bool three_d, const Pair& layer_z, const Grid& grid,
                                       const Pair& z_window) {
    std::size_t view_plane = 0;
    // A 2D job keeps these values: plane 0, the only one, and the layer's top as the height.
    double view_z = layer_z[1];
    if (three_d) {
        const double z = t.view && t.view->z_um ? *t.view->z_um : (layer_z[0] + layer_z[1]) / 2;
        // The index of the cell holding z: with z0 = -1 and dz = 0.02, a height of 0.11 um gives
        // 55.5 and so plane 55. It stays a double until its range is known, as casting a negative
        // or NaN value would be undefined.
        const double k = std::floor((z - grid.z0) / grid.dz);
        if (!std::isfinite(z) || !(k >= 0) || !(k < static_cast<double>(grid.nz)))
            return error::fail(task_error(text::fmt("the view's z_um, {}, is outside the window's z, {} to {} um", z,
                                                    z_window[0], z_window[1])));
        view_plane = static_cast<std::size_t>(k);
        view_z = z;
    } else if (t.view && t.view->z_um) {
        return error::fail(task_error("the view's z_um is for a 3D job: a 2D job is seen in its plane"));
    }
    return ViewPlane{view_plane, view_z};
}

// The view's frame interval, if the job gives one.
error::Result<std::optional<double>> view_every_of(const FdtdTask& t) {
    std::optional<double> every;
    if (t.view && t.view->every_um) {
        if (!positive_finite(*t.view->every_um))
            return error::fail(task_error(text::fmt("the view's every_um must be positive, got {}", *t.view->every_um)));
        every = *t.view->every_um;
    }
    return every;
}

// The cells kept clear of each absorbing layer across x and y.
std::array<std::size_t, 2> margins_of(const ::fdtd::Boundaries& boundaries) {
    std::array<std::size_t, 2> margins{};
    for (std::size_t a = 0; a < 2; ++a) {
        // A CPML of 20 cells gives a margin of 22; walls and periodic sides give 0. Reading the
        // low end alone suffices because boundaries_of gives both ends the same count.
        if (const auto* e = ::fdtd::absorbing(boundaries.along(a)); e && e->low > 0)
            margins[a] = e->low + 2;
    }
    return margins;
}

// At least one source, each placed; with a Bloch wavenumber only dipoles.
error::Result<void> place_sources(Setup& s) {
    if (s.task.source.empty()) return error::fail(task_error("an fdtd job needs at least one [[task.source]]"));
    const bool bloch = has_bloch(s.boundaries);
    for (std::size_t i = 0; i < s.task.source.size(); ++i) {
        // The plan is made before the Bloch test, so a source that can't be placed reports its
        // placement error first.
        TAV_TRY(plan, s.source(i));
        if (bloch && !drives_complex_fields(*plan))
            return error::fail(task_error(text::fmt(
                "source {}: with a Bloch wavenumber the fields are complex, and only dipoles can drive them", i + 1)));
        s.sources.push_back(std::move(*plan));
    }
    return {};
}

// Each monitor placed; with a Bloch wavenumber no guide's modes.
error::Result<void> place_monitors(Setup& s) {
    const bool bloch = has_bloch(s.boundaries);
    // Unlike sources, monitors may be absent: the loop then does nothing and the job is accepted.
    for (std::size_t j = 0; j < s.task.monitor.size(); ++j) {
        TAV_TRY(plan, s.monitor(j));
        if (bloch && needs_modes(*plan))
            return error::fail(task_error(
                text::fmt("monitor {}: a guide's modes need real fields, without a Bloch wavenumber", j + 1)));
        s.monitors.push_back(std::move(*plan));
    }
    return {};
}

error::Result<void> check_monitor_names(const std::vector<MonitorPlan>& monitors) {
    std::vector<std::string> names;
    for (const MonitorPlan& m : monitors) {
        auto n = name_of(m);
        // Plans without a name, such as field monitors, can't clash and may appear more than once.
        if (!n) continue;
        if (std::find(names.begin(), names.end(), *n) != names.end())
            return error::fail(
                task_error(text::fmt("two monitors are named \"{}\": each needs its own name", *n)));
        names.push_back(std::move(*n));
    }
    return {};
}

// The materials at the spectrum's wavelengths and the job's one.
error::Result<void> check_materials_at(const Setup& s) {
    std::vector<double> all = s.wavelengths;
    // The pulse is centred on the job's wavelength, which need not be among the spectrum's points,
    // so the materials are checked there too. The list is a copy; the Setup's own wavelengths stay
    // as they are.
    all.push_back(s.task.wavelength_um);
    return check_materials(s.structure.stack(), all);
}

}  // namespace

error::Result<Setup> Setup::make(const run::Job& job) {
    // An empty Ask never asks for a stop, so the outcome can be turned into a plain result.
    return halt::unstopped(make_until(job, {}));
}

halt::Outcome<Setup> Setup::make_until(const run::Job& job, const halt::Ask& until) {
    TAV_TRY(task, params::task_until<FdtdTask>(job, until));
    // A reference into the task, which is moved into the Setup further down; from there on the
    // code must read s.task instead.
    const FdtdTask& t = *task;
    TAV_TRY_VOID(check_plane(t));
    TAV_TRY(kind, kind_of(t));
    const bool three_d = kind->three_d;
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um, t.temperature_k));
    auto structure = draw_until(std::move(*st), t.rect, t.circle, t.ring, t.polygon, until);
    if (structure.failed()) return halt::failure_of(std::move(structure));
    if (structure.stopped()) {
        // The task is moved out to be released later, so a stopped caller doesn't wait for a large
        // one to be freed. Nothing may read t after this.
        reclaim::release_later([&]() noexcept { return std::move(*task); });
        return halt::stopped;
    }
    TAV_TRY(layer_z, layer_heights(t, *structure));
    TAV_TRY(z_window, z_window_of(t, three_d, *layer_z));
    TAV_TRY(courant, courant_of(t));
    TAV_TRY_VOID(check_grid_size(t, three_d, *z_window));
    const Grid grid = grid_of(t, three_d, *layer_z, *z_window);
    TAV_TRY(boundaries, boundaries_of(t, three_d, t.pml_cells.value_or(20), grid));
    // Needed before a Setup exists, hence the free function that Setup::dt also calls.
    const double dt = time_step(grid, *boundaries, *courant);
    TAV_TRY(wavelengths, wavelengths_of(t));
    TAV_TRY(pulse, pulse_of(t, *wavelengths, dt));
    TAV_TRY(stop, stop_rule_of(t));
    TAV_TRY_VOID(check_step_cap(*stop, dt, *courant));
    TAV_TRY(shown, view_field_of(t, *kind));
    TAV_TRY(view, view_plane_of(t, three_d, *layer_z, grid, *z_window));
    TAV_TRY(every, view_every_of(t));
    // The values follow the order in which Setup declares its members. Neighbours of the same
    // type, such as three_d and te or frequency and bandwidth, would swap without a compile error,
    // so a new member must be added at the same position in both places. The last two are the
    // still empty sources and monitors.
    Setup s{std::move(*task), std::move(*structure), three_d, kind->te, *layer_z, grid, *boundaries, *courant,
            pulse->frequency, pulse->bandwidth, std::move(*wavelengths), *stop, *shown, view->plane, view->z, *every,
            margins_of(*boundaries), {}, {}};
    TAV_TRY_VOID(place_sources(s));
    TAV_TRY_VOID(place_monitors(s));
    TAV_TRY_VOID(check_monitor_names(s.monitors));
    TAV_TRY_VOID(check_materials_at(s));
    // Runs on the finished Setup because the pulse's end is worked out from its stored bandwidth;
    // being last, it is reported only when everything else has passed.
    TAV_TRY_VOID(check_stop_after_pulse(s));
    return s;
}

}  // namespace job::fdtd
