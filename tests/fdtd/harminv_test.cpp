// Harmonic inversion: the refusals, the closed-form matrix element against
// the plain double sum, and recovery of synthetic damped exponentials.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "fdtd/harminv.hpp"
#include "text/text.hpp"

namespace {

using fdtd::harmonic::Complex;
using fdtd::harmonic::harmonic_inversion;
using fdtd::harmonic::Resonance;

struct Mode {
    Complex amplitude;
    double frequency;
    double decay;
};

std::vector<Complex> series(std::size_t n, double dt, const std::vector<Mode>& modes, double noise = 0,
                            std::uint32_t seed = 1) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0, noise > 0 ? noise : 1);
    std::vector<Complex> c(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) * dt;
        for (const Mode& m : modes)
            c[i] += m.amplitude * std::exp(Complex(-m.decay * t, -2 * std::numbers::pi * m.frequency * t));
        if (noise > 0) c[i] += Complex(g(rng), g(rng));  // g has the standard deviation `noise`
    }
    return c;
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(HarmonicInversion, Refusals) {
    const std::vector<Complex> ok(20, Complex(1, 0));
    std::vector<Complex> bad(8, Complex(1, 0));
    bad[3] = Complex(0, nan);
    struct Case {
        std::vector<Complex> samples;
        double dt, low, high;
        std::string message;
    };
    const std::string window = "harmonic inversion's window must be from low to high below the Nyquist frequency ";
    const std::vector<Case> cases = {
        {ok, 0, 0.1, 0.2, "harmonic inversion needs a positive, finite time step, got 0"},
        {ok, -1, 0.1, 0.2, "harmonic inversion needs a positive, finite time step, got -1"},
        {ok, inf, 0.1, 0.2, "harmonic inversion needs a positive, finite time step, got inf"},
        {ok, nan, 0.1, 0.2, "harmonic inversion needs a positive, finite time step, got NaN"},
        {ok, 1, 0.2, 0.2, window + "0.5 c/µm, got 0.2 to 0.2"},
        {ok, 1, 0.1, 0.5, window + "0.5 c/µm, got 0.1 to 0.5"},
        {ok, 2, 0.1, 0.25, window + "0.25 c/µm, got 0.1 to 0.25"},
        {std::vector<Complex>(5), 1, 0.3, 0.2, window + "0.5 c/µm, got 0.3 to 0.2"},
        // Non-finite ends and a low end so far below that the basis would not
        // fit in memory.
        {ok, 1, nan, 0.2, window + "0.5 c/µm, got NaN to 0.2"},
        {ok, 1, -inf, 0.2, window + "0.5 c/µm, got -inf to 0.2"},
        {ok, 1, -1e300, 0.2, window + "0.5 c/µm, got " + text::num(-1e300) + " to 0.2"},
        {std::vector<Complex>(100000), 1, -0.4, 0.4,
         "harmonic inversion's basis of 40000 points for 100000 samples over -0.4 to 0.4 c/µm needs about 11 MB, "
         "more than its 2048 points allow: narrow the window or decimate the series"},
        {std::vector<Complex>(7), 1, 0.1, 0.2, "harmonic inversion needs at least 8 finite samples, got 7"},
        {bad, 1, 0.1, 0.2, "harmonic inversion needs at least 8 finite samples, got 8"},
    };
    for (const Case& c : cases) {
        auto r = harmonic_inversion(c.samples, c.dt, c.low, c.high);
        ASSERT_FALSE(r) << c.message;
        const auto* v = r.error().as<error::InvalidValue>();
        ASSERT_TRUE(v);
        EXPECT_EQ(v->what, "fdtd");
        EXPECT_EQ(v->reason, c.message);
    }
    // Just below the Nyquist frequency passes.
    EXPECT_TRUE(harmonic_inversion(ok, 1, 0.1, std::nextafter(0.5, 0.0)));
}

TEST(HarmonicInversion, ElementIsTheDoubleSum) {
    const auto c = series(23, 0.7, {{{1.0, 0.5}, 0.11, 0.01}, {{-0.3, 0.2}, 0.4, 0.05}}, 0.01);
    const std::size_t M = 9;
    const Complex z = std::polar(1.0, -0.3), w = std::polar(0.97, 0.8);
    for (std::size_t p = 0; p < 3; ++p)
        for (auto [a, b] : {std::pair{z, w}, std::pair{z, z}, std::pair{w, z}}) {
            Complex sum(0, 0);
            for (std::size_t n = 0; n <= M; ++n)
                for (std::size_t m = 0; m <= M; ++m)
                    sum += std::pow(a, -static_cast<double>(n)) * std::pow(b, -static_cast<double>(m)) * c[n + m + p];
            const Complex got = fdtd::harmonic::element(c, M, p, a, b);
            EXPECT_NEAR(std::abs(got - sum), 0.0, 1e-12 * std::abs(sum)) << p;
        }
}

