// src/job/fdfd/device.cpp — the device, port placement and the solve at one
// wavelength.
#include "job/fdfd/device.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "job/fdfd/plane.hpp"
#include "job/guided.hpp"
#include "job/params.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "job/visit.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace job::fdfd {

namespace {

// Puts the port's x before the message, so that a refusal in a job of many ports tells which one
// it is about; `place` and `guided_mode` both report through it.
error::Error at_port(double x, const std::string& message) {
    return task_error(text::fmt("the port at x = {} um: {}", x, message));
}

}  // namespace

// On overflow gives the largest count instead of wrapping. `place` compares these sums with the
// column and the column count, and a sum wrapped to a small number would let a port through that
// should be refused.
std::size_t saturating_add(std::size_t a, std::size_t b) {
    const auto r = checked::add(a, b);
    return r ? *r : std::numeric_limits<std::size_t>::max();
}

std::size_t clamped_row(double v, std::size_t n) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= static_cast<double>(n)) return n;
    return static_cast<std::size_t>(r);
}

// The whole number of cells nearest to the wanted step, at least one: a 1.01 um window at 0.03 um
// is 33.67 steps, so 34 cells. The cell size then no longer equals the step; the caller derives it
// from the count.
std::size_t cells_across(const Pair& window, double step_um) {
    const double n = std::round((window[1] - window[0]) / step_um);
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, checked::saturating_u64(n)));
}

// A Bloch axis has no absorbing cells, so it counts as zero on both ends and the clearance tests
// need no case of their own for it.
std::pair<std::size_t, std::size_t> pml_cells_of(const ::fdfd::AxisBoundary2d& axis) {
    using Cells = std::pair<std::size_t, std::size_t>;
    return std::visit(Each{[](const ::fdfd::Pml& p) { return Cells{p.low, p.high}; },
                           [](const ::fdfd::Bloch&) { return Cells{0, 0}; }},
                      axis);
}

error::Result<Device> Device::make(const run::Job& job) {
    return halt::unstopped(make_until(job, {}));
}

// Reads and validates the task, draws its shapes on the stack, then checks layer, polarization and
// ports before anything is moved into the device. The grid and boundaries are fixed here once, and
// each later solve at a wavelength reuses them.
halt::Outcome<Device> Device::make_until(const run::Job& job, const halt::Ask& until) {
    TAV_TRY(task, params::task_until<FdfdTask>(job, until));
    TAV_TRY_VOID(task->validate());
    const FdfdTask& t = *task;
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um, t.temperature_k));
    auto drawn = draw_until(std::move(*st), t.rect, t.circle, t.ring, t.polygon, until);
    if (drawn.failed()) return halt::failure_of(std::move(drawn));
    if (drawn.stopped()) {
        // The task is moved into the reclaimer's callback, so this early return leaves only a
        // moved-from one to destroy here.
        reclaim::release_later([&]() noexcept { return std::move(*task); });
        return halt::stopped;
    }
    const auto placed = drawn->stack().layer(t.layer);
    if (!placed) return error::fail(task_error(drawn->stack().no_layer(t.layer)));
    // The layer's z range is copied now because the drawn structure it was looked up in is moved
    // into the device below.
    const Pair layer_z{placed->z_bottom, placed->z_top};
    const std::string pol = t.polarization.value_or("te");
    if (pol != "te" && pol != "tm")
        return error::fail(task_error(text::fmt("unknown polarization \"{}\": te or tm", pol)));
    if (t.port.empty()) return error::fail(task_error("an fdfd job needs at least one [[task.port]]"));

    Device d(std::move(*task), std::move(*drawn));
    // From here on the task is read through `k`: `t` still refers to the object that was moved
    // from when `d` was built.
    const FdfdTask& k = d.task;
    const std::size_t pml = static_cast<std::size_t>(k.pml());
    d.boundaries = ::fdfd::Boundaries2d{::fdfd::Pml{pml, pml}, ::fdfd::Pml{pml, pml}, ::fdfd::Grading{1e-8, 3.0, std::nullopt}};
    d.choice = job.direct();
    // "te" solves for H along z and "tm" for E along z. The quantity's name and the mode
    // polarization follow from this one flag, so the three can't disagree.
    d.h_along_z = pol == "te";
    d.field_quantity = d.h_along_z ? "|H_z|^2" : "|E_z|^2";
    d.polarization = d.h_along_z ? mode::Polarization::Te : mode::Polarization::Tm;
    d.layer_z = layer_z;
    const double step = k.step_nm / 1000;
    d.grid.nx = cells_across(k.x_um, step);
    d.grid.ny = cells_across(k.y_um, step);
    // Dividing the window by the rounded count makes the cells fill it exactly: 1.01 um over 34
    // cells gives about 0.0297 um, not the 0.03 um asked for. The two axes may therefore end up
    // with slightly different cell sizes.
    d.grid.dx = (k.x_um[1] - k.x_um[0]) / static_cast<double>(d.grid.nx);
    d.grid.dy = (k.y_um[1] - k.y_um[0]) / static_cast<double>(d.grid.ny);
    d.grid.x0 = k.x_um[0];
    d.grid.y0 = k.y_um[0];
    return d;
}

