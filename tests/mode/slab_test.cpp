// Slab modes against the dispersion relation solved here independently, the
// published anchors of the common silicon slab, the profile's interface
// conditions, and the refusals of the slab's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "helpers.hpp"
#include "mode/slab.hpp"
#include "units/units.hpp"

namespace {

using mode::Polarization;
using mode::slab::Slab;
using mode_test::what_reason;

// The characteristic function (κ² − pb·pa)·sin(κd) − κ·(pb + pa)·cos(κd) of
// the three-layer guide, pb and pa the decay rates scaled by (core/clad)² for
// TM: zero exactly at the guided modes. Its roots are found by scanning and
// bisecting on the sign, with no use of the solver's phase function.
std::vector<double> roots(double nb, double nc, double na, double d, Polarization p, double lambda) {
    const double k0 = 2 * std::numbers::pi / lambda;
    const bool tm = p == Polarization::Tm;
    auto F = [&](double n) {
        const double k = k0 * std::sqrt(nc * nc - n * n);
        const double pb = k0 * std::sqrt(n * n - nb * nb) * (tm ? nc * nc / (nb * nb) : 1);
        const double pa = k0 * std::sqrt(n * n - na * na) * (tm ? nc * nc / (na * na) : 1);
        // Written with sine and cosine instead of a tangent, the function has no poles, so a sign
        // change marks a root and not a jump.
        return (k * k - pb * pa) * std::sin(k * d) - k * (pb + pa) * std::cos(k * d);
    };
    // A guided index lies above both claddings, where the fields decay outwards, and below the
    // core, where κ is real.
    const double lo = std::max(nb, na);
    std::vector<double> out;
    const int steps = 200000;
    // Scanning down from the core's index yields the roots in descending order, the order in which
    // the solver numbers its modes.
    for (int s = steps; s > 0; --s) {
        double a = lo + (nc - lo) * (s - 1) / steps, b = lo + (nc - lo) * s / steps;
        // At n = core κ is 0 and the function vanishes without there being a mode. Starting one
        // double lower keeps that false root out; the other end is likewise moved off the cutoff.
        // The upward move heads for 4.0, so the claddings must stay below 4.
        if (s == steps) b = std::nextafter(nc, 0.0);
        if (s == 1) a = std::nextafter(lo, 4.0);
        double fa = F(a), fb = F(b);
        // Two roots within one interval would cancel and be missed; the 200000 intervals must be
        // finer than the spacing of the modes.
        if ((fa > 0) == (fb > 0)) continue;
        // Halves until the ends are neighbouring doubles. The sign at a is kept equal to its first
        // one, so the root stays between a and b.
        for (int it = 0; it < 200 && std::nextafter(a, b) != b; ++it) {
            const double m = 0.5 * (a + b);
            if ((F(m) > 0) == (fa > 0)) a = m, fa = F(m);
            else b = m;
        }
        out.push_back(0.5 * (a + b));
    }
    return out;  // descending
}

struct Case {
    double below, core, above, d, lambda;
    Polarization p;
};

TEST(Slab, EffectiveIndicesSolveTheDispersionRelation) {
    const Case cases[] = {
        {1.44, 3.48, 1.44, 0.22, 1.55, Polarization::Te}, {1.44, 3.48, 1.44, 0.22, 1.55, Polarization::Tm},
        {1.44, 3.48, 1.44, 1.0, 1.55, Polarization::Te},  {1.44, 3.48, 1.44, 1.0, 1.55, Polarization::Tm},
        {1.0, 3.48, 1.44, 0.6, 1.31, Polarization::Te},   {1.0, 3.48, 1.44, 0.6, 1.31, Polarization::Tm},
        {1.45, 1.5, 1.0, 8.0, 0.8, Polarization::Te},     {1.45, 1.5, 1.0, 8.0, 0.8, Polarization::Tm},
    };
    for (const Case& c : cases) {
        auto slab = Slab::make(c.below, c.core, c.above, c.d);
        ASSERT_TRUE(slab.has_value());
        const auto modes = slab->modes(c.p, c.lambda);
        const auto want = roots(c.below, c.core, c.above, c.d, c.p, c.lambda);
        // Stops on a mismatch, because the loop below indexes want by the solver's mode number.
        ASSERT_EQ(modes.size(), want.size()) << c.d << " " << mode::debug(c.p);
        ASSERT_FALSE(modes.empty());
        for (std::size_t m = 0; m < modes.size(); ++m) {
            EXPECT_EQ(modes[m].order, m);
            EXPECT_NEAR(modes[m].effective_index, want[m], 1e-12 * c.core) << m;
            if (m > 0) { EXPECT_LT(modes[m].effective_index, modes[m - 1].effective_index); }
            EXPECT_EQ(modes[m].polarization, c.p);
            const double k0 = 2 * std::numbers::pi / c.lambda, n = modes[m].effective_index;
            // The stored wave numbers must agree with the stored index to a few units in the last
            // place. The decay rates are the plain ones for both polarizations, without the TM
            // scaling used in roots.
            EXPECT_DOUBLE_EQ(modes[m].kappa, k0 * std::sqrt(c.core * c.core - n * n));
            EXPECT_DOUBLE_EQ(modes[m].gamma_below, k0 * std::sqrt(n * n - c.below * c.below));
            EXPECT_DOUBLE_EQ(modes[m].gamma_above, k0 * std::sqrt(n * n - c.above * c.above));
        }
    }
}

TEST(Slab, SiliconSlabAnchors) {
    const Slab s = *Slab::make(1.44, 3.48, 1.44, 0.22);
    const auto te = s.modes(Polarization::Te, 1.55), tm = s.modes(Polarization::Tm, 1.55);
    ASSERT_EQ(te.size(), 1u);
    ASSERT_EQ(tm.size(), 1u);
    EXPECT_NEAR(te[0].effective_index, 2.85136, 1e-5);
    EXPECT_NEAR(tm[0].effective_index, 2.05273, 1e-5);
    EXPECT_LT(tm[0].effective_index, te[0].effective_index);
    // With equal claddings the fundamental mode is even about the middle of the core; x = −0.3
    // pairs with 0.52 and so compares the two cladding tails.
    for (double x : {-0.3, 0.0, 0.05, 0.1})
        EXPECT_NEAR(te[0].profile(x), te[0].profile(0.22 - x), 1e-12) << x;
    // The profile is scaled to 1 at the lower interface, not at its peak.
    EXPECT_EQ(te[0].profile(0), 1.0);

    const auto thick = Slab::make(1.44, 3.48, 1.44, 1.0)->modes(Polarization::Te, 1.55);
    const double want[] = {3.41492, 3.21361, 2.85492, 2.29080, 1.47679};
    // The phase k0·d·√(3.48² − 1.44²) is about 4.09π at a thickness of 1, and equal claddings give
    // one mode more than the whole multiples of π: 5.
    ASSERT_EQ(thick.size(), 5u);
    for (std::size_t m = 0; m < 5; ++m) EXPECT_NEAR(thick[m].effective_index, want[m], 1e-5);

    // Unequal claddings: a cutoff for the fundamental mode.
    const auto thin = Slab::make(1.0, 3.48, 1.44, 0.05)->modes(Polarization::Te, 1.55);
    ASSERT_EQ(thin.size(), 1u);
    EXPECT_NEAR(thin[0].effective_index, 1.61629, 1e-5);
    // The TE cutoff is where k0·d·√(3.48² − 1.44²) equals atan(√((1.44² − 1) / (3.48² − 1.44²))) ≈
    // 0.316, which is d ≈ 0.0246. The thicknesses 0.05 and 0.02 lie on either side of it.
    EXPECT_TRUE(Slab::make(1.0, 3.48, 1.44, 0.02)->modes(Polarization::Te, 1.55).empty());
    // Equal claddings: always a fundamental mode.
    EXPECT_EQ(Slab::make(1.44, 3.48, 1.44, 0.001)->modes(Polarization::Tm, 1.55).size(), 1u);
}

TEST(Slab, ModesAddOneAtEachMultipleOfPi) {
    // Equal claddings: mode m appears when d·k0·√(core² − clad²) passes m·π.
    const double k0 = 2 * std::numbers::pi / 1.55, na = k0 * std::sqrt(3.48 * 3.48 - 1.44 * 1.44);
    // The first multiple is at d ≈ 0.2446. A tenth of a percent to either side brackets each
    // threshold, so a count that is off by one shows up.
    for (int m = 1; m <= 4; ++m) {
        const double d = m * std::numbers::pi / na;
        EXPECT_EQ(Slab::make(1.44, 3.48, 1.44, d * 0.999)->modes(Polarization::Te, 1.55).size(), static_cast<std::size_t>(m));
        EXPECT_EQ(Slab::make(1.44, 3.48, 1.44, d * 1.001)->modes(Polarization::Te, 1.55).size(), static_cast<std::size_t>(m + 1));
    }
}

TEST(Slab, ModeCountIsKnownBeforeAnyRootIsSought) {
    struct Case {
        double below, core, above, d, lambda;
    } cases[] = {
        {1.44, 3.48, 1.44, 0.22, 1.55}, {1.44, 3.48, 1.44, 1.0, 1.55}, {1.0, 3.48, 1.44, 0.05, 1.55},
        {1.0, 3.48, 1.44, 0.02, 1.55},  {1.44, 3.48, 1.44, 40, 1.55},  {1.0, 1.5, 1.44, 300, 0.63},
        {1.44, 1.44 * (1 + 0x1p-53) + 0x1p-52, 1.44, 1, 1.55},
    };
    for (const Case& c : cases)
        for (Polarization p : {Polarization::Te, Polarization::Tm}) {
            const Slab s = *Slab::make(c.below, c.core, c.above, c.d);
            // The last case puts the core a single double above the claddings: 1 + 2^-53 rounds to
            // 1, and 2^-52 is the spacing of doubles near 1.44. The count and the search must
            // agree even with almost no guidance.
            EXPECT_EQ(s.mode_count(p, c.lambda), s.modes(p, c.lambda).size()) << c.d << " " << c.core;
        }
    // Far above cutoff the count is k0·d·√(core² − clad²)/π to within one,
    // without a single mode being solved; an infinite phase saturates.
    const double k0 = 2 * std::numbers::pi / 1.55, na = k0 * std::sqrt(3.48 * 3.48 - 1.44 * 1.44);
    EXPECT_NEAR(static_cast<double>(Slab::make(1.44, 3.48, 1.44, 1e9)->mode_count(Polarization::Te, 1.55)),
                1e9 * na / std::numbers::pi, 1.0);
    // Both phases exceed what 64 bits can hold. Converting such a double to an integer is
    // undefined in C++, so the count has to be clamped first.
    EXPECT_EQ(Slab::make(1.44, 1e300, 1.44, 1)->mode_count(Polarization::Te, 1.55), UINT64_MAX);
    EXPECT_EQ(Slab::make(1.44, 3.48, 1.44, 1e300)->mode_count(Polarization::Te, 1e-300), UINT64_MAX);
}

// The fundamental mode alone is the first of all the modes, bit for bit (or
// none when there are none), and it costs one root however many modes the
// core guides: a core a kilometre thick has some 10^9, yet its fundamental
// comes at once, its index just below the core's.
TEST(Slab, TheFundamentalAloneIsTheFirstMode) {
    const Case cases[] = {
        {1.44, 3.48, 1.44, 0.22, 1.55, Polarization::Te}, {1.44, 3.48, 1.44, 0.22, 1.55, Polarization::Tm},
        {1.0, 3.48, 1.44, 0.02, 1.55, Polarization::Te},  {1.0, 3.48, 1.44, 0.02, 1.55, Polarization::Tm},
        {1.44, 3.48, 1.44, 40, 1.55, Polarization::Tm},   {1.0, 1.5, 1.44, 300, 0.63, Polarization::Te},
        {1.44, 1.44 * (1 + 0x1p-53) + 0x1p-52, 1.44, 1, 1.55, Polarization::Te},
    };
    std::size_t none = 0;
    for (const Case& c : cases) {
        const Slab s = *Slab::make(c.below, c.core, c.above, c.d);
        const auto all = s.modes(c.p, c.lambda);
        const auto first = s.fundamental(c.p, c.lambda);
        // Must hold before first is read; a slab below cutoff gives an empty list and an empty
        // optional alike.
        ASSERT_EQ(first.has_value(), !all.empty()) << c.d;
        if (!first) {
            ++none;
            continue;
        }
        EXPECT_EQ(first->order, 0u);
        EXPECT_EQ(first->effective_index, all.front().effective_index) << c.d;
        EXPECT_EQ(first->kappa, all.front().kappa) << c.d;
        EXPECT_EQ(first->gamma_below, all.front().gamma_below) << c.d;
        EXPECT_EQ(first->gamma_above, all.front().gamma_above) << c.d;
    }
    // Makes sure the empty branch was really taken.
    EXPECT_GE(none, 1u);  // the thin asymmetric slab guides nothing
    const Slab thick = *Slab::make(1.44, 3.48, 1.44, 1e9);
    // The thickness is in micrometres, so 1e9 is the kilometre. About 4.09 × 10^9 modes exist
    // here, which is why modes() isn't called on this slab.
    ASSERT_GT(thick.mode_count(Polarization::Te, 1.55), std::uint64_t{1} << 30);
    const auto first = thick.fundamental(Polarization::Te, 1.55);
    ASSERT_TRUE(first);
    // The true relative gap is about (π / (k0·d·3.48))² / 2 ≈ 2.5e-20, far below the resolution of
    // a double. The strict comparison therefore requires that the index isn't rounded up to the
    // core's own.
    EXPECT_LT(first->effective_index, 3.48);
    EXPECT_GT(first->effective_index, 3.48 * (1 - 1e-12));
}

// The root search asks the stop before every `roots_per_question` roots:
// unstopped it gives the plain search's modes bit for bit, and a stop
// answered at the k-th question ends it there with nothing.
TEST(Slab, TheRootSearchAsksTheStopByRootsSought) {
    const Slab s = *Slab::make(1.44, 3.48, 1.44, 200.0);
    const auto plain = s.modes(Polarization::Tm, 1.55);
    // Rounded up, because a last, incomplete batch of roots is preceded by a question too. The
    // slab guides about 818 modes.
    const std::size_t questions = (plain.size() + mode::slab::roots_per_question - 1) / mode::slab::roots_per_question;
    ASSERT_GE(questions, 3u);
    std::size_t asked = 0;
    // The comma expression counts the question and then answers no.
    const auto whole = s.modes_until(Polarization::Tm, 1.55, [&] { return ++asked, false; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(asked, questions);
    ASSERT_EQ(whole->size(), plain.size());
    for (std::size_t m = 0; m < plain.size(); ++m) {
        EXPECT_EQ((*whole)[m].order, m);
        EXPECT_EQ((*whole)[m].effective_index, plain[m].effective_index) << m;
        EXPECT_EQ((*whole)[m].kappa, plain[m].kappa) << m;
    }
    // The two extremes: a stop before any root is sought, and one at the last question, when the
    // modes already found must be dropped as well.
    for (const std::size_t k : {std::size_t{1}, questions}) {
        std::size_t n = 0;
        EXPECT_FALSE(s.modes_until(Polarization::Tm, 1.55, [&] { return ++n >= k; })) << k;
        // The search may not ask again after a yes.
        EXPECT_EQ(n, k);
    }
}

TEST(Slab, ProfileIsContinuousWithItsInterfaceConditions) {
    for (Polarization p : {Polarization::Te, Polarization::Tm}) {
        const Slab s = *Slab::make(1.0, 3.48, 1.44, 0.9);
        for (const auto& m : s.modes(p, 1.55)) {
            const double d = s.thickness, h = 1e-7;
            for (double x0 : {0.0, d}) {
                // The two points lie 2e-12 apart, so a continuous profile differs only by its
                // slope times that, well within 1e-9.
                EXPECT_NEAR(m.profile(x0 - 1e-12), m.profile(x0 + 1e-12), 1e-9);
                const double clad = x0 == 0 ? s.below : s.above;
                // At an interface TE keeps the slope itself continuous and TM the slope divided by
                // the squared index, hence the weights 1 and 1/n².
                const double wout = p == Polarization::Te ? 1 : 1 / (clad * clad);
                const double win = p == Polarization::Te ? 1 : 1 / (s.core * s.core);
                // One-sided differences keep each slope within its own medium; a central one would
                // straddle the interface and average the two sides, hiding a TM jump.
                const double slope_out = x0 == 0 ? (m.profile(x0) - m.profile(x0 - h)) / h : (m.profile(x0 + h) - m.profile(x0)) / h;
                const double slope_in = x0 == 0 ? (m.profile(x0 + h) - m.profile(x0)) / h : (m.profile(x0) - m.profile(x0 - h)) / h;
                EXPECT_NEAR(wout * slope_out, win * slope_in, 1e-4 * (1 + std::fabs(win * slope_in))) << x0;
            }
        }
    }
}

TEST(Slab, Refusals) {
    struct Bad {
        double b, c, a, d;
        std::string message;
    } bad[] = {
        {0.9, 3.48, 1.44, 0.2, "slab|indices must be finite and at least 1, got 0.9, 3.48, 1.44"},
        {1.44, NAN, 1.44, 0.2, "slab|indices must be finite and at least 1, got 1.44, NaN, 1.44"},
        {1.44, 3.48, INFINITY, 0.2, "slab|indices must be finite and at least 1, got 1.44, 3.48, inf"},
        {3.48, 3.48, 1.44, 0.2, "slab|the core (3.48) must have the highest index, not 3.48 and 1.44"},
        {1.44, 2, 2.5, 0.2, "slab|the core (2) must have the highest index, not 1.44 and 2.5"},
        {1.44, 3.48, 1.44, 0, "slab|the thickness must be positive, got 0 um"},
        {1.44, 3.48, 1.44, -1, "slab|the thickness must be positive, got -1 um"},
        {1.44, 3.48, 1.44, NAN, "slab|the thickness must be positive, got NaN um"},
    };
    for (const Bad& b : bad) {
        auto s = Slab::make(b.b, b.c, b.a, b.d);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(what_reason(s.error()), b.message);
    }
}

TEST(Slab, PolarizationDebugText) {
    // The plain overload is compared as a C string, while the optional one wraps the name in
    // Some(...) or gives None.
    EXPECT_STREQ(mode::debug(Polarization::Te), "Te");
    EXPECT_EQ(mode::debug(std::optional<Polarization>()), "None");
    EXPECT_EQ(mode::debug(std::optional<Polarization>(Polarization::Tm)), "Some(Tm)");
}

}  // namespace