TEST(HarmonicInversion, SingleExponentials) {
    const double dt = 0.5;
    struct Case {
        Mode mode;
        double low, high;
        std::size_t found;
    };
    const std::vector<Case> cases = {
        {{{0.8, -0.6}, 0.31, 0.0}, 0.2, 0.4, 1},
        {{{1.5, 0.0}, 0.31, 0.02}, 0.2, 0.4, 1},
        {{{0.2, 1.0}, 0.31, -0.01}, 0.2, 0.4, 1},
        {{{1.0, 0.0}, 0.45, 0.0}, 0.2, 0.4, 0},     // outside the window
        {{{1.0, 0.0}, -0.3, 0.01}, -0.5, -0.1, 1},  // a negative frequency
    };
    for (const Case& c : cases) {
        auto r = harmonic_inversion(series(60, dt, {c.mode}), dt, c.low, c.high);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), c.found) << c.mode.frequency;
        if (c.found == 0) continue;
        const Resonance& x = (*r)[0];
        EXPECT_NEAR(x.frequency, c.mode.frequency, 1e-9);
        EXPECT_NEAR(x.decay, c.mode.decay, 1e-9);
        EXPECT_NEAR(std::abs(x.amplitude - c.mode.amplitude), 0, 1e-8);
        EXPECT_LT(x.error, 1e-8);
    }
    // A frequency on a window end is found.
    auto r = harmonic_inversion(series(60, dt, {{{1, 0}, 0.25, 0.0}}), dt, 0.25, 0.4);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
}

TEST(HarmonicInversion, ZeroSeriesAndSampleUse) {
    for (std::size_t n : {8u, 13u, 64u}) {
        auto r = harmonic_inversion(std::vector<Complex>(n), 1, 0.1, 0.3);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->empty());
    }
    // With an even count the last sample takes no part; with an odd count
    // every sample does (the last one through U2, so through the errors).
    auto c = series(40, 1, {{{1, 0}, 0.2, 0.01}, {{0.5, 0.5}, 0.27, 0.03}}, 1e-3);
    auto a = harmonic_inversion(c, 1, 0.1, 0.35);
    c.back() += Complex(5, 5);
    auto b = harmonic_inversion(c, 1, 0.1, 0.35);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ((*a)[i].frequency, (*b)[i].frequency);
        EXPECT_EQ((*a)[i].amplitude, (*b)[i].amplitude);
        EXPECT_EQ((*a)[i].error, (*b)[i].error);
    }
    c.pop_back();
    auto odd = harmonic_inversion(c, 1, 0.1, 0.35);
    c.back() += Complex(5, 5);
    auto odd2 = harmonic_inversion(c, 1, 0.1, 0.35);
    ASSERT_TRUE(odd && odd2);
    bool differs = odd->size() != odd2->size();
    for (std::size_t i = 0; !differs && i < odd->size(); ++i) differs = (*odd)[i].error != (*odd2)[i].error;
    EXPECT_TRUE(differs);
}

// Three modes with noise: a far pair and a close pair, recovered to the
// accuracy the record allows, and listed by ascending frequency.
TEST(HarmonicInversion, NoisySumsOfDampedExponentials) {
    const double dt = 1.0;
    const std::vector<Mode> modes = {
        {{1.0, 0.0}, 0.1512, 0.004}, {{0.0, 0.7}, 0.1608, 0.006}, {{0.5, -0.5}, 0.2437, 0.002}};
    const std::vector<Complex> c = series(800, dt, modes, 1e-4, 7);
    auto r = harmonic_inversion(c, dt, 0.13, 0.27);
    ASSERT_TRUE(r);
    std::vector<Resonance> strong;
    for (const Resonance& x : *r)
        if (std::abs(x.amplitude) > 0.05 && x.error < 1e-3) strong.push_back(x);
    ASSERT_EQ(strong.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(strong[i].frequency, modes[i].frequency, 1e-6) << i;
        EXPECT_NEAR(strong[i].decay, modes[i].decay, 2e-6) << i;
        EXPECT_NEAR(std::abs(strong[i].amplitude - modes[i].amplitude), 0, 1e-3) << i;
        EXPECT_LT(strong[i].error, 1e-3);
    }
    for (std::size_t i = 1; i < r->size(); ++i) EXPECT_LE((*r)[i - 1].frequency, (*r)[i].frequency);
}

