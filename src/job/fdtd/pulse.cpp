// src/job/fdtd/pulse.cpp — the pulse's spectrum, summed a block of steps at
// a time and held once the pulse is over.
#include "job/fdtd/pulse.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

#include "pool/pool.hpp"

namespace job::fdtd {

namespace {

constexpr double pi = 3.141592653589793;

}  // namespace

halt::Outcome<std::vector<double>> pulse_spectrum_until(const ::fdtd::Waveform& wave, double dt, std::uint64_t steps,
                                                        const std::vector<double>& fs, halt::LocalMeter& meter) {
    const std::size_t F = fs.size();
    // The pulse's samples a block at a time, each taken once for every
    // frequency; the frequencies on the pool, each summing its steps in
    // order, so that every sum is the one a plain loop makes.
    std::vector<std::complex<double>> sums(F, std::complex<double>(0, 0));
    std::array<double, kPulseBlock> samples;
    for (std::uint64_t k0 = 0; k0 < steps; k0 += kPulseBlock) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPulseBlock, steps - k0));
        if (meter.add(static_cast<double>(n) * static_cast<double>(F))) return halt::stopped;
        for (std::size_t i = 0; i < n; ++i) samples[i] = wave.at(static_cast<double>(k0 + i) * dt);
        pool::for_each_index(F, [&](std::size_t j) {
            std::complex<double> sum = sums[j];
            for (std::size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(k0 + i) * dt;
                sum += samples[i] * std::polar(1.0, 2 * pi * fs[j] * t) * dt;
            }
            sums[j] = sum;
        });
    }
    std::vector<double> S(F, 0.0);
    for (std::size_t j = 0; j < F; ++j) S[j] = std::norm(sums[j]);
    return S;
}

std::uint64_t pulse_steps(const ::fdtd::Gaussian& pulse, double dt) {
    const double t_pulse = pulse.delay + 6 * pulse.width;
    const double kd = std::ceil(t_pulse / dt) + 1;
    return kd < 1.8e19 ? static_cast<std::uint64_t>(kd) : std::numeric_limits<std::uint64_t>::max();
}

halt::Outcome<const std::vector<double>*> PulseSpectrum::values_until(const ::fdtd::Gaussian& pulse, double dt,
                                                                      std::uint64_t steps,
                                                                      const std::vector<double>& fs,
                                                                      halt::LocalMeter& meter) {
    if (held_) return &values_;
    const std::uint64_t end = pulse_steps(pulse, dt);
    TAV_TRY(S, pulse_spectrum_until(::fdtd::Waveform(pulse), dt, std::min(end, steps), fs, meter));
    values_ = std::move(*S);
    held_ = steps >= end;
    return &values_;
}

}  // namespace job::fdtd
