// src/job/fdfd/run.cpp — the fdfd job: run, dry run and S-parameter sweep.
#include "job/fdfd/run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "backend/direct.hpp"
#include "checked/checked.hpp"
#include "fdfd/memory.hpp"
#include "halt/ask.hpp"
#include "job/fdfd/plane.hpp"
#include "job/guided.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace job::fdfd {

namespace {

using ::fdfd::Solver2d;
using Complex = std::complex<double>;

constexpr double smallest_normal = 2.2250738585072014e-308;
// The most values the coarse fields of a whole sweep may hold.
constexpr std::uint64_t sweep_field_budget = 5000000;
// How close (in effective index) a mode found at the outermost column must
// be to port 1's own mode to be launched in its place.
constexpr double same_mode = 1e-8;

error::Error wavelength_error(double w) {
    return error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

bool positive_finite(double w) { return w > 0 && std::isfinite(w); }

std::string message_of(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return v->reason;
    return e.to_text();
}

std::string note_of(const backend::DirectSolver& solver) {
    const backend::Capabilities c = solver.capabilities();
    return text::fmt("{} {}", c.name, c.version);
}

// The largest |S_ij − S_ji| over i < j, NaN pairs skipped; nothing with
// fewer than two ports.
std::optional<double> reciprocity(const Matrix& s) {
    if (s.size() < 2) return std::nullopt;
    double worst = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < s.size(); ++i)
        for (std::size_t j = i + 1; j < s.size(); ++j) {
            const double d = std::abs(s[i][j] - s[j][i]);
            if (std::isnan(d)) continue;
            if (std::isnan(worst) || d > worst) worst = d;
        }
    return worst;
}

// The largest value, NaN skipped, at least the smallest normal double.
template <class V>
double peak_of(const V& values) {
    double p = 0;
    for (const auto v : values)
        if (static_cast<double>(v) > p) p = static_cast<double>(v);
    return std::max(p, smallest_normal);
}

std::vector<double> effective_indices(const std::vector<::fdfd::ports::Port>& ports) {
    std::vector<double> out;
    out.reserve(ports.size());
    for (const auto& p : ports) out.push_back(p.mode.beta.real() / p.mode.k0);
    return out;
}

// What every point of a run shares.
struct Shared {
    const Device& device;
    std::vector<double> wavelengths;
    std::vector<std::string> names;
    std::size_t field_point = 0;
    std::string label;
    double field_z = 0;
    Window window;
    std::optional<std::size_t> factor;  // with a sweep
    std::vector<std::optional<std::size_t>> met{};  // Device::windows_met
};

// The name of the port whose window meets port i's, if any.
const std::string* met_name(const std::vector<std::string>& names, const std::vector<std::optional<std::size_t>>& met,
                            std::size_t i) {
    return i < met.size() && met[i] && *met[i] < names.size() ? &names[*met[i]] : nullptr;
}

struct PointResult {
    std::vector<Event> events;
    Solver2d solver;
};

// The right-hand side that launches port 1's mode from its side at the
// outermost column a port may take (its own mode when none like it is
// found there).
std::vector<Complex> source_of(const Device& d, const Solved& solved) {
    const Solver2d& solver = solved.solver;
    const ::fdfd::ports::Port& first = solved.ports.front();
    const PortSpec& spec = d.task.port.front();
    const std::size_t pml = static_cast<std::size_t>(d.task.pml());
    const std::size_t nx = solver.grid().nx, ny = solver.grid().ny;
    std::optional<std::size_t> column;
    if (spec.side == "left") column = saturating_add(pml, 2);
    else if (nx >= saturating_add(pml, 3)) column = nx - (pml + 3);
    std::size_t start = 0, end = ny;
    if (spec.y_um) {
        start = clamped_row(((*spec.y_um)[0] - solver.grid().y0) / solver.grid().dy, ny);
        end = clamped_row(((*spec.y_um)[1] - solver.grid().y0) / solver.grid().dy, ny);
    }
    const ::fdfd::ports::PortMode* mode = &first.mode;
    std::optional<std::vector<::fdfd::ports::PortMode>> found;
    if (column) {
        auto m = solver.port_modes_within(*column, start, end, 1);
        if (m && !m->empty()) {
            const ::fdfd::ports::PortMode& f = m->front();
            const double gap = std::abs(f.beta / f.k0 - first.mode.beta / first.mode.k0);
            if (gap < same_mode) {
                found = std::move(*m);
                mode = &found->front();
            }
        }
    }
    return solver.mode_source(*mode, first.direction);
}

// The measure of the "solve_error" of a port whose mode keeps `share` of
// its slope in its window's outer rows (`guided::slope_shares`), when above
// `guided::clipping_share`: its walls clip the mode. Widening the window
// helps unless it meets the window of port `met` (named so), between two
// guides: then the guides lie too close for a port each.
std::optional<std::string> clipped_port(std::string_view name, double share, const std::string* met) {
    if (!(share > guided::clipping_share)) return std::nullopt;
    const std::string what = text::fmt(
        "share of the mode's slope along the walls in the two outer rows at each end of the window, port {:?}: "
        "its walls clip the mode; ",
        name);
    if (met)
        return text::fmt("{}its window meets port {:?}'s: its guide lies too close to the other one there for a port "
                         "each; place the ports where the guides lie further apart",
                         what, *met);
    return what + "widen the window along y";
}

halt::Outcome<PointResult> solve_point(const Shared& sh, const Solver2d* earlier, std::size_t k,
                                       const halt::Ask& until) {
    const Device& d = sh.device;
    const double w = sh.wavelengths[k];
    if (!positive_finite(w)) return error::fail(wavelength_error(w));
    TAV_TRY(solved, d.solve(earlier, w, until));
    const std::optional<std::uint64_t> at = sh.factor ? std::optional<std::uint64_t>(k) : std::nullopt;
    std::vector<Event> events;
    events.emplace_back(SParameters{w, sh.names, effective_indices(solved->ports), solved->s});
    const std::optional<double> recip = reciprocity(solved->s);

    // Every point solves the field from port 1 (unless stopped by now).
    if (until()) return halt::stopped;
    const std::vector<Complex> rhs = source_of(d, *solved);
    TAV_TRY(field, solved->solver.solve_system(rhs, until));
    TAV_TRY(residual, solved->solver.residual(*field, rhs));
    const Window& win = sh.window;
    const std::size_t nx = solved->solver.grid().nx;
    std::vector<double> intensity;
    intensity.reserve(win.nx * win.ny);
    for (std::size_t j = 0; j < win.ny; ++j)
        for (std::size_t i = 0; i < win.nx; ++i) intensity.push_back(std::norm(field->values[(win.my + j) * nx + win.mx + i]));
    if (k == sh.field_point) {
        raster::Raster r;
        r.nx = win.nx;
        r.ny = win.ny;
        r.x0 = win.x0;
        r.x1 = win.x0 + static_cast<double>(win.nx) * win.dx;
        r.y0 = win.y0;
        r.y1 = win.y0 + static_cast<double>(win.ny) * win.dy;
        const double peak = peak_of(intensity);
        r.values.reserve(intensity.size());
        for (double v : intensity) r.values.push_back(static_cast<float>(v / peak));
        events.emplace_back(Field{sh.label, w, sh.field_z, std::move(r)});
    }
    if (sh.factor)
        events.emplace_back(SweepField{k, w, {sh.label, w, sh.field_z, coarse(intensity, win, *sh.factor)}});
    events.emplace_back(SolveError{at, w, "linear residual", *residual});
    if (recip) events.emplace_back(SolveError{at, w, "reciprocity", *recip});
    // A port whose window's walls clip its mode: its S-parameters are off
    // by what the walls cut, and windows that meet between close guides
    // hold the other guide's field there.
    for (std::size_t i = 0; i < solved->edge_shares.size() && i < sh.names.size(); ++i)
        if (auto what = clipped_port(sh.names[i], solved->edge_shares[i], met_name(sh.names, sh.met, i)))
            events.emplace_back(SolveError{at, w, std::move(*what), solved->edge_shares[i]});
    return PointResult{std::move(events), std::move(solved->solver)};
}

std::vector<std::pair<std::string, std::string>> details(const Device& d, const std::string& note) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("field", d.h_along_z ? "H along z: the slab's TE mode, E in the plane"
                                          : "E along z: the slab's TM mode");
    out.emplace_back("permittivity", "the effective index method: each point's slab mode index, squared");
    out.emplace_back("PML", text::fmt("{} cells on each side, inside the window", d.task.pml()));
    out.emplace_back("ports", text::fmt("{}", d.task.port.size()));
    out.emplace_back("linear solve",
                     "sparse LU with one step of iterative refinement; a sweep analyses the sparsity once");
    out.emplace_back("direct solver", note);
    return out;
}

