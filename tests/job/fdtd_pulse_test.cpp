// tests/job/fdtd_pulse_test.cpp — the pulse spectrum the spectra are divided
// by: its blocked sum against a plain loop and the Gaussian's analytic
// transform, the stop it asks by terms, and its holding through a run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "fdtd/waveform.hpp"
#include "halt/meter.hpp"
#include "job/fdtd/pulse.hpp"

namespace {

// A pulse whose end falls exactly on step 4096: 24 µm/c at dt = 3/512 (both
// exact in binary), so that it is carried by 4097 steps.
const fdtd::Gaussian kPulse{0.645, 2, 12};
constexpr double kDt = 3.0 / 512;
const std::vector<double> kFs{0.5, 0.6, 0.645, 0.7, 0.8};
// A pulse at its height at the first block's end, where kPulse has died
// out below the sums' last bit.
const fdtd::Gaussian kAcross{0.645, 2, 23.9};

// The direct sum, one step after another for each frequency.
std::vector<double> plain_spectrum(const fdtd::Gaussian& pulse, std::uint64_t steps) {
    const fdtd::Waveform wave(pulse);
    std::vector<double> out;
    for (const double f : kFs) {
        std::complex<double> sum(0, 0);
        for (std::uint64_t k = 0; k < steps; ++k) {
            const double t = static_cast<double>(k) * kDt;
            sum += wave.at(t) * std::polar(1.0, 2 * std::numbers::pi * f * t) * kDt;
        }
        out.push_back(std::norm(sum));
    }
    return out;
}

std::vector<double> summed(std::uint64_t steps, halt::LocalMeter& meter, const fdtd::Gaussian& pulse = kPulse) {
    auto s = job::fdtd::pulse_spectrum_until(fdtd::Waveform(pulse), kDt, steps, kFs, meter);
    EXPECT_TRUE(s.done());
    return s.done() ? *s : std::vector<double>{};
}

void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t j = 0; j < a.size(); ++j)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a[j]), std::bit_cast<std::uint64_t>(b[j]))
            << j << ": " << a[j] << " " << b[j];
}

// On one step, a whole block and one step past it, the blocked sum gives
// the plain loop's bits (of a pulse that the block's end cuts through);
// over the whole pulse it is the Gaussian's
// transform, |(w·√π/2)·(e^(−(π·w·(f − f0))²) − e^(−(π·w·(f + f0))²))|² for
// a sine carrier, to the pulse's truncation at six widths.
TEST(FdtdPulse, TheBlockedSumIsThePlainLoopsOnEachSideOfABlock) {
    ASSERT_EQ(job::fdtd::kPulseBlock, 4096u);
    EXPECT_EQ(job::fdtd::pulse_steps(kPulse, kDt), 4097u);
    for (const std::uint64_t steps : {std::uint64_t{1}, std::uint64_t{4096}, std::uint64_t{4097}}) {
        SCOPED_TRACE(steps);
        halt::LocalMeter meter({}, 1);
        expect_same_bits(summed(steps, meter, kAcross), plain_spectrum(kAcross, steps));
    }
    halt::LocalMeter meter({}, 1);
    const std::vector<double> whole = summed(4097, meter);
    const double w = kPulse.width, f0 = kPulse.frequency, pi = std::numbers::pi;
    for (std::size_t j = 0; j < kFs.size(); ++j) {
        const double f = kFs[j];
        const double a = w * std::sqrt(pi) / 2 * (std::exp(-std::pow(pi * w * (f - f0), 2)) -
                                                  std::exp(-std::pow(pi * w * (f + f0), 2)));
        EXPECT_NEAR(whole[j], a * a, 1e-12) << f;
    }
}

// The stop is asked before each block, once per `step` terms (steps times
// frequencies) summed; a stop answered true ends the sum, stopped.
TEST(FdtdPulse, AsksByTermsBeforeEachBlock) {
    struct Case {
        std::uint64_t steps;
        double step;
        std::size_t questions;
    };
    // 5 frequencies: a block of 4096 steps is 20480 terms.
    for (const Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{4097, 1, 2}, Case{4097, 20480, 1}, Case{4097, 20481, 1},
                         Case{4097, 20486, 0}, Case{8193, 20481, 2}}) {
        SCOPED_TRACE(testing::Message() << c.steps << " steps, step " << c.step);
        std::size_t asked = 0;
        halt::LocalMeter meter([&] { return ++asked, false; }, c.step);
        (void)summed(c.steps, meter);
        EXPECT_EQ(asked, c.questions);
        std::size_t stops = 0;
        halt::LocalMeter stopping([&] { return ++stops > 0; }, c.step);
        const auto s = job::fdtd::pulse_spectrum_until(fdtd::Waveform(kPulse), kDt, c.steps, kFs, stopping);
        EXPECT_EQ(s.stopped(), c.questions > 0);
        EXPECT_EQ(stops, std::min<std::size_t>(c.questions, 1));
    }
}

// A run's pulse spectrum is summed for the steps made until they reach the
// pulse's end, held from then on (nothing more is summed, nor asked), and
// its values are always those summed afresh over the steps up to that end.
// A stop while it is summed holds nothing.
TEST(FdtdPulse, HeldOnceTheStepsMadeReachThePulsesEnd) {
    job::fdtd::PulseSpectrum held;
    std::size_t asked = 0;
    bool stop = false;
    halt::LocalMeter meter([&] { return ++asked, stop; }, 1);
    struct Call {
        std::uint64_t steps;
        std::size_t questions;  // one per block summed
    };
    for (const Call c : {Call{0, 0}, Call{100, 1}, Call{4096, 1}, Call{4097, 2}, Call{5000, 0}, Call{9000, 0}}) {
        SCOPED_TRACE(c.steps);
        asked = 0;
        const auto values = held.values_until(kPulse, kDt, c.steps, kFs, meter);
        ASSERT_TRUE(values.done());
        EXPECT_EQ(asked, c.questions);
        halt::LocalMeter fresh({}, 1);
        expect_same_bits(**values, summed(std::min<std::uint64_t>(c.steps, 4097), fresh));
    }
    job::fdtd::PulseSpectrum stopped;
    stop = true;
    EXPECT_TRUE(stopped.values_until(kPulse, kDt, 5000, kFs, meter).stopped());
    halt::LocalMeter again([&] { return ++asked, false; }, 1);
    asked = 0;
    const auto values = stopped.values_until(kPulse, kDt, 5000, kFs, again);
    ASSERT_TRUE(values.done());
    EXPECT_EQ(asked, 2u);
    expect_same_bits(**values, plain_spectrum(kPulse, 4097));
}

}  // namespace
