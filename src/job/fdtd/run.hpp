// src/job/fdtd/run.hpp — running an "fdtd" job: the permittivity of the
// layered structure, the solver event, field frames and the stepping loop.
//
// `run` records "scene", builds the simulation, adds the sources and
// monitors, records "solver", steps until the stop rule or the stop token,
// with throttled progress events and frames, then records the final spectra,
// field maps, resonances and the last decay measure. The wall clock is read
// through a `Clock` so that tests can drive the throttling deterministically.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "error/error.hpp"
#include "fdtd/simulation.hpp"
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
error::Result<Medium> medium(const Setup& setup, double wavelength_um);
// The cheap checks the run makes before building anything: the layer limit
// and, in 3-D, lossless materials in range.
error::Result<void> check_stack(const Setup& setup, double wavelength_um);

// One "fdtd_frame" event of the view plane after step n at time t.
FdtdFrame frame(const ::fdtd::Simulation& sim, const Setup& setup, std::uint64_t n, double t);
// Standard base64 with "=" padding.
std::string base64(const std::vector<std::int8_t>& bytes);
// The "solver" event.
Solver solver_event(const Setup& setup, const ::fdtd::Simulation& sim, double frame_interval, double pulse_end);

// Runs the job (the dispatcher records "started" before and "finished"
// after a success).
error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop);
// `kernel` replaces the simulation's automatic kernel choice (tests compare
// the kernels' runs).
error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop, const Clock& clock,
                        const ::fdtd::KernelChoice& kernel = ::fdtd::KernelAuto{});

}  // namespace job::fdtd