// The kind of a job's task, as the dispatcher reads it, with its solver
// choice checked.
error::Result<void> fdfd_kind(const run::Job& job) {
    const json::Value* kind = job.task().find("kind");
    if (!kind || !kind->is_string()) return error::fail(task_error("needs a kind, e.g. kind = \"structure\""));
    const std::string& k = *kind->if_string();
    TAV_TRY_VOID(check_direct(job, k));
    if (k != "fdfd")
        return error::fail(task_error(text::fmt("S-parameters come from an fdfd job, not a {} one", text::quoted(k))));
    return {};
}

// A strip of five columns about a port's column (the device's PMLs along
// y, none along x), solved at one wavelength: the line's mode depends only
// on its own column.
struct Strip {
    std::size_t column = 0;  // the device's column in the strip's middle
    ::fdfd::Boundaries2d boundaries;
    ::fdfd::Permittivity eps;
    Solver2d solver;
};

halt::Outcome<Strip> strip_about(const Device& d, std::size_t column, double wavelength_um,
                                 const halt::Ask& until) {
    // `place` keeps the column two cells clear of a PML of one cell or more.
    ::fdfd::Grid2d strip = d.grid;
    strip.nx = 5;
    strip.x0 = d.grid.x0 + static_cast<double>(column - 2) * d.grid.dx;
    ::fdfd::Boundaries2d b = d.boundaries;
    b.x = ::fdfd::Pml{0, 0};
    TAV_TRY(plane, Plane::make(d.structure, d.layer_z, d.polarization, strip, wavelength_um));
    ::fdfd::Permittivity eps = permittivity(std::move(*plane));
    TAV_TRY(solver, Solver2d::new_on(strip, d.h_along_z, eps, b, backend::Choice::own(), wavelength_um, until));
    return Strip{column, b, std::move(eps), std::move(*solver)};
}

