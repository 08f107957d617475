// Dispersion models, splines, tables, materials and the presets.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "material/index_database.hpp"
#include "material/material.hpp"

namespace {

using material::Model;
using cd = std::complex<double>;
constexpr double kPi = std::numbers::pi;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Unwraps a construction that must succeed and hands the material over by move. The fixed name
// "test" matters to BandIsClosed, which looks for it in the error it provokes.
material::Material make(Model m, double lo, double hi) {
    auto r = material::Material::make("test", std::move(m), {}, lo, hi);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

TEST(Model, ClosedFormsAgainstTheirTextbookComplexForms) {
    const double l = 1.3;
    // Angular frequency with the speed of light taken as 1, so with wavelengths in µm the model
    // frequencies are in inverse µm. Here w is about 4.833.
    const double w = 2 * kPi / l;
    // Drude: eps_inf − ωp²/(ω² + iγω).
    {
        const Model m = Model::Drude{1.5, 2.0, 0.1};
        // The model takes plain frequencies, so both the plasma frequency and the damping need the
        // factor 2π before they can meet w in the textbook form.
        const double wp = 2 * kPi * 2.0, g = 2 * kPi * 0.1;
        // With these numbers w² is about 23.36 and γω about 3.04, which gives ε ≈ −5.15 + 0.86i: a
        // metal-like negative real part with a positive loss.
        const cd want = 1.5 - wp * wp / (w * w + cd(0, 1) * g * w);
        const cd got = m.permittivity(l);
        // Both tolerances scale with the modulus of the whole complex value, not with the part
        // under test, so a part that is small beside the other is not held to an unreachable
        // relative error.
        EXPECT_NEAR(got.real(), want.real(), 1e-12 * std::abs(want));
        EXPECT_NEAR(got.imag(), want.imag(), 1e-12 * std::abs(want));
        // Pins the sign convention: loss is a positive imaginary part. A flipped sign in the
        // damping term would fail here as well as in the comparison above.
        EXPECT_GT(got.imag(), 0.0);
        for (double x : {0.2, 1.0, 5.0, 40.0}) EXPECT_GT(m.index(x).k, 0.0) << x;
    }
    // Lorentz: eps_inf + Σ Δε·ω₀²/(ω₀² − ω² − iγω).
    {
        // Each oscillator is strength, resonance frequency, damping, and the trailing 2.0 is the
        // constant that the sum starts from.
        const Model m = Model::Lorentz{{{1.2, 0.9, 0.05}, {0.4, 0.3, 0.02}}, 2.0};
        cd want = 2.0;
        for (auto [de, f0, gf] : {std::tuple{1.2, 0.9, 0.05}, std::tuple{0.4, 0.3, 0.02}}) {
            // As for Drude, resonance and damping are plain frequencies in the model and become
            // angular ones only here.
            const double w0 = 2 * kPi * f0, g = 2 * kPi * gf;
            want += de * w0 * w0 / (w0 * w0 - w * w - cd(0, 1) * g * w);
        }
        const cd got = m.permittivity(l);
        EXPECT_NEAR(got.real(), want.real(), 1e-12 * std::abs(want));
        EXPECT_NEAR(got.imag(), want.imag(), 1e-12 * std::abs(want));
    }
    // The modified single oscillator equals its textbook expansion
    // 1 + Ed/E0 + Ed·E²/E0³ + Ed·E⁴/(2E0³(E0² − Eg²))·ln((2E0² − Eg² − E²)/(Eg² − E²)).
    {
        const double e0 = 3.9, ed = 35.4, eg = 1.8;
        const Model m = Model::ModifiedOscillator{e0, ed, eg};
        for (double lam : {0.9, 1.55, 3.0}) {
            // Converts µm to photon energy in eV. The shortest wavelength, 0.9, gives about 1.378
            // eV, still below eg = 1.8, so the logarithm in the expansion has a positive argument
            // for all three wavelengths.
            const double e = 1.239842 / lam;
            const double want = 1 + ed / e0 + ed * e * e / (e0 * e0 * e0) +
                                ed * std::pow(e, 4) / (2 * std::pow(e0, 3) * (e0 * e0 - eg * eg)) *
                                    std::log((2 * e0 * e0 - eg * eg - e * e) / (eg * eg - e * e));
            EXPECT_NEAR(m.permittivity(lam).real(), want, 1e-12 * want) << lam;
            // Exact zero, not merely small: below the gap this model must stay purely real.
            EXPECT_EQ(m.permittivity(lam).imag(), 0.0);
        }
    }
    // Two absorption steps and a pole.
    {
        // The order is three step energies, the pole energy, the two step strengths and the pole
        // strength. The first strength belongs to the step from 1.4 to 2.4 and the second to the
        // step from 2.4 to 7.7.
        const Model m = Model::StepAbsorption{1.4, 2.4, 7.7, 0.034, 0.69, 13.0, 0.0022};
        const double e = 1.239842 / 2.0;
        auto sq = [](double v) { return v * v; };
        // At 0.62 eV the photon lies below the first step, so both logarithms are positive, but
        // above the pole at 0.034 eV, so the last term is slightly negative, about −0.0057.
        const double want = 1 + 0.69 / kPi * std::log((sq(2.4) - e * e) / (sq(1.4) - e * e)) +
                            13.0 / kPi * std::log((sq(7.7) - e * e) / (sq(2.4) - e * e)) +
                            0.0022 / (sq(0.034) - e * e);
        EXPECT_NEAR(m.permittivity(2.0).real(), want, 1e-13 * want);
    }
    // Constant and Cauchy.
    EXPECT_EQ(Model(Model::Constant{2.0, 0.5}).permittivity(1.0), cd(3.75, 2.0));
    // The coefficients multiply 1, 1/λ² and 1/λ⁴ and give n, not ε, so the model has to square the
    // sum. Here n is about 1.51807 and ε about 2.3045.
    const cd cauchy = Model(Model::Cauchy{{1.5, 0.01, 0.001}}).permittivity(0.8);
    const double nc = 1.5 + 0.01 / 0.64 + 0.001 / (0.64 * 0.64);
    EXPECT_NEAR(cauchy.real(), nc * nc, 1e-14);
}

// Sellmeier and Lorentz carry a separate constant that survives an empty list. Cauchy has none, so
// an empty list sums to n = 0 and therefore ε = 0.
TEST(Model, EmptyListsGiveTheirConstantPart) {
    EXPECT_EQ(Model(Model::Sellmeier{{}, 2.25}).permittivity(1.0), cd(2.25, 0));
    EXPECT_EQ(Model(Model::Cauchy{{}}).permittivity(1.0), cd(0, 0));
    EXPECT_EQ(Model(Model::Lorentz{{}, 3.5}).permittivity(1.0), cd(3.5, 0));
}

TEST(Model, SilicaSellmeierAndItsSlope) {
    const auto silica = material::silica();
    const double l = 1.55;
    double eps = 1, deps = 0;
    // The second number of each pair is a resonance wavelength in µm, so it is squared here. The
    // slope line is the derivative of bλ²/(λ² − c²), namely −2bλc²/(λ² − c²)².
    for (auto [b, c] : {std::pair{0.6961663, 0.0684043}, {0.4079426, 0.1162414}, {0.8974794, 9.896161}}) {
        eps += b * l * l / (l * l - c * c);
        deps += -2 * b * l * c * c / ((l * l - c * c) * (l * l - c * c));
    }
    const auto s = silica.model().index_and_slope(l);
    // Near rounding level, because the index itself is a plain square root. The slope further down
    // gets 1e-9, since a finite difference loses digits.
    EXPECT_NEAR(s.n, std::sqrt(eps), 1e-15);
    EXPECT_NEAR(s.n, 1.444, 5e-4);
    EXPECT_EQ(s.k, 0.0);
    // The central difference against the analytic dn/dλ = (dε/dλ)/(2n).
    EXPECT_NEAR(s.dn, deps / (2 * std::sqrt(eps)), 1e-9);
    EXPECT_EQ(s.dk, 0.0);
}

// The root is taken with a non-negative imaginary part, whatever that does to the real part. For ε
// = −2i the result is −1 + i, since (−1 + i)² = −2i, and not the principal root 1 − i.
TEST(Model, SquareRootBranch) {
    struct Case {
        cd eps, want;
    };
    const Case cases[] = {
        {{-4.0, 0.0}, {0.0, 2.0}}, {{4.0, 0.0}, {2.0, 0.0}}, {{0.0, 2.0}, {1.0, 1.0}},
        {{0.0, -2.0}, {-1.0, 1.0}}, {{3.0, 4.0}, {2.0, 1.0}},
    };
    for (const auto& c : cases) {
        const cd got = material::root(c.eps);
        EXPECT_NEAR(got.real(), c.want.real(), 1e-15) << c.eps;
        EXPECT_NEAR(got.imag(), c.want.imag(), 1e-15) << c.eps;
    }
    // A gain medium reports a negative n and a positive κ; the square is ε.
    const cd s = material::root({1.0, -1.0});
    EXPECT_LT(s.real(), 0.0);
    EXPECT_GT(s.imag(), 0.0);
    // Squaring back shows that the branch choice changes only the overall sign and still solves s²
    // = ε.
    EXPECT_NEAR(std::abs(s * s - cd(1.0, -1.0)), 0.0, 1e-15);
    // The sign of the zero imaginary part matters on the negative real axis, where a square root
    // with a branch cut can jump between +2i and −2i. The expected result is κ = +2 with n exactly
    // zero.
    const auto idx = Model(Model::Constant{0.0, 2.0}).index(1.0);  // ε = (−4, +0)
    EXPECT_EQ(idx.n, 0.0);
    EXPECT_EQ(idx.k, 2.0);
}

TEST(Model, NonDispersiveSlopeAndGroupIndex) {
    const Model m = Model::Constant{1.7, 0.0};
    const auto s = m.index_and_slope(1.55);
    EXPECT_EQ(s.dn, 0.0);
    // The group index is n − λ·dn/dλ, so with a slope of exactly zero it must equal n without any
    // rounding.
    EXPECT_EQ(s.group_index(1.55), 1.7);
}

TEST(Spline, ThreeKnotNaturalSplineByHand) {
    // x = 0, 1, 2; y = 0, 1, 0: (2/3)·m₁ = −2 gives m₁ = −3.
    const auto s = material::Spline::natural({0, 1, 2}, {0, 1, 0});
    // The m values are second derivatives at the knots. The middle equation is (h₀ + h₁)/3·m₁ =
    // change of slope, here 2/3·m₁ = −1 − 1.
    EXPECT_DOUBLE_EQ(s.m()[1], -3.0);
    // With x = 0.5 in the cubic written below: 0.5 − (0.125 − 0.5)/2 = 0.6875.
    EXPECT_DOUBLE_EQ(s.eval(0.5).value, 0.6875);
    // On [0, 1] the spline is x − (x³ − x)/2, whose slope at 0.5 is 1.125.
    EXPECT_DOUBLE_EQ(s.eval(0.5).derivative, 1.125);
}

TEST(Spline, SmoothAcrossKnotsAndNaturalAtTheEnds) {
    // The spacing is deliberately uneven, from 0.1 to 1.5, so a solver that assumed equal steps
    // would fail the continuity checks.
    const std::vector<double> x = {0.5, 0.7, 1.1, 1.2, 2.0, 3.5};
    const std::vector<double> y = {2.0, 1.7, 1.65, 1.64, 1.5, 1.48};
    const auto s = material::Spline::natural(x, y);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(s.eval(x[i]).value, y[i]);
    const double eps = 1e-7;
    // Only interior knots are visited, because the end knots have no neighbouring piece to compare
    // with.
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
        // First derivative continuous; second derivative from both sides equal.
        EXPECT_NEAR(s.eval(x[i] - eps).derivative, s.eval(x[i] + eps).derivative, 1e-5);
        // The second derivative is estimated from two slopes on the same side of the knot. A
        // stencil that straddled the knot would mix both pieces and hide a jump.
        const double d2l = (s.eval(x[i] - eps).derivative - s.eval(x[i] - 2 * eps).derivative) / eps;
        const double d2r = (s.eval(x[i] + 2 * eps).derivative - s.eval(x[i] + eps).derivative) / eps;
        // Dividing by 1e-7 magnifies rounding in the slopes, hence the loose tolerance, partly
        // absolute and partly relative to the curvature.
        EXPECT_NEAR(d2l, d2r, 1e-3 * (1 + std::fabs(d2l)));
    }
    // The natural condition: the second derivative is zero at both ends, and exactly so because it
    // is imposed, not solved for.
    EXPECT_EQ(s.m().front(), 0.0);
    EXPECT_EQ(s.m().back(), 0.0);
    // A linear function is reproduced exactly by a natural spline.
    const auto lin = material::Spline::natural({1, 2, 4, 7}, {3, 5, 9, 15});
    for (std::size_t i = 1; i < 3; ++i) EXPECT_NEAR(lin.m()[i], 0.0, 1e-14);
    // The data follow y = 2x + 1, and 8 lies beyond the last knot at 7, so this also checks that
    // extrapolation continues the line to 17.
    EXPECT_NEAR(lin.eval(8.0).value, 17.0, 1e-12);
}

TEST(Table, KnotsExtrapolationAndTwoPoints) {
    auto t = material::Table::make({1.0, 1.5, 2.0, 3.0}, {3.0, 2.9, 2.7, 2.8}, std::vector{0.1, 0.05, 0.0, 0.0});
    ASSERT_TRUE(t.has_value());
    const Model m = *t;
    // At a knot the stored sample must come back bit for bit, for n and κ alike.
    EXPECT_EQ(m.index(1.0).n, 3.0);
    EXPECT_EQ(m.index(1.0).k, 0.1);
    // Beyond the last knot the last cubic piece continues; it is not clamped.
    const auto last = t->n;
    const double beyond = m.index(3.5).n;
    EXPECT_NE(beyond, 2.8);
    // These are the usual weights of the piece from 2 to 3, evaluated outside it: a = −0.5 and b =
    // 1.5. The linear part alone gives 2.85, and the second derivatives add the cubic correction.
    const double h = 1.0, a = (3.0 - 3.5) / h, b = (3.5 - 2.0) / h;
    const double want = a * 2.7 + b * 2.8 + ((a * a * a - a) * last.m()[2] + (b * b * b - b) * last.m()[3]) * h * h / 6;
    EXPECT_DOUBLE_EQ(beyond, want);
    // ε from n and κ.
    const auto idx = m.index(1.0);
    // This is (n + iκ)² written out. For n = 3 and κ = 0.1 it gives about 8.99 + 0.6i.
    EXPECT_EQ(m.permittivity(1.0), cd(idx.n * idx.n - idx.k * idx.k, 2 * idx.n * idx.k));

    // Two points leave no interior knot, so the spline is the straight line with slope 0.2, and
    // 1.25 gives 1.55. Without κ samples the loss and its slope are zero.
    auto two = material::Table::make({1.0, 2.0}, {1.5, 1.7});
    ASSERT_TRUE(two.has_value());
    const Model m2 = *two;
    EXPECT_DOUBLE_EQ(m2.index(1.25).n, 1.55);
    EXPECT_DOUBLE_EQ(m2.index_and_slope(1.25).dn, 0.2);
    EXPECT_EQ(m2.index_and_slope(1.25).dk, 0.0);
}

TEST(Table, RefusedSamples) {
    using V = std::vector<double>;
    struct Case {
        V w, n;
        std::optional<V> k;
        const char* message;
    };
    // Rows that break two rules fix the order of the checks. The pair 1.0, 0.0 is both
    // non-positive and decreasing, and positivity is reported. When n and κ both have 2 values for
    // 3 wavelengths, n is named.
    const Case cases[] = {
        {{1.5}, {1.0}, {}, "invalid table: needs at least 2 points, got 1"},
        {{1.0, 0.0}, {1, 1}, {}, "invalid table: wavelengths must be positive and finite"},
        {{1.0, kNaN}, {1, 1}, {}, "invalid table: wavelengths must be positive and finite"},
        {{-1.0, 2.0}, {1, 1}, {}, "invalid table: wavelengths must be positive and finite"},
        {{1.0, kInf}, {1, 1}, {}, "invalid table: wavelengths must be positive and finite"},
        {{1.5, 1.5}, {1, 1}, {}, "invalid table: wavelengths must be strictly increasing"},
        {{1.0, 2.0, 3.0}, {1, 1, 1}, V{0, 0}, "invalid table: k has 2 values for 3 wavelengths"},
        {{1.0, 2.0, 3.0}, {1, 1}, V{0, 0}, "invalid table: n has 2 values for 3 wavelengths"},
        {{1.0, 2.0}, {1, kNaN}, {}, "invalid table: n values must be finite"},
        {{1.0, 2.0}, {1, 1}, V{0, kInf}, "invalid table: k values must be finite"},
    };
    for (const auto& c : cases) {
        auto t = material::Table::make(c.w, c.n, c.k);
        // Stops the test on an accepted table, because there is no error to read from a result
        // that holds a value.
        ASSERT_FALSE(t.has_value()) << c.message;
        EXPECT_EQ(t.error().to_text(), c.message);
    }
}

TEST(Material, RefusedConstruction) {
    auto table = [] { return Model(*material::Table::make({1.0, 2.0}, {1.5, 1.6})); };
    // Only the loss is tabulated here, and the inner constant has no range of its own, so the
    // refusal for 0.9 um must come from the knots of the loss spline.
    auto loss = [] {
        return Model(Model::TabulatedLoss{material::Spline::natural({1.0, 2.0}, {0.0, 0.1}), Model::Constant{2, 0}});
    };
    struct Case {
        Model m;
        double lo, hi;
        const char* message;
    };
    const Case cases[] = {
        {Model::Constant{1, 0}, 2, 1, "invalid material: glass: the range 2 um to 1 um is empty"},
        {table(), 0.5, 2.0, "invalid material: glass: the table covers 1 to 2 um, not 0.5 um to 2 um"},
        {table(), 1.0, 2.5, "invalid material: glass: the table covers 1 to 2 um, not 1 um to 2.5 um"},
        {loss(), 0.9, 2.0, "invalid material: glass: the table covers 1 to 2 um, not 0.9 um to 2 um"},
        // Non-finite bounds would make every wavelength pass the band test.
        {Model::Constant{1, 0}, kNaN, 2, "invalid material: glass: the range NaN um to 2 um must have finite bounds"},
        {Model::Constant{1, 0}, 1, kNaN, "invalid material: glass: the range 1 um to NaN um must have finite bounds"},
        {Model::Constant{1, 0}, -kInf, kInf,
         "invalid material: glass: the range -inf um to inf um must have finite bounds"},
    };
    for (const auto& c : cases) {
        auto r = material::Material::make("glass", c.m, {}, c.lo, c.hi);
        ASSERT_FALSE(r.has_value()) << c.message;
        EXPECT_EQ(r.error().to_text(), c.message);
    }
    // A range that ends exactly on the first and last knots is covered, and a range of a single
    // wavelength counts as non-empty.
    EXPECT_TRUE(material::Material::make("glass", table(), {}, 1.0, 2.0).has_value());
    EXPECT_TRUE(material::Material::make("glass", Model::Constant{1, 0}, {}, 1.0, 1.0).has_value());
}

TEST(Material, BandIsClosed) {
    const auto m = make(Model::Constant{1.5, 0}, 1.0, 2.0);
    EXPECT_TRUE(m.permittivity(2.0).has_value());
    EXPECT_TRUE(m.permittivity(1.0).has_value());
    // The next double above 2.0, so the refusal proves that the upper bound carries no tolerance.
    // The error must also report this wavelength unrounded.
    const double above = std::nextafter(2.0, 3.0);
    auto r = m.permittivity(above);
    ASSERT_FALSE(r.has_value());
    const auto* o = r.error().as<error::OutsideValidity>();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->material, "test");
    EXPECT_EQ(o->wavelength_um, above);
    EXPECT_EQ(o->shortest_um, 1.0);
    EXPECT_EQ(o->longest_um, 2.0);
    EXPECT_EQ(m.permittivity(0.5).error().to_text(), "test is only valid from 1 to 2 um, not at 0.5 um");
    // A NaN wavelength is not refused here; it evaluates to NaN.
    const auto glass = make(Model::Sellmeier{{{1.0, 0.1}}, 1.0}, 1.0, 2.0);
    // A Sellmeier model is used because its value depends on the wavelength and lets the NaN show
    // in the result.
    EXPECT_TRUE(std::isnan(glass.permittivity(kNaN)->real()));
}

