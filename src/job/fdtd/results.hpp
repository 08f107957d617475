// src/job/fdtd/results.hpp — turning what the monitors recorded into
// events: the spectra, the field maps and the resonances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error/error.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/pulse.hpp"
#include "job/fdtd/setup.hpp"
#include "run/run.hpp"

namespace job::fdtd {

// A field map's line is made in pieces of this many values (about 200 KB of
// text), formatted on the pool while the pieces before are written.
inline constexpr std::size_t map_piece = std::size_t{1} << 14;
// The bytes a field map of `values` values has in flight while its line is
// recorded (pieces of values and their text, a few per pool thread).
std::uint64_t map_recording_bytes(std::size_t values);
// The "fdtd_spectrum" events of the monitors at this moment.
std::vector<Event> spectra(const ::fdtd::Simulation& sim, const Setup& setup, const Monitors& monitors, bool last);
// The same, over the run's pulse spectrum `pulse` (summed, or held, for the
// steps made), asking `until` (when set) by the work done: once per `every`
// transform sums read, and once per `every` terms of the pulse spectrum
// summed (`halt::LocalMeter`, one each); stopped once it answers true.
halt::Outcome<std::vector<Event>> spectra_until(const ::fdtd::Simulation& sim, const Setup& setup,
                                                const Monitors& monitors, PulseSpectrum& pulse, bool last,
                                                const halt::Ask& until, std::size_t every);
// Records the field maps and resonances, in monitor order, asking `until`
// (when set) by the work read: once per `every` map values as each piece of
// a map is taken, in order, both as the map is scanned for its peak and as
// it is written, and once before the first resonance monitor's event, when
// every resonance monitor's analysis is made at once (on the pool's
// threads, each its own: the events are those made one by one). Each
// resonance monitor's event is followed by a "solve_error" for each of its
// resonances whose decay the series does not resolve (its Q a lower bound).
// Stopped once it has answered true: the events before are recorded whole,
// a map's line being written is taken back out, and nothing more is
// recorded.
halt::Outcome<void> record_monitor_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                                 const Monitors& monitors, const halt::Ask& until, std::size_t every);
// The "solve_error" of a final spectrum that is not finite at every
// wavelength (a value not a number or infinite, written null, or missing):
// `point` none, `value` the job's wavelength, `error` the share of its
// values so (1: all of them); none when every value is finite.
std::optional<SolveError> unfinite_spectrum(const FdtdSpectrum& spectrum, double wavelength_um);
// The results after the last step: the final spectra (`spectra_until`,
// last, over the run's `pulse`), then the `unfinite_spectrum` event of each
// that has one and the `clipped_window` events of the monitors' record,
// then the field maps and resonances
// (`record_monitor_results_until`), each asking `until` as said there;
// stopped once it has answered true, as there.
halt::Outcome<void> record_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                         const Monitors& monitors, PulseSpectrum& pulse, const halt::Ask& until,
                                         std::size_t every);


}  // namespace job::fdtd
