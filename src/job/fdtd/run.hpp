// src/job/fdtd/run.hpp — running an "fdtd" job: the permittivity of the
// layered structure, the solver event, field frames and the stepping loop.
//
// `run` first makes every check of the dry run (`check`), asking only
// whether a stop was requested, so that a job the dry run refuses is
// refused whatever its deadline; then records "scene", builds the
// simulation, adds the sources and monitors, records "solver", steps until the stop rule or the stop token,
// with throttled progress events and frames, then records the final spectra,
// field maps, resonances and the last decay measure: all of them after a
// stop that ended the loop, and those before its question after a stop
// first seen while they are made (see `record_results_until`). Last, it
// gives the simulation's memory back in asked pieces. The wall clock is read
// through a `Clock` so that tests can drive the throttling deterministically.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/fdtd/setup.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"

namespace job::fdtd {

// A monotonic clock in seconds.
using Clock = std::function<double()>;
// The steady clock's seconds.
double steady_seconds();

// At most this many layers in an fdtd job's stack.
inline constexpr std::size_t max_layers = 16;

// The permittivity of the set-up's structure at λ (µm): in 3-D the real ε of
// the material at each point (every material lossless); in 2-D each point's
// slab mode index squared from a table over the layers that shape covers.
error::Result<::fdfd::three::Permittivity> permittivity(const Setup& setup, double wavelength_um);
// The same callback with the box query that spares the sampling the cells
// lying inside one material; in 2-D (`planar`) the callback does not look at
// z.
struct Medium {
    ::fdfd::three::Permittivity at;
    decltype(::fdtd::Sampling::uniform) uniform;
    bool planar = false;
};
// The medium at λ, asking `until` while the structure's spatial indexes
// are built (see stack::Structure::index_until): stopped once it has
// answered true.
halt::Outcome<Medium> medium_until(const Setup& setup, double wavelength_um, const halt::Ask& until);
// The cheap checks the run makes before building anything: the layer limit
// and, in 3-D, lossless materials in range.
error::Result<void> check_stack(const Setup& setup, double wavelength_um);

// One "fdtd_frame" event of the view plane after step n at time t.
FdtdFrame frame(const ::fdtd::Simulation& sim, const Setup& setup, std::uint64_t n, double t);
// Standard base64 with "=" padding.
std::string base64(const std::vector<std::int8_t>& bytes);
// The "solver" event.
Solver solver_event(const Setup& setup, const ::fdtd::Simulation& sim, double frame_interval, double pulse_end);

// How the stepping loop runs its tiled batches: up to `depth` steps each
// (fewer where the loop reads the fields), and whether a batch asks the stop
// from inside its kernel (`asked`). A stopped batch leaves the results of the
// steps before it (`Simulation::step_tiled_until`).
struct Batching {
    std::size_t depth = 4;
    bool asked = false;
};
// Cell-steps per pool thread that a batch may take without asking the stop:
// a count of work, not of time, so that a batch stops at the same steps on
// any machine, small enough that a stop does not wait long on one.
inline constexpr std::uint64_t batch_work_per_thread = std::uint64_t{1} << 22;
// The spectra in the loop ask the stop once per this fraction of the work
// bound, counted in values read (2^15 at the default).
inline constexpr std::uint64_t results_work = 128;
// The fold of the held steps after the loop asks the stop once per this
// fraction of the work bound times the pool's threads, counted in terms
// (cells times frequencies times steps; 2^23 on 8 threads at the default).
inline constexpr std::uint64_t fold_work = 4;
// The batching of a grid of `cells` cells on `threads` pool threads (0
// counts as 1) whose kernel adds to `kernel_values` transform sums (which a
// stoppable batch copies aside first), given the work bound per thread.
// Batches of 4 steps within the bound run whole; beyond it they ask the stop,
// unless the sums to copy pass a quarter of the cells (a 2-D field map of
// the whole plane). Such batches never ask: they run whole, as many steps as
// the bound holds (at least one), up to `summing_depth`, since each batch
// streams those sums through the cache once. On a one-cell z axis
// (`planar`, where a thread's bound is little work) their bound is
// `summing_per_thread` bounds per thread but at most `summing_total` in
// all; where that passes the threads' own bounds (fewer than
// `summing_total` threads, each streaming a large share of the sums) they
// take up to `planar_summing_depth` steps. `summing_total` threads or more
// keep their own bounds, so that a large plane on many threads gets no
// longer batches (a stop waits for one).
inline constexpr std::size_t summing_depth = 8;
inline constexpr std::size_t planar_summing_depth = 16;
inline constexpr std::uint64_t summing_per_thread = 4;
inline constexpr std::uint64_t summing_total = 8;
// Whether a kernel adding to `kernel_values` transform sums on `cells` cells
// has batches that never ask the stop: the sums pass a quarter of the cells.
inline bool sums_run_whole(std::uint64_t cells, std::uint64_t kernel_values) { return kernel_values > cells / 4; }
Batching batching(std::size_t cells, std::size_t threads, std::size_t kernel_values, std::uint64_t work_per_thread,
                  bool planar = false);

// Runs the job (the dispatcher records "started" before and "finished"
// after a success).
error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop);
// `kernel` replaces the simulation's automatic kernel choice (tests compare
// the kernels' runs); `work_per_thread` the batches' work bound (and that
// of the spectra in the loop, see `results_work`); `asked`, when set, is
// called with the step count before each question the stepping puts to the
// stop, from the pool's threads inside a batch (tests stop a run at a chosen
// question); `until`, when set, is asked after the token at each of the
// run's questions past the dry run's checks (which ask only whether a stop
// was requested), set-up and results included (the maps' from the pool's
// threads, one at a time), and once it answers true the run is past a
// deadline of its own (tests make a deadline pass at a chosen question).
error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop, const Clock& clock,
                        const ::fdtd::KernelChoice& kernel = ::fdtd::KernelAuto{},
                        std::uint64_t work_per_thread = batch_work_per_thread,
                        const std::function<void(std::uint64_t)>& asked = {},
                        const halt::Ask& until = {});

}  // namespace job::fdtd
