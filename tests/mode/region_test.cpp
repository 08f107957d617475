// The mode-region curve in the eigenvalue plane: its derivative, the count of
// eigenvalues its quadrature encloses, the mirror flag and the inside test.
#include <gtest/gtest.h>

#include <cmath>

#include "mode/region.hpp"

namespace {

using C = std::complex<double>;
using mode::region::Region;

TEST(Region, CurveDerivativeMatchesFiniteDifferences) {
    const Region r{C(2.5, 0.1), 0.8, 0.3};
    const auto curve = r.quadrature(4.0);
    for (double t : {0.0, 0.7, 2.0, 4.5}) {
        const double h = 1e-6;
        const C fd = (curve(t + h).first - curve(t - h).first) / (2 * h);
        EXPECT_LT(std::abs(fd - curve(t).second), 1e-6 * std::abs(fd));
        const C m = C(2.5 + 0.8 * std::cos(t), 0.1 + 0.3 * std::sin(t));
        EXPECT_LT(std::abs(curve(t).first - 16.0 * m * m), 1e-12 * std::abs(curve(t).first));
    }
}

TEST(Region, QuadratureCountsTheEnclosedEigenvalues) {
    const Region r{C(2.5, 0), 0.8, 0.4};
    const double k0 = 3.0;
    auto q = eigen::contour::Quadrature::trapezoid(256, r.symmetric(256), r.quadrature(k0));
    ASSERT_TRUE(q.has_value());
    // (1/2πi)∮ dz/(z − λ) is 1 inside and 0 outside.
    for (auto [n, inside] : {std::pair{C(2.5, 0.1), true}, {C(3.2, -0.05), true}, {C(1.5, 0), false}, {C(2.5, 0.5), false}}) {
        const C lambda = k0 * k0 * n * n;
        C sum = 0;
        for (std::size_t k = 0; k < q->nodes.size(); ++k) sum += q->weights[k] / (q->nodes[k] - lambda);
        EXPECT_NEAR(sum.real(), inside ? 1 : 0, 1e-6);
        EXPECT_NEAR(sum.imag(), 0, 1e-6);
        EXPECT_EQ(r.holds(k0, lambda), inside);
    }
}

TEST(Region, MirrorFlagAndBoundary) {
    EXPECT_TRUE((Region{C(2, 0), 1, 1}).symmetric(16));
    EXPECT_FALSE((Region{C(2, 0), 1, 1}).symmetric(15));
    EXPECT_FALSE((Region{C(2, 0.1), 1, 1}).symmetric(16));
    const Region r{C(2, 0), 1, 0.5};
    EXPECT_FALSE(r.holds(1.0, C(9, 0)));   // n = 3 on the boundary
    EXPECT_TRUE(r.holds(1.0, C(8.99, 0)));
    EXPECT_FALSE(r.holds(1.0, C(1, 0)));   // n = 1 on the boundary
}

}  // namespace
