// src/job/fdtd/pulse.hpp — the pulse's spectrum that a run's spectra are
// divided by: |S(f)|² = |Σ_k p(k·dt)·e^(i·2π·f·k·dt)·dt|² over the steps
// k = 0 … K − 1 that carry the pulse p (times in µm/c, frequencies in
// c/µm), summed directly, and held through the run once K stops growing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fdtd/waveform.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"

namespace job::fdtd {

// The pulse's samples held at once while its spectrum is summed: a block
// small enough to stay in cache, whatever the pulse's length.
inline constexpr std::size_t kPulseBlock = 4096;

// |S(f)|² of `wave` (its `at`) at each frequency of `fs`, over the steps
// 0 … steps − 1 of `dt`: each frequency's terms added in step order, so
// that every value is the one a plain loop over the steps makes. `meter`
// counts each block's terms (its steps times the frequencies) before the
// block is summed: stopped once it answers true.
halt::Outcome<std::vector<double>> pulse_spectrum_until(const ::fdtd::Waveform& wave, double dt, std::uint64_t steps,
                                                        const std::vector<double>& fs, halt::LocalMeter& meter);

// The steps that carry the Gaussian pulse at the step `dt`: up to its end,
// delay + 6 widths, ⌈(delay + 6·width)/dt⌉ + 1 (saturating).
std::uint64_t pulse_steps(const ::fdtd::Gaussian& pulse, double dt);

// A run's pulse spectrum, over the steps made up to the pulse's end: held
// once the steps made have reached that end, since no later step changes it
// (the pulse, the frequencies and dt stay through a run). One per run; a
// new one holds nothing.
class PulseSpectrum {
public:
    // |S(f)|² at the frequencies `fs` after `steps` steps of `dt`: the values
    // held, else `pulse_spectrum_until` over min(steps, pulse_steps) steps,
    // asking `meter`, and held when that is pulse_steps. Stopped once the
    // meter answers true (nothing is held then); the values stay valid until
    // the next call.
    halt::Outcome<const std::vector<double>*> values_until(const ::fdtd::Gaussian& pulse, double dt,
                                                           std::uint64_t steps, const std::vector<double>& fs,
                                                           halt::LocalMeter& meter);

private:
    std::vector<double> values_;
    bool held_ = false;
};

}  // namespace job::fdtd