std::string port_name(std::size_t k, const PortSpec& spec) {
    return text::fmt("{} ({}, x = {} um)", k + 1, spec.side, spec.x_um);
}

std::vector<std::string> Device::port_names() const {
    std::vector<std::string> out;
    out.reserve(task.port.size());
    for (std::size_t k = 0; k < task.port.size(); ++k) out.push_back(port_name(k, task.port[k]));
    return out;
}

// For each port, the first other port on the same column whose window overlaps or touches its own,
// else nothing. The result keeps the task's port order; a port that can't be placed stays in it as
// an empty entry, so the indices still match.
std::vector<std::optional<std::size_t>> Device::windows_met() const {
    std::vector<std::optional<Placement>> placed;
    for (const PortSpec& spec : task.port) {
        auto p = place(grid, boundaries, spec);
        placed.push_back(p ? std::optional<Placement>(*p) : std::nullopt);
    }
    std::vector<std::optional<std::size_t>> out(placed.size());
    for (std::size_t i = 0; i < placed.size(); ++i)
        for (std::size_t j = 0; j < placed.size() && !out[i]; ++j) {
            if (j == i || !placed[i] || !placed[j] || placed[i]->column != placed[j]->column) continue;
            const Placement &a = *placed[i], &b = *placed[j];
            // Ends are exclusive, so `<=` also counts windows that only touch: rows 10 to 20 and
            // 20 to 30 meet here, though they share no row. `check_facing` uses the strict
            // comparison.
            if (std::max(a.start, b.start) <= std::min(a.end, b.end)) out[i] = j;
        }
    return out;
}