// Every port's mode at one wavelength, found guided as `guided_mode` finds
// it, in port order, each on the strip about its column (ports that follow
// one another on a column share one; one strip is kept at a time). Ends
// early, stopped, once `until` answers true (asked before each strip and
// as its solver is built). `shares` (one per port) keeps the largest share
// of each mode's |E|² in its window's outer rows.
halt::Outcome<void> check_ports(const Device& d, double wavelength_um, const halt::Ask& until,
                                std::vector<double>& shares) {
    std::size_t i = 0;
    std::optional<Strip> strip;
    for (const PortSpec& spec : d.task.port) {
        TAV_TRY(p, place(d.grid, d.boundaries, spec));
        if (!strip || strip->column != p->column) {
            strip.reset();
            if (until()) return halt::stopped;
            TAV_TRY(made, strip_about(d, p->column, wavelength_um, until));
            strip.emplace(std::move(*made));
        }
        Placement on_strip = *p;
        on_strip.column = 2;
        double share = 0;
        TAV_TRY_VOID(guided_mode(strip->solver, strip->boundaries, strip->eps, on_strip, spec, &share));
        if (i < shares.size()) shares[i] = std::max(shares[i], share);
        ++i;
    }
    return {};
}

}  // namespace

Window field_window(const ::fdfd::Grid2d& grid, std::uint64_t pml) {
    const std::size_t v = saturating_add(static_cast<std::size_t>(pml), 2);
    auto margin = [v](std::size_t n) -> std::size_t { return v < n && n - v > v ? v : 0; };
    Window w;
    w.mx = margin(grid.nx);
    w.my = margin(grid.ny);
    w.nx = grid.nx - 2 * w.mx;
    w.ny = grid.ny - 2 * w.my;
    w.dx = grid.dx;
    w.dy = grid.dy;
    w.x0 = grid.x0 + static_cast<double>(w.mx) * grid.dx;
    w.y0 = grid.y0 + static_cast<double>(w.my) * grid.dy;
    return w;
}

raster::Raster coarse(const std::vector<double>& values, const Window& window, std::size_t factor) {
    TAV_ASSERT(factor >= 1 && values.size() == window.nx * window.ny, "a coarsening that doesn't fit its window");
    const std::size_t f = factor, c = window.nx / f, r = window.ny / f;
    std::vector<double> cells;
    cells.reserve(c * r);
    const double area = static_cast<double>(f) * static_cast<double>(f);
    for (std::size_t j = 0; j < r; ++j)
        for (std::size_t i = 0; i < c; ++i) {
            double sum = 0;
            for (std::size_t jj = f * j; jj < f * j + f; ++jj)
                for (std::size_t ii = f * i; ii < f * i + f; ++ii) sum += values[jj * window.nx + ii];
            cells.push_back(sum / area);
        }
    const double peak = peak_of(cells);
    raster::Raster out;
    out.nx = c;
    out.ny = r;
    out.x0 = window.x0;
    out.x1 = window.x0 + static_cast<double>(c * f) * window.dx;
    out.y0 = window.y0;
    out.y1 = window.y0 + static_cast<double>(r * f) * window.dy;
    out.values.reserve(cells.size());
    for (double v : cells) out.values.push_back(static_cast<float>(std::round(v / peak * 1000) / 1000));
    return out;
}