// 4000 samples of three known modes with noise, in a band four times
// wider than they span and in one forty times wider: the inversion returns
// hundreds of eigenpairs, among them spurious strongly damped ones of
// inflated amplitude and fits of the noise; judged each on its own, exactly
// the three modes remain. A wide window is solved in pieces of 16 basis
// points; 0.154 lies on the edge between two pieces of the wide window, and
// a mode there is found once.
TEST(HarmonicInversion, GenuineModesAmongSpuriousOnes) {
    const double dt = 1.0;
    struct Case {
        double low, high;
        std::vector<Mode> modes;
    };
    const std::vector<Mode> three = {
        {{1.0, 0.0}, 0.1512, 0.0012}, {{0.0, 0.7}, 0.1608, 0.0021}, {{0.5, -0.5}, 0.1755, 0.0008}};
    const std::vector<Mode> on_edge = {
        {{1.0, 0.0}, 0.1540, 0.0012}, {{0.0, 0.7}, 0.1608, 0.0021}, {{0.5, -0.5}, 0.1755, 0.0008}};
    const std::vector<Case> cases = {{0.12, 0.22, three}, {0.05, 0.45, three}, {0.05, 0.45, on_edge}};
    for (const Case& k : cases) {
        const std::vector<Complex> c = series(4000, dt, k.modes, 1e-4, 7);
        auto r = harmonic_inversion(c, dt, k.low, k.high);
        ASSERT_TRUE(r);
        EXPECT_GT(r->size(), 100u);
        const auto kept = fdtd::harmonic::genuine(c, dt, k.low, k.high, *r, fdtd::harmonic::max_error);
        ASSERT_EQ(kept.size(), 3u) << k.high << " " << k.modes[0].frequency;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(kept[i].frequency, k.modes[i].frequency, 1e-7) << i;
            EXPECT_NEAR(kept[i].decay / k.modes[i].decay, 1, 5e-4) << i;
            EXPECT_NEAR(std::abs(kept[i].amplitude - k.modes[i].amplitude), 0, 1e-3) << i;
        }
    }
    // A mode of Q 30 (π·f/γ), ringing for some ten periods, is a mode all the same.
    const double gamma = std::numbers::pi * 0.1512 / 30;
    const std::vector<Complex> brief = series(400, dt, {{{1.0, 0.0}, 0.1512, gamma}});
    auto b = harmonic_inversion(brief, dt, 0.12, 0.22);
    ASSERT_TRUE(b);
    const auto kept = fdtd::harmonic::genuine(brief, dt, 0.12, 0.22, *b, fdtd::harmonic::max_error);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NEAR(kept[0].frequency, 0.1512, 1e-9);
    EXPECT_NEAR(kept[0].decay, gamma, 1e-9);
    EXPECT_NEAR(std::abs(kept[0].amplitude - Complex(1, 0)), 0, 1e-8);
}