// Turns a port's position in um into a column, a direction and a half-open range of rows, or an
// error that says which rule it breaks. It needs no solver, so it also serves the checks made
// before any mode is computed.
error::Result<Placement> place(const ::fdfd::Grid2d& grid, const ::fdfd::Boundaries2d& boundaries,
                               const PortSpec& spec) {
    const double x = spec.x_um;
    // The column is the cell that holds x: with x0 = -2 and dx = 0.02, x = -1.49 lies 25.5 cells
    // in and gives column 25. An x on the window's right end gives nx and is refused. The negated
    // test refuses NaN too, before the cast to an unsigned count.
    const double cf = std::floor((x - grid.x0) / grid.dx);
    if (!(cf >= 0 && cf < static_cast<double>(grid.nx))) {
        // The window's ends to the micrometre's millionth, as the rows' refusal below gives them.
        const double x_from = std::round(grid.x0 * 1e6) / 1e6;
        const double x_to = std::round((grid.x0 + static_cast<double>(grid.nx) * grid.dx) * 1e6) / 1e6;
        return error::fail(task_error(text::fmt("the port at x = {} um is outside the window (x from {} to {} um, {} "
                                                "columns)",
                                                x, x_from, x_to, grid.nx)));
    }
    Placement p;
    p.column = static_cast<std::size_t>(cf);
    if (spec.side == "left") p.direction = ::fdfd::ports::Direction::Forward;
    else if (spec.side == "right") p.direction = ::fdfd::ports::Direction::Backward;
    else return error::fail(at_port(x, text::fmt("unknown port side \"{}\": left or right", spec.side)));

    const std::size_t ny = grid.ny;
    if (spec.y_um) {
        const double lo = (*spec.y_um)[0], hi = (*spec.y_um)[1];
        // With y0 = -1, dy = 0.02 and 100 rows, a y_um of [-0.5, 0.5] becomes rows 25 to 75, the
        // end excluded. Parts outside the grid are clipped off without an error as long as three
        // rows remain.
        p.start = clamped_row((lo - grid.y0) / grid.dy, ny);
        p.end = clamped_row((hi - grid.y0) / grid.dy, ny);
        // A reversed window, or one wholly outside the grid, counts as zero rows; the plain
        // unsigned difference could wrap to a huge number and pass the test below.
        const std::size_t n = p.start < p.end ? p.end - p.start : 0;
        if (n < 3) {
            const double y_from = std::round(grid.y0 * 1e6) / 1e6;
            const double y_to = std::round((grid.y0 + static_cast<double>(ny) * grid.dy) * 1e6) / 1e6;
            return error::fail(at_port(
                x, text::fmt("its y_um [{}, {}] covers {} {} of the window (y from {} to {} um, {} rows); a port "
                             "needs 3 rows or more",
                             lo, hi, n, n == 1 ? "row" : "rows", y_from, y_to, ny)));
        }
    } else {
        // Without y_um the port spans the full height, PML rows included; `guided_mode` leaves
        // those rows out when it judges the mode.
        p.start = 0;
        p.end = ny;
        if (ny < 3)
            return error::fail(
                at_port(x, text::fmt("the window, rows {} to {}, must have 3 rows or more on the grid's {}", 0, ny, ny)));
    }

    // c ≥ left + 2 and c + right + 3 ≤ nx, in counts that can't wrap.
    const auto [left, right] = pml_cells_of(boundaries.x);
    const std::size_t c = p.column, nx = grid.nx;
    // With PMLs of 10 cells and 200 columns, columns 12 to 187 pass: 10 and 11 stay free on the
    // left, 188 and 189 on the right.
    if (c < saturating_add(left, 2) || saturating_add(saturating_add(c, right), 3) > nx)
        return error::fail(at_port(
            x, text::fmt("column {} must be two cells clear of the PMLs ({} and {} cells) and the ends of {} columns",
                         c, left, right, nx)));
    return p;
}

// Looks at each pair of ports with opposite directions and refuses one whose left port stands
// right of its right port on shared rows, such as a left port at column 150 and a right port at
// column 50. Ports on the same column pass.
error::Result<void> check_facing(const ::fdfd::Grid2d& grid, const ::fdfd::Boundaries2d& boundaries,
                                 const std::vector<PortSpec>& specs) {
    std::vector<Placement> placed;
    placed.reserve(specs.size());
    for (const PortSpec& spec : specs) {
        auto p = place(grid, boundaries, spec);
        // A port that can't be placed ends this check with success; `finish` then calls `port`,
        // which places it again and returns the proper error.
        if (!p) return {};
        placed.push_back(*p);
    }
    using ::fdfd::ports::Direction;
    for (std::size_t k = 0; k < placed.size(); ++k)
        for (std::size_t j = 0; j < k; ++j) {
            if (placed[j].direction == placed[k].direction) continue;
            const bool j_left = placed[j].direction == Direction::Forward;
            const Placement& left = j_left ? placed[j] : placed[k];
            const Placement& right = j_left ? placed[k] : placed[j];
            const bool shared_rows = std::max(left.start, right.start) < std::min(left.end, right.end);
            if (left.column <= right.column || !shared_rows) continue;
            return error::fail(task_error(text::fmt(
                "ports {} and {} face away from each other: the left one launches towards +x from right of the "
                "right one, which launches towards -x, on rows both windows hold, so each sends its mode into a "
                "PML with nothing of the device before it; put the left port left of the right one",
                port_name(j, specs[j]), port_name(k, specs[k]))));
        }
    return {};
}