std::size_t coarsening(const Window& window, std::uint64_t points) {
    const std::size_t m = std::min(window.nx, window.ny);
    for (std::size_t f = 2; f + 1 <= m; ++f) {
        const auto values = checked::product<std::uint64_t>(window.nx / f, window.ny / f, points);
        if (values && *values <= sweep_field_budget) return f;
    }
    return std::max<std::size_t>(m, 1);
}

std::size_t chunk_of(std::size_t nx, std::size_t ny, std::size_t threads) {
    const auto cells = checked::mul<std::uint64_t>(nx, ny);
    const double per = 5000.0 * (cells ? static_cast<double>(*cells) : 1.8446744073709552e19);
    const std::uint64_t q = checked::saturating_u64(std::floor(8e9 / std::max(per, 1.0)));
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(q, threads)));
}

std::uint64_t peak_bytes(const Device& device, std::size_t wavelengths) {
    if (wavelengths == 0) return 0;
    const std::size_t threads = pool::threads();
    const std::size_t solves = std::min(device.task.port.size(), threads) + 1;
    const std::uint64_t one = ::fdfd::memory::solve_bytes(device.grid, solves);
    const std::size_t chunk = std::min(chunk_of(device.grid.nx, device.grid.ny, threads), wavelengths - 1);
    return checked::add<std::uint64_t>(one, ::fdfd::memory::times(one, chunk)).value_or(UINT64_MAX);
}

error::Result<void> check_memory(const Device& device, std::size_t wavelengths) {
    return ::fdfd::memory::check(
        peak_bytes(device, wavelengths),
        text::fmt("solving {} × {} cells at {} {}", device.grid.nx, device.grid.ny, wavelengths,
                  wavelengths == 1 ? "wavelength" : "wavelengths"));
}

std::size_t field_point(const std::vector<double>& wavelengths, const std::optional<double>& field_um) {
    if (!field_um || wavelengths.size() < 2) return 0;
    std::size_t best = 0;
    for (std::size_t i = 1; i < wavelengths.size(); ++i)
        if (std::abs(wavelengths[i] - *field_um) < std::abs(wavelengths[best] - *field_um)) best = i;
    return best;
}

error::Result<Settled> settle_decision(const backend::auto_choice::Decision& decision) {
    auto parsed = backend::Choice::parse(decision.name);
    auto solver = parsed ? backend::direct(*parsed)
                         : error::Result<std::shared_ptr<const backend::DirectSolver>>(
                               std::unexpected(std::move(parsed.error())));
    if (solver)
        return Settled{*parsed, text::fmt("{} (auto: {})", note_of(**solver), decision.reason)};
    TAV_TRY(own, backend::direct(backend::Choice::own()));
    const std::string reason =
        text::fmt("{} was chosen and couldn't be had: {}", decision.name, message_of(solver.error()));
    return Settled{backend::Choice::own(), text::fmt("{} (auto: {})", note_of(**own), reason)};
}

error::Result<Settled> settle(const backend::Choice& choice, std::size_t unknowns) {
    if (choice.kind() == backend::Choice::Kind::Auto)
        return settle_decision(backend::auto_choice::decide({"fdfd2d", unknowns, true}));
    TAV_TRY(solver, backend::direct(choice));
    return Settled{choice, note_of(**solver)};
}

error::Result<Scene> scene_of(const Device& device, const stack::Structure& structure) {
    const FdfdTask& t = device.task;
    const Window w = field_window(device.grid, t.pml());
    const Pair x{w.x0, w.x0 + static_cast<double>(w.nx) * w.dx};
    const Pair y{w.y0, w.y0 + static_cast<double>(w.ny) * w.dy};
    const auto placed = structure.stack().layer(t.layer);
    if (!placed) return error::fail(task_error(structure.stack().no_layer(t.layer)));
    const Pair z{placed->z_bottom - 1, placed->z_top + 1};
    if (!positive_finite(t.wavelength_um)) return error::fail(wavelength_error(t.wavelength_um));
    return scene(structure, x, y, z, t.wavelength_um);
}