TEST(Material, CopiesAreDeep) {
    const Model inner = Model::Sellmeier{{{1.0, 0.1}}, 1.0};
    const Model m = Model::TabulatedLoss{material::Spline::natural({1.0, 2.0}, {0.01, 0.02}), inner};
    const Model copy = m;
    // The two models hold their inner model at different addresses, so equality has to compare
    // contents through the pointer for this to pass.
    EXPECT_EQ(copy, m);
    EXPECT_NE(copy.as<Model::TabulatedLoss>()->index.get(), m.as<Model::TabulatedLoss>()->index.get());
    // The real part comes from the inner model, κ from the spline.
    const auto idx = m.index(1.5);
    EXPECT_DOUBLE_EQ(idx.n, inner.index(1.5).n);
    // Two knots make the loss spline linear, so halfway between 0.01 and 0.02 it reads 0.015, with
    // slope 0.01 per µm.
    EXPECT_DOUBLE_EQ(idx.k, 0.015);
    const auto s = m.index_and_slope(1.5);
    EXPECT_DOUBLE_EQ(s.dn, inner.index_and_slope(1.5).dn);
    EXPECT_DOUBLE_EQ(s.dk, 0.01);
}

TEST(IndexDatabase, Formulas) {
    using material::index_database::formula;
    using V = std::vector<double>;
    // The leading entry is the constant offset, followed by pairs of strength and resonance.
    // Formula 1 squares the resonances, which is why these unsquared values reproduce the silica
    // model.
    const V silica = {0, 0.6961663, 0.0684043, 0.4079426, 0.1162414, 0.8974794, 9.896161};
    EXPECT_DOUBLE_EQ(formula(1, silica, 1.55), material::silica().model().permittivity(1.55).real());
    struct Case {
        std::uint8_t number;
        V c;
        double l, want;
    };
    // The wanted values are ε, so rows for formulas that yield n are squared. Missing coefficients
    // count as zero: in the short formula 4 row, λ⁰ = 1 and 0⁰ = 1, which gives 3/(2.25 − 1).
    // Formula 8 with 0.2 solves (ε − 1)/(ε + 2) = 0.2, so ε = 1.4/0.8 = 1.75.
    const Case cases[] = {
        {1, {}, 1.3, 1.0},
        {5, {}, 1.3, 0.0},
        {3, {}, 1.3, 0.0},
        {2, {0, 1, 1}, 2.0, 1.0 + 4.0 / 3.0},
        {4, {2.0, 3.0}, 1.5, 2.0 + 3.0 / (2.25 - 1.0)},
        {3, {1.0, 2.0, 2.0}, 1.5, 1.0 + 2.0 * 2.25},
        {5, {1.5, 0.01, -2}, 2.0, std::pow(1.5 + 0.01 / 4, 2)},
        {6, {0.0, 0.1, 100.0}, 1.0, std::pow(1.0 + 0.1 / 99.0, 2)},
        {7, {1.5, 0.0, 0.0, 0.001}, 1.0, std::pow(1.5 + 0.001, 2)},
        {8, {0.2}, 1.0, (1 + 0.4) / (1 - 0.2)},
        {9, {2.0, 1.0, 0.5, 0.3, 1.0, 0.25}, 2.0, 2.0 + 1.0 / 3.5 + 0.3 * 1.0 / 1.25},
    };
    // The number is an 8-bit integer that would print as a character, so it is converted to int
    // for the failure message.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(formula(c.number, c.c, c.l), c.want) << int(c.number);
    // A zero strength is skipped even at its pole.
    EXPECT_TRUE(std::isfinite(formula(1, V{0.5, 0.0, 1.3}, 1.3)));
    // Formula numbers run from 1 to 9. Either side of that the result is NaN and not an error, so
    // callers have to test for it.
    EXPECT_TRUE(std::isnan(formula(0, silica, 1.0)));
    EXPECT_TRUE(std::isnan(formula(10, silica, 1.0)));
}