// Five modes of Q 20 to 5000, under complex white noise of up to a
// thousandth of their amplitudes, over 2000 samples: the three broad ones
// die into the noise within a few hundred samples, after which their
// inversion amplitudes come out inflated by the noise, and 0.15 and 0.21
// lie on edges between the pieces in which the window is solved. All five
// come back, each once and within the accuracy the noise allows, and
// nothing else. Under ten times more noise a broad mode may be lost, but
// no fit of the noise is taken for a mode.
TEST(HarmonicInversion, LowQualityModesAboveTheNoise) {
    const double dt = 1.0, pi = std::numbers::pi;
    struct Truth {
        Complex amplitude;
        double frequency, q;
    };
    const std::vector<Truth> truth = {{{1.0, 0.0}, 0.15, 20},
                                      {std::polar(0.5, 1.0), 0.17, 30},
                                      {{0.0, 1.0}, 0.19, 40},
                                      {{0.3, 0.0}, 0.21, 1000},
                                      {{-1.0, 0.0}, 0.22, 5000}};
    std::vector<Mode> modes;
    for (const Truth& t : truth) modes.push_back({t.amplitude, t.frequency, pi * t.frequency / t.q});
    for (double noise : {0.0, 1e-6, 1e-4, 1e-3, 1e-2})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const std::vector<Complex> c = series(2000, dt, modes, noise, seed);
            auto r = harmonic_inversion(c, dt, 0.12, 0.24);
            ASSERT_TRUE(r);
            const auto kept = fdtd::harmonic::genuine(c, dt, 0.12, 0.24, *r, fdtd::harmonic::max_error);
            const std::string at = text::fmt("noise {}, seed {}", noise, seed);
            // Each kept resonance is one of the modes, to within a tenth of its width.
            std::vector<int> seen(truth.size(), 0);
            for (const Resonance& x : kept) {
                std::size_t k = 0;
                while (k < truth.size() &&
                       !(std::abs(x.frequency - truth[k].frequency) < 0.1 * truth[k].frequency / truth[k].q))
                    ++k;
                ASSERT_LT(k, truth.size()) << at << ": " << x.frequency;
                ++seen[k];
                if (noise > 1e-3) continue;
                EXPECT_NEAR(x.frequency, truth[k].frequency, 0.02 * truth[k].frequency / truth[k].q) << at;
                EXPECT_NEAR(pi * x.frequency / x.decay / truth[k].q, 1, 0.05) << at << ": " << x.frequency;
                // A broad mode's amplitude is only rough once noise follows it
                // for most of the series; a clean one's, or a long-lived one's, is sharp.
                if (noise == 0 || truth[k].q >= 1000) {
                    EXPECT_LT(std::abs(x.amplitude - truth[k].amplitude), 0.05 * std::abs(truth[k].amplitude)) << at;
                } else {
                    EXPECT_NEAR(std::log(std::abs(x.amplitude) / std::abs(truth[k].amplitude)), 0, std::log(3.0)) << at;
                }
            }
            for (std::size_t k = 0; k < truth.size(); ++k) {
                EXPECT_LE(seen[k], 1) << at << ": " << truth[k].frequency;
                if (noise <= 1e-3 || truth[k].q >= 1000) {
                    EXPECT_EQ(seen[k], 1) << at << ": " << truth[k].frequency;
                }
            }
        }
}

// A window's basis of up to 16 points is solved as one piece, a larger one
// in pieces with margins; the noise level is the median over every bin of
// the window up to 128 of them, over 128 spread bins beyond. On either side
// of both (16 and 17 points; 127, 128 and 129 bins), the modes of a clean
// series come back exactly, and the modes of a noisy one, each once and
// nothing else.
TEST(HarmonicInversion, EitherSideOfOnePieceAndOfTheNoiseBins) {
    const double dt = 1.0;
    const std::vector<Mode> two = {{{1.0, 0.0}, 0.231, 0.002}, {{0.0, 0.6}, 0.262, 0.001}};
    // J = ⌈N·(high − low)/2⌉ points: 16 and 17.
    for (const std::size_t n : {320, 321}) {
        const std::vector<Complex> c = series(n, dt, two);
        auto r = harmonic_inversion(c, dt, 0.2, 0.3);
        ASSERT_TRUE(r);
        const auto kept = fdtd::harmonic::genuine(c, dt, 0.2, 0.3, *r, fdtd::harmonic::max_error);
        ASSERT_EQ(kept.size(), 2u) << n;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(kept[i].frequency, two[i].frequency, 1e-9) << n;
            EXPECT_NEAR(kept[i].decay, two[i].decay, 1e-9) << n;
            EXPECT_NEAR(std::abs(kept[i].amplitude - two[i].amplitude), 0, 1e-8) << n;
        }
    }
    // ⌊N·(high − low)⌋ + 1 bins: 127, 128 and 129.
    for (const double high : {0.3265, 0.3275, 0.3285}) {
        const std::vector<Complex> c = series(1000, dt, two, 1e-4, 5);
        auto r = harmonic_inversion(c, dt, 0.2, high);
        ASSERT_TRUE(r);
        const auto kept = fdtd::harmonic::genuine(c, dt, 0.2, high, *r, fdtd::harmonic::max_error);
        ASSERT_EQ(kept.size(), 2u) << high;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(kept[i].frequency, two[i].frequency, 1e-6) << high;
            EXPECT_NEAR(std::abs(kept[i].amplitude - two[i].amplitude), 0, 1e-3) << high;
        }
    }
}