// Finds the mode a port launches and refuses it unless it is guided. The permittivity along the
// line is tested first, as that needs no mode solve; the index and the field near the edge are
// tested on the mode found. `edge_out` may be null and is written only on success.
error::Result<::fdfd::ports::PortMode> guided_mode(const ::fdfd::Solver2d& solver, const ::fdfd::Boundaries2d& boundaries,
                                                   const ::fdfd::Permittivity& eps, const Placement& p,
                                                   const PortSpec& spec, double* edge_out) {
    const ::fdfd::Grid2d& g = solver.grid();
    const bool te = solver.h_along_z();
    // The rows of the window clear of the PMLs along y, where a guided mode
    // must rise above the cladding and have died away before the edge.
    const auto [low, high] = pml_cells_of(boundaries.y);
    const std::size_t ny = g.ny;
    const std::size_t from = std::max(p.start, low);
    // The inner `min` keeps the subtraction from wrapping when the PML is thicker than the grid.
    // For a full window of 100 rows with 10 PML cells at each end, the clear rows are 10 to 90.
    const std::size_t to = std::min(p.end, ny - std::min(ny, high));
    const auto um = [](double v) { return std::round(v * 1e9) / 1e9; };
    const std::string where =
        text::fmt("in its window, y {} to {} um", um(g.y0 + static_cast<double>(p.start) * g.dy),
                  um(g.y0 + static_cast<double>(p.end) * g.dy));
    const auto refuse = [&](std::string_view why) {
        return error::fail(at_port(spec.x_um, guided::unguided(te, where, why)));
    };
    // Written as a sum because `to` can lie below `from`, where an unsigned difference would wrap.
    if (!(to >= from + 3)) return refuse(guided::too_few_cells("y", "PML"));
    // The port's line has one dimension, so the second axis is a single cell and the callbacks
    // below ignore its index.
    const guided::Cells clear{{{{from, to}, {0, 1}}}, {true, false}};
    // The permittivity is sampled at cell centres, hence the half cell added along x and y.
    const double x = g.x0 + (static_cast<double>(p.column) + 0.5) * g.dx;
    const auto [edge, inside] = guided::edge_and_inside(clear, [&](std::size_t row, std::size_t) {
        return eps(x, g.y0 + (static_cast<double>(row) + 0.5) * g.dy);
    });
    if (const auto why = guided::nothing_above(edge, inside)) return refuse(*why);
    // The mode is solved on the port's whole window, not just on the clear rows, which serve only
    // to judge it.
    auto modes = solver.port_modes_within(p.column, p.start, p.end, 1);
    if (!modes) {
        // Only an invalid value is reworded with the port's position; other errors go up
        // unchanged, so a caller can still tell their kind.
        if (const auto* v = modes.error().as<error::InvalidValue>()) return error::fail(at_port(spec.x_um, v->reason));
        return std::unexpected(std::move(modes.error()));
    }
    if (modes->empty())
        return error::fail(at_port(spec.x_um, "no mode was found on its line: does a guide cross it?"));
    ::fdfd::ports::PortMode& m = modes->front();
    // The index the mode's eigenvalue gives, (2/dx)·sin(β·dx/2) / k0, before
    // the centred difference along x bends it into β.
    const std::complex<double> root = (2 / m.dx) * std::sin(m.beta * (m.dx / 2));
    // For dx = 0.02, β = 10 and k0 = 4 the root is 100·sin(0.1) = 9.983, an index of 2.496, where
    // β / k0 would give 2.5. The guided test compares the index with the permittivity, so it needs
    // the value without the grid's bend.
    const double index = root.real() / m.k0;
    // Its field across the line: E along z, or with H along z the E along
    // y, H_z over the permittivity of the row (the row's factor).
    const double share = guided::edge_share(clear, [&](std::size_t row, std::size_t) -> std::optional<double> {
        return std::norm(m.profile[row] / m.row_factors[row]);
    });
    // 2π / k0 is the wavelength in um.
    if (const auto why = guided::not_guided(6.283185307179586 / m.k0, index, edge, share, "PML")) return refuse(*why);
    // What the walls cut: the field along z vanishes at them and bends down
    // to meet them (`guided::slope_shares`), weighed as the power it carries
    // (H along z over the square root of the row's permittivity).
    if (edge_out) {
        const auto value = [&](std::size_t, std::size_t row, std::size_t) {
            return m.profile[row] / std::sqrt(m.row_factors[row]);
        };
        // The smallest of the three lengths, so that no row is read past the end of the profile or
        // its factors.
        const std::size_t rows = std::min({ny, m.profile.size(), m.row_factors.size()});
        *edge_out = guided::slope_shares(clear, rows, 1, 1, m.k0 * g.dy, value,
                                         [](std::size_t, std::size_t) { return true; })[0];
    }
    // `m` is a reference into `modes`, so without the move the profile would be copied.
    return std::move(m);
}