TEST(Presets, AnchorsAndBands) {
    const auto si = material::silicon();
    EXPECT_EQ(si.name(), "Si");
    // Exact comparison: the preset must return these values as tabulated, with no interpolation
    // residue.
    EXPECT_EQ(si.model().index(1.55).n, 3.4757);
    EXPECT_EQ(si.model().index(1.55).k, 0.0);
    EXPECT_EQ(si.model().index(1.2).n, 3.5167);
    EXPECT_EQ(si.provenance().temperature, 293.0);
    // Probes just outside both ends of the band from 1.2 to 14 um, and then the upper end itself,
    // which belongs to the band.
    EXPECT_FALSE(si.permittivity(1.19).has_value());
    EXPECT_FALSE(si.permittivity(14.01).has_value());
    EXPECT_TRUE(si.permittivity(14.0).has_value());

    const auto sio2 = material::silica();
    EXPECT_EQ(sio2.name(), "SiO2");
    EXPECT_NEAR(sio2.model().index(1.55).n, 1.444, 5e-4);
    EXPECT_TRUE(sio2.permittivity(0.21).has_value());
    EXPECT_TRUE(sio2.permittivity(3.71).has_value());
    EXPECT_TRUE(sio2.permittivity(0.2).error().is<error::OutsideValidity>());
    EXPECT_EQ(sio2.provenance().temperature, 293.15);

    const auto sin = material::silicon_nitride();
    EXPECT_EQ(sin.name(), "Si3N4");
    const double l = 1.55;
    // The second resonance lies far in the infrared, so at 1.55 um its term is a small negative
    // one, about −0.063, against about 3.048 from the first. The sum is ε ≈ 3.985 and n ≈ 1.996.
    const double eps = 1 + 3.0249 * l * l / (l * l - 0.1353406 * 0.1353406) +
                       40314 * l * l / (l * l - 1239.842 * 1239.842);
    EXPECT_NEAR(sin.model().index(l).n, std::sqrt(eps), 1e-14);
    EXPECT_NEAR(sin.model().index(l).n, 1.996, 5e-4);
    // This preset records no temperature at all, which is different from recording a default one.
    EXPECT_FALSE(sin.provenance().temperature.has_value());
    EXPECT_EQ(sin.shortest_um(), 0.31);
    EXPECT_EQ(sin.longest_um(), 5.504);

    // Two separate calls build separate objects, so this checks comparison by content.
    EXPECT_EQ(material::silicon(), material::silicon());
}

}  // namespace
