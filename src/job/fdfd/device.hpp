// src/job/fdfd/device.hpp — the validated device of an "fdfd" job and its
// solve at one wavelength.
//
// `Device::make` reads and checks the task (task.hpp), builds the stack with
// the shapes drawn, finds the device layer, cuts the window into cells and
// puts PMLs of `pml_cells` (20) cells inside it on all four sides. A device
// is read-only afterwards, except that a run may settle its direct-solver
// choice once before the first solve.
//
// `Device::solve` solves the device at one vacuum wavelength: the
// effective-index plane (plane.hpp), the factorized FDFD problem, every
// port's mode and the S-matrix. The first wavelength of a sweep is solved
// without an earlier solver and settles the backend; every later one passes
// that solver and reuses its backend and its symbolic analysis.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/choice.hpp"
#include "error/error.hpp"
#include "fdfd/direct.hpp"
#include "fdfd/fdfd.hpp"
#include "fdfd/ports.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/fdfd/task.hpp"
#include "mode/polarization.hpp"
#include "run/job.hpp"
#include "stack/stack.hpp"

namespace job::fdfd {

using Matrix = std::vector<std::vector<std::complex<double>>>;  // rows

// Where a port lies on the grid.
struct Placement {
    std::size_t column = 0;
    std::size_t start = 0;  // rows [start, end) of its window
    std::size_t end = 0;
    ::fdfd::ports::Direction direction = ::fdfd::ports::Direction::Forward;
};

// A device solved at one wavelength.
struct Solved {
    ::fdfd::Solver2d solver;                 // factorized; later wavelengths reuse its analysis
    std::vector<::fdfd::ports::Port> ports;  // one per port entry, in task order
    Matrix s;                                // s[i][j]: leaving through port i when port j is driven
    std::size_t columns = 0;                 // distinct layer columns (slab solves) of the plane
    std::vector<double> edge_shares;         // each port mode's share of its slope in its window's outer rows (guided::slope_shares)
};

class Device {
public:
    // Reads the job's task, validates it, builds the stack and the shapes,
    // finds the layer, reads the polarization and requires a port, in this
    // order; the first failure is returned.
    static error::Result<Device> make(const run::Job& job);
    // The same, asking `until` as the task is read and its shapes drawn
    // (see params::task_until and draw_until): stopped once it has answered
    // true, what was made then released once the caller has its answer.
    static halt::Outcome<Device> make_until(const run::Job& job, const halt::Ask& until);

    // Solves at λ (positive and finite; callers check). `earlier`: a solver
    // that an earlier solve of this device returned, whose backend and
    // analysis are reused; without it the device's choice settles the
    // backend. `until`, when set, is asked as the factorization goes on;
    // once it answers true the solve is stopped.
    halt::Outcome<Solved> solve(const ::fdfd::Solver2d* earlier, double wavelength_um,
                                const halt::Ask& until = {}) const;
    // The same with the given plan for the factorization.
    halt::Outcome<Solved> solve_with(::fdfd::direct::Plan plan, double wavelength_um,
                                     const halt::Ask& until = {}) const;

    // `port_name` of every port entry, in order.
    std::vector<std::string> port_names() const;
    // For each port entry, the first other port whose window on the same
    // column meets its own (shares a row with it or starts where it ends):
    // two such windows lie between two guides, and widening either takes
    // in more of the other guide. None for a port whose window meets none
    // (or that cannot be placed).
    std::vector<std::optional<std::size_t>> windows_met() const;

    FdfdTask task;
    stack::Structure structure;
    ::fdfd::Boundaries2d boundaries;
    backend::Choice choice = backend::Choice::automatic();
    std::string field_quantity;  // "|H_z|^2" or "|E_z|^2"
    Pair layer_z{};              // [bottom, top] of the device layer, µm
    ::fdfd::Grid2d grid;
    bool h_along_z = true;
    mode::Polarization polarization = mode::Polarization::Te;

private:
    Device(FdfdTask t, stack::Structure s) : task(std::move(t)), structure(std::move(s)) {}
    halt::Outcome<Solved> finish(::fdfd::Solver2d solver, std::size_t columns, const ::fdfd::Permittivity& eps,
                                 const halt::Ask& until) const;
};

// "1 (left, x = -4 um)": the name of port entry `k` (numbered from 0).
std::string port_name(std::size_t k, const PortSpec& spec);

// The cell count of a window at a step: round(span / step), halves away from
// zero, at least 1, saturating.
std::size_t cells_across(const Pair& window, double step_um);

// Places a port on the grid: its column inside the window, its side, its
// rows (at least 3) and two cells between it and each PML.
error::Result<Placement> place(const ::fdfd::Grid2d& grid, const ::fdfd::Boundaries2d& boundaries,
                               const PortSpec& spec);
// Refuses two ports that face away from each other: a "left" port, which
// launches towards +x, in a column right of a "right" port's, which
// launches towards −x, on rows that both windows hold. Each then sends its
// mode into a PML with nothing of the device before it, and the S between
// them would not be the device's. A left and a right port in one column
// are a device of length 0 and pass. Nothing is refused while a port cannot
// be placed: its placement refuses it.
error::Result<void> check_facing(const ::fdfd::Grid2d& grid, const ::fdfd::Boundaries2d& boundaries,
                                 const std::vector<PortSpec>& specs);
// The first (highest Re β) mode of a placed port's line on the solver's
// grid, once it is found guided: `eps` (the permittivity the solver was
// built from) rises above the cladding's at the edge of the window's rows
// clear of the PMLs along y, the mode's index is above that cladding's and
// it keeps less than 1% of its |field|² in the two outer rows at each end
// (job/guided.hpp, the test and words of the FDTD's mode sources).
// `share`, when given, gets that share of the mode's |field|².
error::Result<::fdfd::ports::PortMode> guided_mode(const ::fdfd::Solver2d& solver, const ::fdfd::Boundaries2d& boundaries,
                                                   const ::fdfd::Permittivity& eps, const Placement& p,
                                                   const PortSpec& spec, double* share = nullptr);
// The port of an entry on the solver's grid with its `guided_mode`, and
// (when given) that mode's share of |field|² in its window's outer rows.
error::Result<::fdfd::ports::Port> port(const ::fdfd::Solver2d& solver, const ::fdfd::Boundaries2d& boundaries,
                                        const ::fdfd::Permittivity& eps, const PortSpec& spec,
                                        double* share = nullptr);

// A row rounded (halves away from zero) and clamped to [0, n]; NaN gives 0.
std::size_t clamped_row(double v, std::size_t n);
// a + b, or the largest count when it would wrap.
std::size_t saturating_add(std::size_t a, std::size_t b);

// The PML cells of an axis: (low, high), or (0, 0) for a Bloch axis.
std::pair<std::size_t, std::size_t> pml_cells_of(const ::fdfd::AxisBoundary2d& axis);

}  // namespace job::fdfd