// A wide window is solved in pieces on the pool's threads: the resonances,
// and those kept, are the same to the bit on one thread, two and all.
TEST(HarmonicInversion, SameOnAnyNumberOfThreads) {
    const double dt = 1.0;
    const std::vector<Complex> c = series(
        2000, dt, {{{1.0, 0.0}, 0.1512, 0.0012}, {{0.0, 0.7}, 0.2108, 0.0021}, {{0.5, -0.5}, 0.2655, 0.0008}}, 1e-4, 3);
    const auto bits = [](const std::vector<Resonance>& r) {
        std::vector<std::uint64_t> out;
        for (const Resonance& x : r)
            for (double v : {x.amplitude.real(), x.amplitude.imag(), x.frequency, x.decay, x.error})
                out.push_back(std::bit_cast<std::uint64_t>(v));
        return out;
    };
    std::vector<std::vector<std::uint64_t>> found, kept;
    for (const int threads : {1, 2, oneapi::tbb::info::default_concurrency()}) {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            auto r = harmonic_inversion(c, dt, 0.1, 0.3);
            ASSERT_TRUE(r);
            found.push_back(bits(*r));
            kept.push_back(bits(fdtd::harmonic::genuine(c, dt, 0.1, 0.3, *r, fdtd::harmonic::max_error)));
        });
    }
    ASSERT_EQ(found.size(), 3u);
    EXPECT_GT(found[0].size(), 5 * 100u);   // a basis of 200 points in 13 pieces
    EXPECT_EQ(kept[0].size(), 5 * 3u);
    for (std::size_t i = 1; i < found.size(); ++i) {
        EXPECT_EQ(found[i], found[0]) << i;
        EXPECT_EQ(kept[i], kept[0]) << i;
    }
}

// The noise the fit leaves is the series' own (complex white noise of σ per
// part: E|r|² = 2σ², within the median's scatter), and the spread it gives
// the decay of a mode that rings through the series, 20·η/(√N·T), bounds
// how far the decay found lies from the true one. A mode of Q 300 falls far
// beyond that spread over the series and is resolved; one of Q 3·10⁷ falls
// by a fifth of a spread: its decay, when it comes out positive at all, is
// not resolved (its Q a lower bound), whatever the seed.
TEST(HarmonicInversion, NoiseAndTheDecayItResolves) {
    const double dt = 1.0, pi = std::numbers::pi, sigma = 1e-3;
    const std::vector<Mode> modes = {{{1.0, 0.0}, 0.2, pi * 0.2 / 3e7}, {{0.0, 1.0}, 0.25, pi * 0.25 / 300}};
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        const std::vector<Complex> c = series(4000, dt, modes, sigma, seed);
        auto r = harmonic_inversion(c, dt, 0.15, 0.3);
        ASSERT_TRUE(r);
        const auto judged = fdtd::harmonic::judge(c, dt, 0.15, 0.3, *r, fdtd::harmonic::max_error);
        EXPECT_GT(judged.noise / (2 * sigma * sigma), 0.4) << seed;
        EXPECT_LT(judged.noise / (2 * sigma * sigma), 4) << seed;
        std::vector<std::size_t> near(2, 0);
        for (const Resonance& x : judged.modes) ++near[std::abs(x.frequency - 0.2) < 0.025 ? 0 : 1];
        EXPECT_GE(near[1], 1u) << seed;   // Q 300 is always found
        for (const Resonance& x : judged.modes) {
            const std::size_t k = std::abs(x.frequency - 0.2) < 0.025 ? 0 : 1;
            // Within the series' resolution 1/(N·dt) of the mode.
            ASSERT_LT(std::abs(x.frequency - modes[k].frequency), 2.5e-4) << seed;
            const double spread = fdtd::harmonic::decay_spread(judged.noise, x, c.size(), dt);
            const bool resolved = x.decay >= fdtd::harmonic::resolved_spreads * spread;
            EXPECT_EQ(resolved, k == 1) << seed << " " << x.frequency;
            if (k == 0 && near[0] == 1) {
                EXPECT_LT(std::abs(x.decay - modes[k].decay), spread) << seed;
            }
        }
    }
    // No amplitude, or no samples: no decay is resolved.
    EXPECT_EQ(fdtd::harmonic::decay_spread(1e-6, Resonance{}, 100, 1.0), inf);
    EXPECT_EQ(fdtd::harmonic::decay_spread(1e-6, Resonance{{1, 0}, 0.2, 0.01, 0}, 0, 1.0), inf);
}