error::Result<::fdfd::ports::Port> port(const ::fdfd::Solver2d& solver, const ::fdfd::Boundaries2d& boundaries,
                                        const ::fdfd::Permittivity& eps, const PortSpec& spec, double* share) {
    TAV_TRY(p, place(solver.grid(), boundaries, spec));
    TAV_TRY(mode, guided_mode(solver, boundaries, eps, *p, spec, share));
    return ::fdfd::ports::Port{std::move(*mode), p->direction};
}

// Places the ports, finds their modes and computes the S-matrix. `eps` must be the permittivity
// the solver was built from, since the guided test samples it again. The solver is moved into the
// result, where a later wavelength can take its plan.
halt::Outcome<Solved> Device::finish(::fdfd::Solver2d solver, std::size_t columns, const ::fdfd::Permittivity& eps,
                                     const halt::Ask& until) const {
    // Runs before the modes are computed, so a layout that can't work costs no mode solve.
    TAV_TRY_VOID(check_facing(solver.grid(), boundaries, task.port));
    std::vector<::fdfd::ports::Port> ports;
    std::vector<double> shares;
    ports.reserve(task.port.size());
    for (const PortSpec& spec : task.port) {
        double share = 0;
        TAV_TRY(p, port(solver, boundaries, eps, spec, &share));
        ports.push_back(std::move(*p));
        // Ports and shares are filled together in the task's order, the same order as
        // `port_names`, so one index serves all three.
        shares.push_back(share);
    }
    TAV_TRY(s, solver.s_matrix(ports, until));
    return Solved{std::move(solver), std::move(ports), std::move(*s), columns, std::move(shares)};
}

// Solves one wavelength. Without an earlier solver it makes a new one; with one, it takes over
// that solver's plan and leaves the rest to `solve_with`.
halt::Outcome<Solved> Device::solve(const ::fdfd::Solver2d* earlier, double wavelength_um,
                                    const halt::Ask& until) const {
    if (until()) return halt::stopped;
    if (earlier) return solve_with(earlier->plan(), wavelength_um, until);
    TAV_TRY(plane, Plane::make(structure, layer_z, polarization, grid, wavelength_um));
    // Read before the plane is moved into the permittivity on the next line.
    const std::size_t columns = plane->columns();
    const ::fdfd::Permittivity eps = permittivity(std::move(*plane));
    TAV_TRY(solver, ::fdfd::Solver2d::new_on(grid, h_along_z, eps, boundaries, choice, wavelength_um, until));
    // The ports' modes and solves follow: a stop that came with the last
    // fronts ends the solve here.
    if (until()) return halt::stopped;
    return finish(std::move(*solver), columns, eps, until);
}

// The same steps as a first solve, but built on a given plan. The plane is still made anew,
// because the materials' permittivity depends on the wavelength; the grid and boundaries stay
// those of the device, which the plan has to match.
halt::Outcome<Solved> Device::solve_with(::fdfd::direct::Plan plan, double wavelength_um,
                                         const halt::Ask& until) const {
    if (until()) return halt::stopped;
    TAV_TRY(plane, Plane::make(structure, layer_z, polarization, grid, wavelength_um));
    const std::size_t columns = plane->columns();
    const ::fdfd::Permittivity eps = permittivity(std::move(*plane));
    TAV_TRY(solver, ::fdfd::Solver2d::build(grid, h_along_z, eps, boundaries, std::move(plan), wavelength_um, until));
    // Asked again between the build and the ports, so a stop that arrived late in the build
    // doesn't start the mode solves.
    if (until()) return halt::stopped;
    return finish(std::move(*solver), columns, eps, until);
}

}  // namespace job::fdfd
