// The region of effective indices: its checks, the ellipse above a threshold,
// the mapped curve and its quadrature, and the inside test.
#include <gtest/gtest.h>

#include <cmath>

#include "helpers.hpp"
#include "mode/region.hpp"

namespace {

using C = std::complex<double>;
using mode::region::Region;
using mode_test::what_reason;

// The right end lies a tenth of the span beyond the highest index: 1.5 + 1.1 × (3.48 − 1.5) =
// 3.678. The centre is then (1.5 + 3.678) / 2 = 2.589 and the real semi-axis 1.089; the imaginary
// one is half of that.
TEST(Region, AboveSpansThresholdToBeyondTheHighestIndex) {
    auto r = Region::above(1.5, 3.48);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->centre().real(), 2.589, 1e-12);
    EXPECT_EQ(r->centre().imag(), 0);
    EXPECT_NEAR(r->semi_re(), 1.089, 1e-12);
    EXPECT_NEAR(r->semi_im(), 0.5445, 1e-12);
}

TEST(Region, Refusals) {
    const std::string none = "region|no guided mode lies above ";
    for (auto [t, n] : {std::pair{3.48, 3.48}, {0.0, 2.0}, {std::nan(""), 2.0}, {1.0, INFINITY}}) {
        auto r = Region::above(t, n);
        ASSERT_FALSE(r.has_value());
        // rfind from position 0 can match only at the start, so this compares the prefix and
        // leaves the values in the tail free.
        EXPECT_EQ(what_reason(r.error()).rfind(none, 0), 0u) << what_reason(r.error());
    }
    EXPECT_EQ(what_reason(Region::above(3.48, 3.48).error()),
              "region|no guided mode lies above 3.48: the threshold must be positive and below the highest index, 3.48");
    // The index passed in is finite, but 1 + 1.1 × 1.7e308 overflows, which is why the message
    // reports inf.
    EXPECT_EQ(what_reason(Region::above(1, 1.7e308).error()),
              "region|the indices must satisfy 0 < low < high, got 1 and inf");
    const std::string fold = "region|must lie in Re n_eff ≥ 0 and not hold n_eff = 0, where β² = k₀² n_eff² folds n "
                             "and −n together; got centre ";
    // Centre 2 with semi-axis 2 just touches n = 0, which already counts as holding it; with
    // centre 2.5 the left end moves to 0.5.
    EXPECT_EQ(what_reason(Region::ellipse(C(2, 0), 2, 1).error()), fold + "2+0i with semi-axes 2 and 1");
    EXPECT_TRUE(Region::ellipse(C(2.5, 0), 2, 1).has_value());
    // Touching the imaginary axis is allowed: the left end is 0.5i, and 0 stays outside because 1
    // + (0.5/0.6)² ≈ 1.69 exceeds 1.
    EXPECT_TRUE(Region::ellipse(C(1, 0.5), 1, 0.6).has_value());
    EXPECT_EQ(what_reason(Region::ellipse(C(1, 0), 1.5, 1).error()).rfind(fold, 0), 0u);
    const std::string finite = "region|the centre must be finite and the semi-axes positive and finite, got ";
    EXPECT_EQ(what_reason(Region::ellipse(C(2, 0), 1, 0).error()), finite + "2+0i, 1 and 0");
    EXPECT_EQ(what_reason(Region::ellipse(C(2, 0), 1, -1).error()).rfind(finite, 0), 0u);
    EXPECT_EQ(what_reason(Region::ellipse(C(2, 0), INFINITY, 1).error()).rfind(finite, 0), 0u);
    EXPECT_EQ(what_reason(Region::ellipse(C(NAN, 0), 1, 1).error()).rfind(finite, 0), 0u);
}

TEST(Region, CurveDerivativeMatchesFiniteDifferences) {
    const Region r = *Region::ellipse(C(2.5, 0.1), 0.8, 0.3);
    const auto curve = r.quadrature(4.0);
    for (double t : {0.0, 0.7, 2.0, 4.5}) {
        const double h = 1e-6;
        // The curve returns the point and its derivative by t as a pair, so a central difference
        // of the first must reproduce the second.
        const C fd = (curve(t + h).first - curve(t - h).first) / (2 * h);
        EXPECT_LT(std::abs(fd - curve(t).second), 1e-6 * std::abs(fd));
        const C m = C(2.5 + 0.8 * std::cos(t), 0.1 + 0.3 * std::sin(t));
        EXPECT_LT(std::abs(curve(t).first - 16.0 * m * m), 1e-12 * std::abs(curve(t).first));
    }
}

TEST(Region, QuadratureCountsTheEnclosedEigenvalues) {
    const Region r = *Region::ellipse(C(2.5, 0), 0.8, 0.4);
    const double k0 = 3.0;
    auto q = eigen::contour::Quadrature::trapezoid(256, true, r.quadrature(k0));
    ASSERT_TRUE(q.has_value());
    // (1/2πi)∮ dz/(z − λ) is 1 inside and 0 outside.
    for (auto [n, inside] : {std::pair{C(2.5, 0.1), true}, {C(3.2, -0.05), true}, {C(1.5, 0), false}, {C(2.5, 0.5), false}}) {
        const C lambda = k0 * k0 * n * n;
        C sum = 0;
        // The weights already contain dz and the factor 1/(2πi), so the plain sum is the winding
        // number.
        for (std::size_t k = 0; k < q->nodes.size(); ++k) sum += q->weights[k] / (q->nodes[k] - lambda);
        EXPECT_NEAR(sum.real(), inside ? 1 : 0, 1e-6);
        EXPECT_NEAR(sum.imag(), 0, 1e-6);
        EXPECT_EQ(r.inside(k0, lambda).first, inside);
    }
}

TEST(Region, InsideIsStrictAndReportsTheDistance) {
    const Region r = *Region::ellipse(C(2, 0), 1, 0.5);
    EXPECT_FALSE(r.inside(1.0, C(9, 0)).first);  // n = 3 on the boundary
    // The second value is 0 at the centre (λ = 4, n = 2) and 1 at n = 3.
    EXPECT_DOUBLE_EQ(r.inside(1.0, C(9, 0)).second, 1.0);
    EXPECT_TRUE(r.inside(1.0, C(8.99, 0)).first);
    EXPECT_FALSE(r.inside(1.0, C(1, 0)).first);  // n = 1 on the boundary
    EXPECT_DOUBLE_EQ(r.inside(1.0, C(4, 0)).second, 0.0);
}

}  // namespace