// Three modes of Q 14.5 to 17 (dying out within a hundred samples) beside
// two long-lived ones, at about four samples a period of the band's top,
// as a run's probe gives them: over a long series the broad modes' fits
// stand against the noise that follows them, and their errors grow with
// the series' length, past what a mode may have. Whatever the length, each
// comes back once with its Q, from the series' first samples when not
// from the whole.
TEST(HarmonicInversion, BriefModesWhateverTheSeriesLength) {
    const double dt = 0.3, pi = std::numbers::pi, low = 1 / 1.8, high = 1 / 1.2;
    struct Truth {
        Complex amplitude;
        double frequency, q;
    };
    const std::vector<Truth> truth = {{{1, 0}, 0.62, 15.2}, {{0.3, 0}, 0.65, 2000}, {{0.5, 0}, 0.70, 17},
                                      {{0.3, 0}, 0.74, 1e5}, {{0.8, 0}, 0.78, 14.5}};
    std::vector<Mode> modes;
    for (const Truth& t : truth) modes.push_back({t.amplitude, t.frequency, pi * t.frequency / t.q});
    for (std::size_t n : {1000, 3000, 4000})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const std::vector<Complex> c = series(n, dt, modes, 1e-4, seed);
            auto found = fdtd::harmonic::modes_of(c, dt, low, high);
            ASSERT_TRUE(found);
            const std::string at = text::fmt("{} samples, seed {}", n, seed);
            ASSERT_EQ(found->modes.size(), truth.size()) << at;
            for (std::size_t k = 0; k < truth.size(); ++k) {
                const Resonance& x = found->modes[k];
                EXPECT_NEAR(x.frequency, truth[k].frequency, 0.03 * truth[k].frequency / truth[k].q) << at;
                EXPECT_NEAR(pi * x.frequency / x.decay / truth[k].q, 1, 0.05) << at << ": " << x.frequency;
            }
        }
}

// What is no mode, and what is one beside another. At four samples a
// period of the band's top, under noise of 1e-4:
// - a broad mode (Q 19.8) with a narrow one (Q 2100) 0.3 nm from it, within
//   its width: both are modes, each reported once with its own Q, whatever
//   the length;
// - a mode of Q 3, falling by e within a period, is not;
// - a mode at 1e-13 of the record's largest value is round-off when that
//   peak is given (and a mode like any other when not).
TEST(HarmonicInversion, NarrowModeInsideABroadOneTooBroadAndRoundOff) {
    const double dt = 0.3, pi = std::numbers::pi, low = 1 / 1.8, high = 1 / 1.2;
    const auto mode = [&](Complex a, double wavelength, double q) {
        return Mode{a, 1 / wavelength, pi / (wavelength * q)};
    };
    const auto q_of = [&](const Resonance& x) { return pi * x.frequency / x.decay; };
    for (std::size_t n : {1000, 4000})
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const std::string at = text::fmt("{} samples, seed {}", n, seed);
            const std::vector<Complex> c =
                series(n, dt, {mode({1, 0}, 1.6539, 19.8), mode({0.3, 0.1}, 1.6536, 2100)}, 1e-4, seed);
            auto found = fdtd::harmonic::modes_of(c, dt, low, high, 1.0);
            ASSERT_TRUE(found);
            // Each once, with its Q; beside them at most a faint fit of the
            // broad mode's start (a twentieth of its amplitude or less).
            std::size_t broad = 0, narrow = 0;
            for (const Resonance& x : found->modes) {
                if (std::abs(q_of(x) / 19.8 - 1) < 0.05 && std::abs(1 / x.frequency - 1.6539) < 0.03 * 1.6539 / 19.8) {
                    ++broad;
                } else if (std::abs(q_of(x) / 2100 - 1) < 0.05 && std::abs(1 / x.frequency - 1.6536) < 2e-5) {
                    ++narrow;
                } else {
                    EXPECT_LT(std::abs(x.amplitude), 0.05) << at << ": " << 1 / x.frequency;
                }
            }
            EXPECT_EQ(broad, 1u) << at;
            EXPECT_EQ(narrow, 1u) << at;
        }
    const std::vector<Complex> broad = series(2000, dt, {mode({1, 0}, 1.5, 3), mode({0.5, 0}, 1.6, 100)});
    auto b = fdtd::harmonic::modes_of(broad, dt, low, high);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->modes.size(), 1u);
    EXPECT_NEAR(q_of(b->modes[0]), 100, 0.01);
    // What a probe beside a straight guide holds after the pulse: nothing
    // but round-off, which a fit may take for a mode of Q 80.
    const std::vector<Complex> faint = series(2000, dt, {mode({1e-13, 0}, 1.6, 80)}, 1e-17);
    for (double peak : {0.0, 1.0}) {
        auto f = fdtd::harmonic::modes_of(faint, dt, low, high, peak);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->modes.size(), peak > 0 ? 0u : 1u) << peak;
    }
}