namespace {

// The dry run's checks of a device: the grid and its PMLs, every port's
// place, ports facing away, the materials, the memory and every port's mode
// guided at the first and the last wavelength. Stopped once `until` has
// answered true. `shares` (one per port) gets the largest share of each
// port's mode at its window's edges, as `check_ports` measures it.
halt::Outcome<void> checks(const Device& d, const halt::Ask& until, std::vector<double>& shares) {
    TAV_TRY_VOID(::fdfd::check(d.grid, d.boundaries));
    for (const PortSpec& spec : d.task.port) TAV_TRY_VOID(place(d.grid, d.boundaries, spec));
    TAV_TRY_VOID(check_facing(d.grid, d.boundaries, d.task.port));
    std::vector<double> wavelengths{d.task.wavelength_um};
    if (const auto& s = d.task.sweep) {
        wavelengths.push_back(s->from);
        wavelengths.push_back(s->to);
    }
    TAV_TRY_VOID(check_materials(d.structure.stack(), wavelengths));
    TAV_TRY_VOID(check_memory(d, d.task.sweep ? static_cast<std::size_t>(d.task.sweep->points) : 1));
    // Every port's mode guided, as the run requires it, at the first and the
    // last wavelength the run solves.
    const std::vector<double> solved = d.task.wavelengths();
    if (solved.empty()) return {};
    shares.assign(d.task.port.size(), 0.0);
    for (const double w : {solved.front(), solved.back()}) {
        if (!positive_finite(w)) return error::fail(wavelength_error(w));
        auto guided = check_ports(d, w, until, shares);
        if (guided.stopped()) return halt::stopped;
        TAV_TRY_VOID(halt::unstopped(std::move(guided)));
        if (solved.size() == 1) break;
    }
    return {};
}

}  // namespace

error::Result<void> run(const run::Job& job, run::Run& r, const run::Stop& stop) {
    const halt::Ask until = stop.ask();
    // The dry run's checks come first and answer a request alone: a job the
    // dry run refuses is refused whatever its deadline.
    const halt::Ask checking = [&stop] { return stop.requested(); };
    auto device = Device::make_until(job, checking);
    if (device.failed()) return halt::failure_of(std::move(device));
    if (device.stopped()) return {};
    Device& d = *device;
    // Stopped, they were stopped by a request while the ports' modes were
    // checked: the set-up's events are recorded, and the run stops before
    // its first solve.
    std::vector<double> shares;
    if (auto checked = checks(d, checking, shares); checked.failed()) return halt::failure_of(std::move(checked));
    TAV_TRY(settled, settle(d.choice, d.grid.nx * d.grid.ny));
    d.choice = settled->choice;
    {
        TAV_TRY(sc, scene_of(d, d.structure));
        TAV_TRY_VOID(r.record(Event(std::move(*sc))));
    }
    Shared sh{d, d.task.wavelengths(), d.port_names(), 0, {}, d.layer_z[1], {}, std::nullopt, d.windows_met()};
    sh.field_point = field_point(sh.wavelengths, d.task.field_um);
    sh.label = text::fmt("{} from port 1, 2D by the effective index method", d.field_quantity);
    TAV_TRY_VOID(r.record(Event(Solver{"fdfd",
                                       {d.grid.nx, d.grid.ny},
                                       d.task.step_nm / 1000,
                                       d.grid.nx * d.grid.ny,
                                       details(d, settled->note)})));
    if (const auto& s = d.task.sweep) TAV_TRY_VOID(r.record(Event(Sweep{"wavelength", s->from, s->to, s->points})));
    sh.window = field_window(d.grid, d.task.pml());
    if (d.task.sweep) sh.factor = coarsening(sh.window, d.task.sweep->points);

    if (stop.reason() || sh.wavelengths.empty()) return {};
    // The factorizations in flight ask the stop too; a point they leave
    // unsolved ends the job as a stop (its failure is the stop's doing).
    auto first = solve_point(sh, nullptr, 0, until);
    if (first.stopped() || (first.failed() && stop.reason())) return {};
    if (first.failed()) return halt::failure_of(std::move(first));
    for (const Event& e : first->events) TAV_TRY_VOID(r.record(e));
    first->events.clear();
    const Solver2d& earlier = first->solver;
    const std::size_t chunk = chunk_of(d.grid.nx, d.grid.ny, pool::threads());
    return r.sweep(stop, 1, sh.wavelengths.size(), chunk, [&](std::size_t k) -> run::Point<Event> {
        auto p = solve_point(sh, &earlier, k, until);
        if (p.stopped() || (p.failed() && stop.reason())) return halt::stopped;
        if (p.failed()) return halt::failure_of(std::move(p));
        return std::move(p->events);
    });
}

