/*
 * Checks the closed-form photonic components and the arithmetic under them. The first tests cover
 * dual numbers, which carry a value and one derivative, and the kernel that computes e^x·(cos y,
 * sin y) for blocks. The component tests then build waveguides, couplers, splitters and rings from
 * a guide's dispersion and compare their S-matrices with formulas worked out by hand. Two sweeps
 * run over lists of components: one compares blocks of wavelengths with single evaluations, the
 * other compares derivatives with central differences. The tests share no mutable state, so their
 * order does not matter.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "circuit/components/coupler.hpp"
#include "circuit/components/sincos.hpp"
#include "support.hpp"

namespace {

using namespace circuit_test;
using circuit::Complex;
constexpr double pi = std::numbers::pi;

TEST(Dual, SeededAndArithmetic) {
    const double v[] = {0.3, 5.0};
    // The second argument picks the parameter to differentiate by: its entry gets derivative 1 and
    // the other gets 0. With nullopt no entry is seeded, so the same code path yields plain
    // values.
    auto d = dual::Dual::seeded(v, 1);
    EXPECT_EQ(d[0].value, Complex(0.3, 0));
    EXPECT_EQ(d[0].derivative, Complex(0, 0));
    EXPECT_EQ(d[1].derivative, Complex(1, 0));
    auto none = dual::Dual::seeded(v, std::nullopt);
    EXPECT_EQ(none[1].derivative, Complex(0, 0));
    // d/dx [sin(x)·x / cos(x)] at x = 0.7 against the closed form.
    const dual::Dual x(Complex(0.7, 0), Complex(1, 0));
    // The expression runs the product and quotient rules together with both trigonometric
    // derivatives. It equals x·tan(x), whose derivative tan(x) + x/cos²(x) is the value expected
    // below.
    const auto f = dual::sin(x) * x / dual::cos(x);
    const double c = std::cos(0.7), s = std::sin(0.7);
    EXPECT_NEAR(f.derivative.real(), s / c + 0.7 / (c * c), 1e-14);
    // A real argument has to stay exactly real and agree with std::exp to the last bit, hence
    // EXPECT_EQ instead of a tolerance.
    const auto e = dual::exp(dual::Dual(Complex(0.5, 0), Complex(1, 0)));
    EXPECT_EQ(e.value.imag(), 0.0);
    EXPECT_EQ(e.value.real(), std::exp(0.5));
    // The slope 1/(2·sqrt(x)) has no finite value at 0, yet the value itself must still come out
    // as exactly 0. Power couplings of 0 and 1 meet this same edge in the coupler and ring tests.
    const auto r = dual::sqrt(dual::Dual(Complex(0, 0), Complex(1, 0)));
    EXPECT_EQ(r.value, Complex(0, 0));
    EXPECT_FALSE(std::isfinite(r.derivative.real()));
}

TEST(Kernel, ExpIAgreesWithTheStandardFunctionsAndAloneWithABlock) {
    // Arguments over the whole reduced range and beyond it (std there),
    // near multiples of π/2, signed zeros, a non-finite value.
    std::vector<double> y = {0.0, -0.0, pi / 4, pi / 2, pi, -3 * pi / 2, 1e6, -1e6, 1.5e6, 1e300,
                             std::numeric_limits<double>::infinity()};
    // Magnitudes climb evenly on a log scale from 1e-3 to just under 1e6, with odd k negative, so
    // both signs are covered at each scale.
    for (int k = 0; k < 4000; ++k) y.push_back((k % 2 ? -1 : 1) * std::pow(10.0, -3 + 9.0 * k / 4000));
    const std::vector<double> x(y.size(), -0.25);
    std::vector<double> re(y.size()), im(y.size());
    kernel::exp_i(x.data(), y.data(), re.data(), im.data(), y.size());
    const double m = std::exp(-0.25);
    for (std::size_t i = 0; i < y.size(); ++i) {
        double r1 = 0, i1 = 0;
        kernel::exp_i(&x[i], &y[i], &r1, &i1, 1);
        // NaN compares unequal to itself, so the isnan branch lets the infinite argument through
        // here; its result is checked after the loop.
        EXPECT_TRUE((r1 == re[i] && i1 == im[i]) || std::isnan(re[i])) << y[i];
        if (!std::isfinite(y[i])) continue;
        // The results are at most e^-0.25, about 0.78. Doubles between 0.5 and 1 lie about 1.1e-16
        // apart, so this bound allows roughly two steps of error at the largest results.
        EXPECT_NEAR(re[i], m * std::cos(y[i]), 2.3e-16) << y[i];
        EXPECT_NEAR(im[i], m * std::sin(y[i]), 2.3e-16) << y[i];
    }
    // Index 10 is the infinity at the end of the initial list of y. Inserting or reordering
    // entries there moves it, and this index has to follow.
    EXPECT_TRUE(std::isnan(re[10]) && std::isnan(im[10]));  // sin and cos of infinity
    // Every argument in range: the block's common path, bit for bit as each
    // value alone (zeros of either sign give e^x and +0).
    std::vector<double> in_range;
    // Drops 1.5e6, 1e300 and infinity but keeps both ±1e6, since the bound is inclusive. The two
    // zeros stay at indices 0 and 1, which the check on im2[1] relies on.
    for (const double v : y)
        if (std::fabs(v) <= 1e6) in_range.push_back(v);
    std::vector<double> re2(in_range.size()), im2(in_range.size());
    // x is longer than in_range, but all its entries are -0.25, so the removed arguments cannot
    // misalign the pairs.
    kernel::exp_i(x.data(), in_range.data(), re2.data(), im2.data(), in_range.size());
    for (std::size_t i = 0; i < in_range.size(); ++i) {
        double r1 = 0, i1 = 0;
        kernel::exp_i(&x[i], &in_range[i], &r1, &i1, 1);
        // Comparing the bit patterns tells +0 from -0, which == would treat as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r1), std::bit_cast<std::uint64_t>(re2[i])) << in_range[i];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(i1), std::bit_cast<std::uint64_t>(im2[i])) << in_range[i];
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(im2[1]), 0u);  // -0 gives +0
    EXPECT_EQ(dual::cexp(Complex(-0.25, 0.0)), Complex(m, 0.0));  // a real argument: a real result
}

TEST(ClosedForm, LanesHoldTheValuesOfOneWavelength) {
    // Every component's block of wavelengths against one wavelength at a
    // time, bit for bit; values a component refuses fail every lane. Guides
    // follow one another differing in one setting of the dispersion each, so
    // none may reuse the previous guide's propagation constants.
    auto dc = ok(coupler::DirectionalCoupler::make({guide(2.45, 4.2), guide(2.35, 4.3)}));
    const auto guide_wg = [](const waveguide::Dispersion& g) { return share(waveguide::Waveguide::make(g)); };
    // Shares its indices, loss and dispersion with the second 900 guide in the list, so only the
    // reference wavelength tells those two apart.
    waveguide::Dispersion other_reference = guide(2.4, 4.3, 0, 900);
    other_reference.wavelength = wl(1.31);
    const std::vector<std::pair<ComponentPtr, std::vector<double>>> cases = {
        {wg(), {123.4, 0}}, {wg(3), {5e4, 3}}, {wg(), {0, 0}},
        {guide_wg(guide(2.4, 4.2, 0, 900)), {123.4, 0}}, {guide_wg(guide(2.4, 4.3, 0, 900)), {123.4, 0}},
        {guide_wg(guide(2.5, 4.3, 0, 900)), {123.4, 0}}, {guide_wg(other_reference), {123.4, 0}},
        {share(waveguide::Bend::make(guide(2.4, 4.2, 2), 5).value()), {75}},
        {share(waveguide::PhaseShifter::make()), {1.3}},
        {cp(), {0.2}}, {share(std::move(dc)), {17}}, {share(splitter::YBranch::make()), {0.5}},
        {share(ring::AllPassRing::make(guide()).value()), {30, 0.1}},
        {share(ring::AddDropRing::make(guide()).value()), {30, 0.1, 0.2}}, {wg(), {-1, 0}},
        // Guides whose index turns negative from 1.585 µm on: those lanes fail.
        {guide_wg(guide(0.05, 4.2)), {123.4, 0}}, {share(waveguide::Bend::make(guide(0.05, 4.2), 5).value()), {75}},
        {share(ring::AllPassRing::make(guide(0.05, 4.2)).value()), {30, 0.1}},
        {share(coupler::DirectionalCoupler::make({guide(0.06, 4.2), guide(0.04, 4.2)}).value()), {17}},
    };
    std::vector<units::Wavelength> ws;
    // Seven lanes from 1.5 to 1.602 µm. For guide(0.05, 4.2) the index is 0.05 - 4.15·(λ -
    // 1.55)/1.55: about 0.002 in lane 4 (1.568 µm) and -0.044 in lane 5 (1.585 µm). Lanes 5 and 6
    // are therefore the failing ones, bits 0x60 of the mask.
    for (int k = 0; k < 7; ++k) ws.push_back(wl(1.5 + 0.017 * k));
    // One more than the number of wavelengths, so code that confuses the stride with the lane
    // count reads or writes the wrong slots. Matrix entry v at wavelength w sits at v·stride + w.
    constexpr std::size_t stride = 8;
    for (const auto& [c, values] : cases) {
        SCOPED_TRACE(c->kind());
        const std::size_t n2 = c->ports().size() * c->ports().size();
        // The filler 7 exposes entries that are left unwritten, because both the structural zeros
        // and the failed lanes must read 0.
        std::vector<double> re(n2 * stride, 7.0), im(n2 * stride, 7.0);
        const std::uint32_t failed = c->s_matrix_lanes(values, ws, stride, re.data(), im.data());
        // The listed indices are matrix entries, not ports. They must hold zeros in failed lanes
        // as well as in good ones.
        for (const std::uint32_t v : c->zero_in_every_lane())
            for (std::size_t w = 0; w < ws.size(); ++w)
                EXPECT_TRUE(re[v * stride + w] == 0.0 && im[v * stride + w] == 0.0);
        std::vector<Complex> one(n2);
        for (std::size_t w = 0; w < ws.size(); ++w) {
            const bool alone = static_cast<bool>(c->s_matrix_into(values, ws[w], one));
            // Bit w of the mask belongs to ws[w], so a refusal at one wavelength must leave the
            // other lanes usable.
            EXPECT_EQ(alone, !(failed & (1u << w)));
            for (std::size_t v = 0; v < n2; ++v)
                EXPECT_EQ(Complex(re[v * stride + w], im[v * stride + w]), alone ? one[v] : Complex(0, 0));
        }
    }
}

// The parameters are the length in µm and the loss in dB/cm. At length 0 the matrix must be
// exactly the lossless, phase-free connection, equal in both directions.
TEST(Waveguide, LengthPhaseAndLoss) {
    const auto w = waveguide::Waveguide::make(guide());
    auto s0 = ok(w.s_matrix(std::vector<double>{0, 0}, wl(1.55)));
    EXPECT_EQ(s0(1, 0), Complex(1, 0));
    EXPECT_EQ(s0(0, 1), Complex(1, 0));
    EXPECT_EQ(s0(0, 0), Complex(0, 0));
    auto s = ok(w.s_matrix(std::vector<double>{10, 0}, wl(1.55)));
    const double phase = 2 * pi * 2.4 * 10 / 1.55;
    // Propagation is e^(+iφ). Here φ is about 15.48 turns, so the expected phase is multiplied
    // away first; comparing arg directly would fail on the 2π wrap.
    EXPECT_NEAR(std::arg(s(1, 0) * std::exp(Complex(0, -phase))), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(s(1, 0)), 1.0, 1e-15);
    // 1000 µm is 0.1 cm, so 10 dB/cm costs 1 dB. The amplitude takes 20 in the divisor because
    // decibels count power: 10^(-1/20) is about 0.891.
    auto lossy = ok(w.s_matrix(std::vector<double>{1000, 10}, wl(1.55)));
    EXPECT_NEAR(std::abs(lossy(1, 0)), std::pow(10.0, -1.0 / 20), 1e-12);
    // Defaults: the guide's loss when positive, else 0.
    EXPECT_EQ(waveguide::Waveguide::make(guide(2.4, 4.2, -1)).defaults()[1], 0.0);
    EXPECT_EQ(waveguide::Waveguide::make(guide(2.4, 4.2, std::nan(""))).defaults()[1], 0.0);
    EXPECT_EQ(waveguide::Waveguide::make(guide(2.4, 4.2, 3)).defaults()[1], 3.0);
    // Second-order index: n(λ₀ + d) with D ≠ 0.
    const auto g = guide(2.4, 4.2, 0, 100);
    const double d = 0.01;
    // The linear slope is (n - n_g)/λ₀, here -1.8/1.55 per µm. The curvature is -c·D/λ₀, and the
    // factor 1e12 brings D in ps/(nm·km) to units of 1/µm². For d = 0.01 the two terms are about
    // -0.0116 and -9.7e-7.
    EXPECT_NEAR(g.index_at(1.55 + d),
                2.4 + d * (2.4 - 4.2) / 1.55 - 0.5 * (299792458.0 * 100 / (1.55e12)) * d * d, 1e-15);
}

TEST(Waveguide, BendPhaseShifterAndModes) {
    // NaN fails every ordered comparison and infinity passes a plain test for being positive, so
    // each needs its own case beside 0 and the negative radius.
    for (double r : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        auto b = waveguide::Bend::make(guide(), r);
        ASSERT_FALSE(b.has_value());
    }
    EXPECT_EQ(message(waveguide::Bend::make(guide(), 0).error()), "bend: the radius must be positive, got 0 um");
    const auto b = ok(waveguide::Bend::make(guide(2.4, 4.2, 2), 10));
    EXPECT_EQ(ok(b.s_matrix(std::vector<double>{0}, wl(1.5)))(1, 0), Complex(1, 0));
    const auto w = waveguide::Waveguide::make(guide(2.4, 4.2, 2));
    // A 90° arc of radius 10 µm is 10·π/2 = 5π µm long. The bend takes its 2 dB/cm from the guide,
    // whereas the straight waveguide takes it as its second parameter, so both must give the same
    // transmission.
    const Complex sb = ok(b.s_matrix(std::vector<double>{90}, wl(1.5)))(1, 0);
    const Complex sw = ok(w.s_matrix(std::vector<double>{5 * pi, 2}, wl(1.5)))(1, 0);
    EXPECT_NEAR(std::abs(sb - sw), 0.0, 1e-12);

    const auto ps = waveguide::PhaseShifter::make();
    // The limit is inclusive: exactly 2π is accepted, while 6.3 lies just above 6.2832 and is
    // refused.
    EXPECT_TRUE(ps.s_matrix(std::vector<double>{2 * pi}, wl(1.5)).has_value());
    EXPECT_EQ(message(ps.s_matrix(std::vector<double>{6.3}, wl(1.5)).error()),
              "component: a phase shifter's phase must be from -6.283185307179586 to 6.283185307179586 rad, got 6.3");
    const auto d = ok(ps.derivatives(std::vector<double>{0.4}, wl(1.5)));
    ASSERT_TRUE(d.has_value());
    // The transmission is e^(iφ), so its derivative is i·e^(iφ).
    EXPECT_NEAR(std::abs((*d)[0](1, 0) - Complex(0, 1) * std::exp(Complex(0, 0.4))), 0.0, 1e-15);

    // Ports describe a mode only when the guide has a polarization. The mode then takes its
    // indices from the guide, with order 0.
    EXPECT_FALSE(w.ports()[0].mode.has_value());
    auto te = guide();
    te.polarization = mode::Polarization::Te;
    const auto wte = waveguide::Waveguide::make(te);
    ASSERT_TRUE(wte.ports()[1].mode.has_value());
    EXPECT_EQ(wte.ports()[1].mode->effective_index, 2.4);
    EXPECT_EQ(wte.ports()[1].mode->group_index, 4.2);
    EXPECT_EQ(wte.ports()[1].mode->order, 0u);
}

// The parameter is the power fraction k that crosses over. Port 3 receives sqrt(1 - k) and port 2
// receives i·sqrt(k), and that quarter-turn between them keeps the lossless matrix unitary.
TEST(Coupler, SplitsAndDerivatives) {
    const auto c = coupler::Coupler::make();
    const auto s = ok(c.s_matrix(std::vector<double>{0.5}, wl(1.55)));
    EXPECT_NEAR(std::abs(s(3, 0)), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(std::arg(s(2, 0) / s(3, 0)), pi / 2, 1e-15);
    EXPECT_EQ(ok(c.s_matrix(std::vector<double>{0}, wl(1.55)))(3, 0), Complex(1, 0));
    EXPECT_EQ(ok(c.s_matrix(std::vector<double>{1}, wl(1.55)))(2, 0), Complex(0, 1));
    // At k = 0 the slope of sqrt(k) is infinite, and at k = 1 that of sqrt(1 - k). The call still
    // succeeds but returns an empty optional, so callers must check for it before reading
    // derivatives.
    EXPECT_FALSE(ok(c.derivatives(std::vector<double>{0}, wl(1.55))).has_value());
    EXPECT_FALSE(ok(c.derivatives(std::vector<double>{1}, wl(1.55))).has_value());
    const auto d = ok(c.derivatives(std::vector<double>{0.3}, wl(1.55)));
    ASSERT_TRUE(d.has_value());
    EXPECT_NEAR(std::abs((*d)[0](3, 0) - Complex(-1 / (2 * std::sqrt(0.7)), 0)), 0, 1e-15);
    EXPECT_NEAR(std::abs((*d)[0](2, 0) - Complex(0, 1 / (2 * std::sqrt(0.3)))), 0, 1e-15);
    const auto lossy = ok(coupler::Coupler::with_excess_loss(coupler::Coupler::make(), 3));
    for (double k : {0.0, 0.2, 0.9}) {
        const auto m = ok(lossy.s_matrix(std::vector<double>{k}, wl(1.55)));
        // Excess loss scales the total output power and leaves the split alone: 3 dB gives
        // 10^-0.3, about 0.501, for each k. std::norm is the squared magnitude, hence a power.
        EXPECT_NEAR(std::norm(m(3, 0)) + std::norm(m(2, 0)), std::pow(10.0, -0.3), 1e-15);
    }
    EXPECT_EQ(message(coupler::Coupler::with_excess_loss(coupler::Coupler::make(), -0.5).error()),
              "coupler: the excess loss must be at least 0 dB, got -0.5");
    // Negative zero compares equal to 0, so it counts as no loss and is not refused.
    EXPECT_TRUE(coupler::Coupler::with_excess_loss(coupler::Coupler::make(), -0.0).has_value());
}

TEST(Coupler, DirectionalCouplerAndYBranch) {
    const auto dc = ok(coupler::DirectionalCoupler::make({guide(2.45), guide(2.40)}));
    const auto p = dc.parameters()[0];
    // Power crosses over as sin²(π·Δn·L/λ). With Δn = 0.05 at 1.55 µm, full transfer needs λ/(2Δn)
    // = 15.5 µm, so the default of 7.75 µm is the even split.
    EXPECT_NEAR(p.default_value, 7.75, 1e-12);
    EXPECT_EQ(p.max, 10000.0);
    const auto s = ok(dc.s_matrix(std::vector<double>{15.5}, wl(1.55)));
    EXPECT_NEAR(std::abs(s(2, 0)), 1.0, 1e-12);
    EXPECT_NEAR(std::abs(s(3, 0)), 0.0, 1e-12);
    EXPECT_EQ(message(coupler::DirectionalCoupler::make({guide(2.40), guide(2.45)}).error()),
              "directional coupler: the even supermode's index must be above the odd one's, got 2.4 and 2.45");
    const auto y = splitter::YBranch::make();
    const auto sy = ok(y.s_matrix(std::vector<double>{0}, wl(1.55)));
    EXPECT_EQ(sy(1, 0), Complex(0.7071067811865476, 0));
    EXPECT_EQ(sy(2, 0), Complex(0.7071067811865476, 0));
    EXPECT_EQ(sy(2, 1), Complex(0, 0));
    // 10 dB leaves a tenth of the power, and each arm gets half of that: 0.05.
    EXPECT_NEAR(std::norm(ok(y.s_matrix(std::vector<double>{10}, wl(1.55)))(1, 0)), 0.05, 1e-15);
}

TEST(Ring, ClosedFormsAndEdges) {
    // The parameters are the ring's length in µm and then its power coupling. Without loss an
    // all-pass ring can only shift the phase, so the magnitude stays 1 on and off resonance.
    const auto ring = ok(ring::AllPassRing::make(guide()));
    for (double w : {1.5, 1.55, 1.5512}) {
        const auto s = ok(ring.s_matrix(std::vector<double>{62.8, 0.2}, wl(w)));
        EXPECT_NEAR(std::abs(s(1, 0)), 1.0, 1e-13);
    }
    // Critical coupling on resonance: τ equals the round-trip amplitude.
    const double length = 100;
    const double resonance = 2.4 * length / 155;  // β L = 2π·155
    const double loss_db = 1.0;
    // A guide without group delay keeps n = 2.4 at every wavelength.
    const auto flat = guide(2.4, 2.4);
    const auto lossy = ok(ring::AllPassRing::with_round_trip_loss(ok(ring::AllPassRing::make(flat)), loss_db));
    const double a = std::pow(10.0, -loss_db / 20);
    // The ring keeps τ = sqrt(1 - κ) of the amplitude at the coupler, so κ = 1 - a² makes τ = a.
    // For 1 dB, a is about 0.891 and κ about 0.206; the direct and the circulating light then
    // cancel at the output.
    const auto s = ok(lossy.s_matrix(std::vector<double>{length, 1 - a * a}, wl(resonance)));
    EXPECT_LT(std::abs(s(1, 0)), 1e-12);

    const auto ad = ok(ring::AddDropRing::make(flat));
    // Two equal couplings without loss also meet the critical condition: on resonance all power
    // leaves through port 3 and none through port 1.
    const auto sd = ok(ad.s_matrix(std::vector<double>{length, 0.2, 0.2}, wl(resonance)));
    EXPECT_NEAR(std::abs(sd(3, 0)), 1.0, 1e-12);
    EXPECT_LT(std::abs(sd(1, 0)), 1e-12);
    // An end value in any coupling, including the add-drop ring's second one, removes the
    // derivatives of all parameters, not just its own.
    EXPECT_FALSE(ok(ring.derivatives(std::vector<double>{62.8, 0}, wl(1.55))).has_value());
    EXPECT_FALSE(ok(ring.derivatives(std::vector<double>{62.8, 1}, wl(1.55))).has_value());
    EXPECT_FALSE(ok(ad.derivatives(std::vector<double>{62.8, 0.1, 0}, wl(1.55))).has_value());
    EXPECT_EQ(ok(ad.derivatives(std::vector<double>{62.8, 0.1, 0.2}, wl(1.55)))->size(), 3u);
    // A ring refuses a negative guide loss outright, unlike the waveguide, which accepts the guide
    // and falls back to a default loss of 0.
    EXPECT_EQ(message(ring::AllPassRing::make(guide(2.4, 4.2, -0.1)).error()),
              "ring: needs a positive effective and group index and a loss of at least 0, got 2.4, 4.2 and -0.1 dB/cm");
    EXPECT_EQ(message(ring::AllPassRing::with_round_trip_loss(ring, -1).error()),
              "ring: the loss per round trip must be at least 0 dB, got -1");
    EXPECT_EQ(message(ring.s_matrix(std::vector<double>{0.5, 0.1}, wl(1.55)).error()),
              "component: a all-pass ring's length must be from 1 to 100000 µm, got 0.5");
    EXPECT_EQ(message(ad.s_matrix(std::vector<double>{10, 0.1}, wl(1.55)).error()),
              "component: a add-drop ring takes 3 parameter values, got 2");
}

// Every closed-form component's derivatives against central differences of
// its own S-matrix, and its in-place S-matrix against the allocating one.
TEST(ClosedForm, DerivativesMatchDifferences) {
    // The point must lie inside each parameter's range, away from couplings of 0 and 1, so that
    // derivatives exist and both shifted evaluations are accepted.
    struct Case {
        ComponentPtr c;
        std::vector<double> at;
    };
    const std::vector<Case> cases = {
        {wg(1), {37.0, 2.0}},
        {share(ok(waveguide::Bend::make(guide(2.4, 4.2, 1), 5))), {45}},
        {share(waveguide::PhaseShifter::make()), {1.2}},
        {cp(), {0.3}},
        {share(ok(coupler::DirectionalCoupler::make({guide(2.45, 4.3, 0.5), guide(2.40, 4.1)}))), {9.0}},
        {share(splitter::YBranch::make()), {1.5}},
        {share(ok(ring::AllPassRing::make(guide(2.4, 4.2, 3)))), {80.0, 0.3}},
        {share(ok(ring::AddDropRing::make(guide(2.4, 4.2, 3)))), {80.0, 0.3, 0.2}},
    };
    for (const auto& c : cases) {
        const auto d = ok(c.c->derivatives(c.at, wl(1.5503)));
        ASSERT_TRUE(d.has_value());
        ASSERT_EQ(d->size(), c.at.size());
        for (std::size_t k = 0; k < c.at.size(); ++k) {
            // The step grows with the parameter but not below 1e-7: 8e-6 for a length of 80, 1e-7
            // for a coupling of 0.3. A fixed tiny step would lose long lengths to rounding in the
            // subtraction.
            const double h = 1e-7 * std::max(1.0, std::abs(c.at[k]));
            auto up = c.at, down = c.at;
            up[k] += h;
            down[k] -= h;
            const auto su = ok(c.c->s_matrix(up, wl(1.5503)));
            const auto sd = ok(c.c->s_matrix(down, wl(1.5503)));
            for (std::size_t i = 0; i < su.values.size(); ++i) {
                const Complex fd = (su.values[i] - sd.values[i]) / (2 * h);
                // The tolerance is relative for large slopes and absolute for small ones, so
                // entries with a zero derivative do not demand an exact match.
                EXPECT_NEAR(std::abs(fd - (*d)[k].values[i]), 0.0, 1e-6 * std::max(1.0, std::abs(fd)))
                    << c.c->kind() << " parameter " << k;
            }
        }
        const auto s = ok(c.c->s_matrix(c.at, wl(1.5503)));
        // A filler no expected entry equals, so an entry that s_matrix_into skips shows up in the
        // exact comparison, zeros included.
        std::vector<Complex> into(s.values.size(), Complex(7, 7));
        ok(c.c->s_matrix_into(c.at, wl(1.5503), into));
        EXPECT_EQ(into, s.values) << c.c->kind();
        EXPECT_TRUE(c.c->fills_in_place());
    }
}

}  // namespace