// The halves of a series judge its modes' decays against the truth. A
// mode alone, whose Q the series pins down, falls alike over the halves
// and the whole: not flagged (a decay that falls by e within a half is
// not judged so, NaN: its fall resolves it). One whose decay the noise
// blurs (Q 1e8 over 4000 samples), or two modes a short series cannot
// part (whose blend's Q is off both), are flagged. Whatever the verdict,
// an unflagged decay is the mode's to a few times `stable_share`, and a
// flagged one's figure is within a factor of 5 of how far it is off.
TEST(HarmonicInversion, HalvesOfTheSeriesJudgeItsDecays) {
    const double dt = 1.0, pi = std::numbers::pi, share = fdtd::harmonic::stable_share;
    struct Case {
        std::vector<Mode> modes;
        std::size_t samples;
        int flagged;  // 1 yes, 0 no, -1 either
    };
    const auto mode = [&](double f, double q, Complex a = {1, 0}) { return Mode{a, f, pi * f / q}; };
    const std::vector<Case> cases = {
        {{mode(0.2, 1e3)}, 4000, 0},
        {{mode(0.2, 1e5)}, 4000, 0},
        {{mode(0.2, 1e5)}, 600, -1},
        {{mode(0.2, 1e8)}, 4000, 1},
        {{mode(0.2, 1700), mode(0.20003, 1650, {0.8, 0.3})}, 600, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        for (std::uint32_t seed : {1u, 2u}) {
            const Case& k = cases[i];
            const std::string at = text::fmt("case {}, seed {}", i, seed);
            const std::vector<Complex> c = series(k.samples, dt, k.modes, 1e-4, seed);
            auto found = fdtd::harmonic::modes_of(c, dt, 0.15, 0.25);
            ASSERT_TRUE(found);
            ASSERT_EQ(found->modes.size(), 1u) << at;
            const Resonance& x = found->modes[0];
            auto apart = fdtd::harmonic::half_disagreement(c, dt, 0.15, 0.25, found->modes);
            ASSERT_TRUE(apart);
            const double blur = (*apart)[0] / x.decay;
            const bool flagged = blur > share;
            if (k.flagged >= 0) {
                EXPECT_EQ(flagged, k.flagged == 1) << at << ": " << blur;
            }
            double off = INFINITY;
            for (const Mode& m : k.modes) off = std::min(off, std::abs(x.decay / m.decay - 1));
            if (!flagged) {
                EXPECT_LT(off, 3 * share) << at;
            } else if (std::isfinite(blur)) {
                EXPECT_LT(blur, 5 * off) << at;
                EXPECT_GT(blur, off / 5) << at;
            }
        }
    // Q 20 falls by e within 32 samples: its fall resolves it.
    const std::vector<Complex> broad = series(1000, dt, {mode(0.2, 20)}, 1e-4);
    auto b = fdtd::harmonic::modes_of(broad, dt, 0.15, 0.25);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->modes.size(), 1u);
    auto apart = fdtd::harmonic::half_disagreement(broad, dt, 0.15, 0.25, b->modes);
    ASSERT_TRUE(apart);
    EXPECT_TRUE(std::isnan((*apart)[0]));
}

// A basis beyond its limit is refused with its size and what it would need,
// not with the window message.
TEST(HarmonicInversion, BasisTooLarge) {
    const std::vector<Complex> c(20000, Complex(1, 0));
    auto r = harmonic_inversion(c, 1.0, 0.05, 0.45);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "invalid fdtd: harmonic inversion's basis of 4000 points for 20000 samples over 0.05 to 0.45 c/µm needs "
              "about 2 MB, more than its 2048 points allow: narrow the window or decimate the series");
}

}  // namespace