error::Result<void> check(const run::Job& job, const halt::Ask& until, std::vector<std::string>* notes) {
    auto device = Device::make_until(job, until);
    if (device.failed()) return halt::failure_of(std::move(device));
    if (device.stopped()) return {};
    std::vector<double> shares;
    auto checked = checks(*device, until, shares);
    if (checked.failed()) return halt::failure_of(std::move(checked));
    if (checked.stopped()) return {};
    // A port whose walls clip its mode, as the run would say of it.
    const std::vector<std::string> names = device->port_names();
    const auto met = device->windows_met();
    if (notes)
        for (std::size_t i = 0; i < shares.size() && i < names.size(); ++i)
            if (auto what = clipped_port(names[i], shares[i], met_name(names, met, i)))
                notes->push_back(guided::clipped_note(*what, shares[i]));
    return {};
}

halt::Outcome<SParameterSweep> s_parameter_sweep(const Device& device, std::vector<double> wavelengths,
                                                 std::optional<::fdfd::direct::Plan> first,
                                                 const halt::Ask& until) {
    SParameterSweep out;
    out.ports = device.port_names();
    out.cell_um = {device.grid.dx, device.grid.dy};
    out.polarization = device.polarization;
    if (wavelengths.empty()) return out;
    TAV_TRY_VOID(check_memory(device, wavelengths.size()));
    out.wavelength_um = std::move(wavelengths);
    const std::vector<double>& ws = out.wavelength_um;
    const std::size_t n = ws.size();
    out.s.reserve(n);
    out.effective_index.reserve(n);
    out.columns.reserve(n);

    if (!positive_finite(ws[0])) return error::fail(wavelength_error(ws[0]));
    TAV_TRY(solved,
            first ? device.solve_with(std::move(*first), ws[0], until) : device.solve(nullptr, ws[0], until));
    out.s.push_back(std::move(solved->s));
    out.effective_index.push_back(effective_indices(solved->ports));
    out.columns.push_back(solved->columns);
    solved->ports.clear();
    const Solver2d& earlier = solved->solver;

    struct One {
        Matrix s;
        std::vector<double> indices;
        std::size_t columns = 0;
    };
    const std::size_t chunk = chunk_of(device.grid.nx, device.grid.ny, pool::threads());
    std::vector<std::optional<halt::Outcome<One>>> slots;
    for (std::size_t next = 1; next < n;) {
        const std::size_t count = std::min(chunk, n - next);
        if (until()) return halt::stopped;
        slots.clear();
        slots.resize(count);
        pool::for_each_index(count, [&](std::size_t k) {
            const double w = ws[next + k];
            if (!positive_finite(w)) {
                slots[k].emplace(error::fail(wavelength_error(w)));
                return;
            }
            auto r = device.solve(&earlier, w, until);
            if (!r) {
                slots[k].emplace(std::move(r).passed());
                return;
            }
            slots[k].emplace(One{std::move(r->s), effective_indices(r->ports), r->columns});
        });
        for (auto& slot : slots) {
            if (!*slot) return std::move(*slot).passed();
            out.s.push_back(std::move((*slot)->s));
            out.effective_index.push_back(std::move((*slot)->indices));
            out.columns.push_back((*slot)->columns);
        }
        next += count;
    }
    return out;
}

error::Result<void> check_wavelength_count(std::size_t count) {
    if (count > max_sweep_points)
        return error::invalid("wavelength",
                              text::fmt("{} wavelengths are more than {}: every wavelength is a solve of its own, so "
                                        "take fewer or split them into several calls",
                                        count, max_sweep_points));
    return {};
}

halt::Outcome<SParameterSweep> fdfd_s_parameters(const run::Job& job,
                                                 const std::optional<std::vector<double>>& wavelengths,
                                                 const halt::Ask& until) {
    if (wavelengths) TAV_TRY_VOID(check_wavelength_count(wavelengths->size()));
    TAV_TRY_VOID(fdfd_kind(job));
    TAV_TRY(device, Device::make_until(job, until));
    std::vector<double> list = wavelengths ? *wavelengths : device->task.wavelengths();
    return s_parameter_sweep(*device, std::move(list), std::nullopt, until);
}

}  // namespace job::fdfd
