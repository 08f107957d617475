// The contour-integral eigen-solver and its pieces: quadrature, probe
// vectors, shifted systems, orthonormalization, Rayleigh–Ritz and the driver
// against known spectra, its refusals, stopping and thread independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include <oneapi/tbb/task_arena.h>

#include "eigen/contour/filter.hpp"
#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/ritz.hpp"
#include "eigen/contour/shifts.hpp"
#include "eigen/contour/solve.hpp"
#include "helpers.hpp"
#include "text/text.hpp"

namespace {

using namespace eigen_test;
namespace ct = eigen::contour;

const auto never = [] { return false; };

// Returns the point at angle t together with its derivative, centre + r·e^(it) and i·r·e^(it); the
// quadrature needs both. For the unit circle at t = 0 that is 1 and i. The centre and radius are
// captured by value, so the curve stays valid after the call.
ct::Curve circle(C centre, double radius) {
    return [=](double t) {
        const C e(std::cos(t), std::sin(t));
        return std::pair{centre + radius * e, C(0, radius) * e};
    };
}

// ---- quadrature ----

TEST(Quadrature, RefusesTooFewOrOddSymmetricPoints) {
    const std::string reason =
        "contour eigensolver|the quadrature takes at least 2 points, an even number on a curve symmetric about the "
        "real axis; got ";
    // 0 and 1 are too few on any curve, while 3 fails only for being odd: on a symmetric curve the
    // points come in mirrored pairs. The last check accepts 3 without symmetry.
    for (auto [n, sym] : {std::pair<std::size_t, bool>{0, false}, {1, false}, {1, true}, {3, true}}) {
        auto q = ct::Quadrature::trapezoid(n, sym, circle(0, 1));
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(what_reason(q.error()), reason + std::to_string(n));
    }
    EXPECT_TRUE(ct::Quadrature::trapezoid(3, false, circle(0, 1)).has_value());
}

TEST(Quadrature, UnitCircleNodesAndWeights) {
    auto q = ct::Quadrature::trapezoid(4, false, circle(0, 1));
    ASSERT_TRUE(q.has_value());
    for (std::size_t k = 0; k < 4; ++k) {
        // The angles are the middles of N equal arcs, 45, 135, 225 and 315 degrees for N = 4, so
        // no node falls on the real axis. A weight is the derivative times 2π/N, divided by 2πi;
        // on the unit circle that leaves the node over N.
        const C want = std::polar(1.0, std::numbers::pi * (2.0 * static_cast<double>(k) + 1) / 4);
        EXPECT_LT(modulus(q->nodes[k] - want), 1e-15);
        EXPECT_LT(modulus(q->weights[k] - want / 4.0), 1e-15);
    }
    // The rule integrates 1/(z − a) to 1 inside and 0 outside.
    auto fine = ct::Quadrature::trapezoid(64, false, circle(C(1, 1), 2));
    ASSERT_TRUE(fine.has_value());
    // The first point lies 0.71 from the centre, inside the radius of 2, and the second lies 4
    // away. The rule misses by about (0.71/2)^64 and (2/4)^64, both far below the tolerance.
    for (auto [a, want] : {std::pair{C(1.5, 0.5), 1.0}, {C(5, 1), 0.0}}) {
        C s = 0;
        for (std::size_t k = 0; k < 64; ++k) s += fine->weights[k] / (fine->nodes[k] - a);
        EXPECT_LT(modulus(s - want), 1e-6);
    }
}

TEST(Quadrature, SymmetricCurveEvaluatesHalfAndMirrors) {
    std::vector<double> ts;
    // The curve notes each angle it is asked for, so the test can count the evaluations.
    auto curve = [&](double t) {
        ts.push_back(t);
        return circle(C(2, 0), 1)(t);
    };
    auto q = ct::Quadrature::trapezoid(4, true, curve);
    ASSERT_TRUE(q.has_value());
    // Four nodes take two evaluations, both on the upper half. Node k is paired with node N - 1 -
    // k, so node 2 is the conjugate of node 1 and node 3 that of node 0, and the weights follow
    // the same pairing.
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_DOUBLE_EQ(ts[0], std::numbers::pi / 4);
    EXPECT_DOUBLE_EQ(ts[1], 3 * std::numbers::pi / 4);
    EXPECT_EQ(q->nodes[2], std::conj(q->nodes[1]));
    EXPECT_EQ(q->nodes[3], std::conj(q->nodes[0]));
    EXPECT_EQ(q->weights[3], std::conj(q->weights[0]));
    EXPECT_TRUE(q->symmetric);
}

TEST(Quadrature, RefusesANonFiniteCurve) {
    for (double bad : {std::nan(""), HUGE_VAL}) {
        // The point stays finite and only the derivative goes bad, and only for t above 3. With 8
        // nodes the first such angle is 9π/8 ≈ 3.53, the fifth node, so the check must cover
        // derivatives and nodes beyond the first.
        auto curve = [&](double t) { return std::pair{C(t, 0), t > 3 ? C(bad, 0) : C(0, 1)}; };
        auto q = ct::Quadrature::trapezoid(8, false, curve);
        ASSERT_FALSE(q.has_value());
        EXPECT_EQ(what_reason(q.error()), "contour eigensolver|the curve must be finite");
    }
}

// ---- probe vectors ----

TEST(Rademacher, DependsOnlyOnTheSizes) {
    const auto a = ct::rademacher(3, 4), b = ct::rademacher(3, 4), c = ct::rademacher(3, 5), d = ct::rademacher(4, 4);
    EXPECT_EQ(a, b);
    ASSERT_EQ(a.size(), 3u);
    // The length is not part of the seed, so the first vector for length 5 begins with the one for
    // length 4. The number of vectors is part of it, and asking for four instead of three changes
    // the draw.
    EXPECT_TRUE(std::equal(a[0].begin(), a[0].end(), c[0].begin()));
    EXPECT_NE(a, std::vector(d.begin(), d.begin() + 3));
    // The first step of SplitMix64 from 3 XOR 0x5EEDC0DE, by hand.
    std::uint64_t s = 3 ^ 0x5EEDC0DEull;
    s += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = (s ^ (s >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The sign is the top bit. SplitMix64 ends with one more step, z ^ (z >> 31), which can't
    // change that bit, so the hand calculation can leave it out.
    EXPECT_EQ(a[0][0], C((z >> 63) ? -1.0 : 1.0, 0));
    int plus = 0, total = 0;
    for (const auto& v : ct::rademacher(8, 1000))
        for (C e : v) {
            ASSERT_TRUE(e == C(1, 0) || e == C(-1, 0));
            plus += e.real() > 0;
            ++total;
        }
    // Of 8000 fair signs the share of plus ones varies by about 0.0056 (0.5/√8000), so 0.03 is
    // more than five times the usual spread.
    EXPECT_NEAR(static_cast<double>(plus) / total, 0.5, 0.03);
}

// ---- shifted systems ----

TEST(Shifts, MatrixCarriesTheDiagonalAndSumsDuplicates) {
    const std::vector<Triplet> a = {{0, 1, C(2, 0)}, {0, 1, C(2, 0)}, {2, 2, C(1, 1)}};
    // B has a single entry off the diagonal. With it, neither matrix has anything at (0, 0) or (1,
    // 1), which lets the check further down show that these places are kept in the pattern all the
    // same.
    const std::vector<Triplet> b = {{1, 0, C(0, 1)}};
    const C z(0.5, -2);
    for (bool with_b : {false, true}) {
        ct::Problem p{a, 3, std::nullopt, std::nullopt};
        if (with_b) p.b = b;
        auto ops = ct::Operators::make(p);
        ASSERT_TRUE(ops.has_value());
        ct::Shifts sh(p, std::move(*ops));
        auto m = sh.matrix(z);
        ASSERT_TRUE(m.has_value());
        Eigen::MatrixXcd dense = Eigen::MatrixXcd::Zero(3, 3);
        // The matrix is stored by columns: the entries of column j lie from column_starts[j] up
        // to, but not including, column_starts[j + 1].
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t s = m->column_starts[j]; s < m->column_starts[j + 1]; ++s)
                dense(static_cast<Eigen::Index>(m->row_indices[s]), static_cast<Eigen::Index>(j)) = m->values[s];
        // The shifted matrix is z·B - A, with the identity standing in when there is no B. The two
        // entries of 2 at (0, 1) must come out as one -4.
        Eigen::MatrixXcd want = -dense_of(3, a);
        if (with_b) {
            want += z * dense_of(3, b);
        } else {
            want += z * Eigen::MatrixXcd::Identity(3, 3);
        }
        EXPECT_LT((dense - want).norm(), 1e-15);
        // The full diagonal is in the pattern whatever z and B are.
        for (std::size_t j = 0; j < 3; ++j) {
            bool diag = false;
            for (std::size_t s = m->column_starts[j]; s < m->column_starts[j + 1]; ++s) diag |= m->row_indices[s] == j;
            EXPECT_TRUE(diag);
        }
        // Repeated entries count twice in the products too.
        const auto y = sh.operators().a.apply(std::vector<C>{1, 1, 1});
        EXPECT_EQ(y[0], C(4, 0));
    }
}

TEST(Shifts, RefinedSolvesAgainstTheDenseMatrix) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 400;
    std::vector<Triplet> a, b;
    for (std::size_t i = 0; i < n; ++i) {
        a.push_back({i, i, C(4 + u(g), u(g))});
        // Bands at distances 1, 7 and 31 from the diagonal make the factorization fill in, unlike
        // a diagonal or tridiagonal matrix.
        for (std::size_t d : {1u, 7u, 31u})
            if (i + d < n) {
                a.push_back({i, i + d, C(u(g), u(g))});
                a.push_back({i + d, i, C(u(g), u(g))});
            }
        b.push_back({i, i, C(1 + 0.5 * u(g), 0)});
    }
    const Eigen::MatrixXcd da = dense_of(n, a), db = dense_of(n, b);
    for (bool with_b : {false, true}) {
        ct::Problem p{a, n, std::nullopt, std::nullopt};
        if (with_b) p.b = b;
        auto ops = ct::Operators::make(p);
        ASSERT_TRUE(ops.has_value());
        ct::Shifts sh(p, std::move(*ops));
        // One analysis, made at the shift 1 + i, serves every z below. That works because the
        // pattern is the same for every shift, with the full diagonal in it.
        auto an = sh.analysis(C(1, 1));
        ASSERT_TRUE(an.has_value()) << an.error().to_text();
        sh.set_analysis(*an);
        // The default refinement level and the solver's looser one.
        for (double level : {1e-15, 1e-12})
            for (C z : {C(1, 1), C(-2, 0.5), C(0, 0)}) {
                sh.set_refinement(level);
                auto f = sh.factor(z);
                ASSERT_TRUE(f.has_value()) << f.error().to_text();
                std::vector<C> rhs(n);
                for (auto& e : rhs) e = C(u(g), u(g));
                const auto x = sh.solve(*f, rhs, z);
                // The check uses a dense z·B - A built on its own, so it doesn't lean on the
                // sparse assembly. At z = 0 the system is simply -A.
                const Eigen::MatrixXcd mz = z * (with_b ? db : Eigen::MatrixXcd::Identity(n, n)) - da;
                Eigen::Map<const Eigen::VectorXcd> xv(x.data(), n), rv(rhs.data(), n);
                // The residual is measured against the right side. At the level 1e-15 rounding
                // decides and 1e-13 is allowed; at 1e-12 the level itself is the limit.
                EXPECT_LT((mz * xv - rv).norm(), std::max(1e-13, level) * rv.norm());
                // Solving a block must give the same bits as solving its vector alone, hence the
                // exact comparison.
                const auto many = sh.solve_many(*f, std::vector<std::vector<C>>{rhs}, z);
                EXPECT_EQ(many.at(0), x);
            }
    }
}

TEST(Shifts, RefusesSizesThatCannotBeHeld) {
    const std::vector<Triplet> a = {{0, 0, C(1, 0)}};
    auto q = ct::Quadrature::trapezoid(4, false, circle(0, 1));
    ASSERT_TRUE(q.has_value());
    // A single entry, but a huge size: the full diagonal needs n places and the column starts n +
    // 1. For the second size n + 1 wraps round to 0, so the size has to be checked before it is
    // used in a sum.
    for (std::size_t n : {std::size_t{1} << 62, ~std::size_t{0}}) {
        ct::Problem p{a, n, std::nullopt, std::nullopt};
        auto r = ct::solve_until(p, *q, [](C) { return true; }, ct::Options{}, never);
        ASSERT_TRUE(r.failed());
        // 39 is the length of the fixed beginning of the message; the wording after it is left
        // open.
        EXPECT_EQ(what_reason(r.error()).substr(0, 39), "contour eigensolver|the shifted matrix:");
    }
}

TEST(Shifts, RefusesEntriesOutsideTheMatrix) {
    // Indices count from 0, so column 3 is the first one outside a 3 x 3 matrix, and the bad
    // triplet is number 1. The refusal comes when the operators are made, before any shift is
    // chosen.
    const std::vector<Triplet> a = {{0, 0, C(1, 0)}, {1, 3, C(1, 0)}};
    ct::Problem p{a, 3, std::nullopt, std::nullopt};
    auto ops = ct::Operators::make(p);
    ASSERT_FALSE(ops.has_value());
    EXPECT_EQ(what_reason(ops.error()),
              "contour eigensolver|the shifted matrix: entry 1 at row 1 and column 3 lies outside the 3 x 3 matrix");
}

// ---- orthonormalization and Rayleigh–Ritz ----

TEST(Orthonormalize, DropsAnnihilatedAndRepeatedDirections) {
    const std::vector<C> e0 = {1, 0, 0}, e1 = {0, C(0, 2), 0}, tiny = {0, 0, 1e-15};
    // Zero vectors have no direction to keep, so a block of them gives an empty result and not an
    // error.
    EXPECT_TRUE(ct::orthonormalize({{0, 0, 0}, {0, 0, 0}}).empty());
    EXPECT_EQ(ct::orthonormalize({e0, e0}).size(), 1u);
    const auto q = ct::orthonormalize({e0, tiny, e1});
    ASSERT_EQ(q.size(), 2u);
    // The third input becomes the second output, since the tiny vector between them is dropped. It
    // is divided by its length 2 and keeps its phase: 2i becomes i.
    EXPECT_EQ(q[1], (std::vector<C>{0, C(0, 1), 0}));
    // A random block comes out orthonormal.
    std::mt19937_64 g(1);
    std::normal_distribution<double> d;
    ct::Block s(6, std::vector<C>(50));
    for (auto& v : s)
        for (auto& e : v) e = C(d(g), d(g));
    // Vector 4 now repeats vector 1, so five of the six directions are left.
    s[4] = s[1];
    const auto r = ct::orthonormalize(s);
    ASSERT_EQ(r.size(), 5u);
    for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t j = 0; j < r.size(); ++j) {
            C ip = 0;
            // The left factor is conjugated, as the inner product of complex vectors requires.
            // Without that, even a unit vector could fail to give 1.
            for (std::size_t t = 0; t < 50; ++t) ip += std::conj(r[i][t]) * r[j][t];
            EXPECT_LT(modulus(ip - (i == j ? 1.0 : 0.0)), 1e-14);
        }
}

TEST(Ritz, UnitVectorsProjectTheLeadingBlock) {
    // A upper triangular: the leading 2 × 2 block has the eigenvalues 1 and 3.
    const std::vector<Triplet> a = {{0, 0, C(1, 0)}, {0, 1, C(5, 0)}, {1, 1, C(3, 0)}, {2, 1, C(7, 0)}, {2, 2, C(9, 0)}};
    ct::Problem p{a, 3, std::nullopt, std::nullopt};
    auto ops = ct::Operators::make(p);
    ASSERT_TRUE(ops.has_value());
    int calls = 0;
    // The basis is the first two unit vectors, so the projection is the block with rows (1, 5) and
    // (0, 3). The predicate accepts every value and counts how often it is asked, once for each of
    // the two.
    auto c = ct::ritz(*ops, {{1, 0, 0}, {0, 1, 0}}, [&](C) { ++calls; return true; }, 2.0);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->size(), 2u);
    EXPECT_EQ(calls, 2);
    for (const auto& cand : *c) {
        const bool one = modulus(cand.value - 1.0) < 1e-14;
        EXPECT_TRUE(one || modulus(cand.value - 3.0) < 1e-14);
        // e0 is an exact eigenvector; the other Ritz vector leaks into row 2.
        if (one) EXPECT_LT(cand.residual, 1e-15);
        else EXPECT_GT(cand.residual, 1.0);
    }
    // A pencil with a singular projected B gives an infinite Ritz value, skipped without asking.
    const std::vector<Triplet> b = {{0, 0, C(1, 0)}};
    ct::Problem pb{a, 3, std::span<const Triplet>(b), std::nullopt};
    auto opsb = ct::Operators::make(pb);
    ASSERT_TRUE(opsb.has_value());
    calls = 0;
    auto cb = ct::ritz(*opsb, {{1, 0, 0}, {0, 1, 0}}, [&](C) { ++calls; return true; }, 2.0);
    ASSERT_TRUE(cb.has_value()) << cb.error().to_text();
    // The projected B has rows (1, 0) and (0, 0). The determinant of the small pencil is then 3·(1
    // - λ), so 1 is its one finite value and the predicate is asked once.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(cb->size(), 1u);
    EXPECT_LT(modulus((*cb)[0].value - 1.0), 1e-14);
}

// ---- the driver ----


// Matches the found values one to one against the wanted ones.
void expect_same_values(std::vector<C> found, std::vector<C> want, double tol) {
    // The sizes must agree before the loop, or the search could run on an empty list. A fatal
    // assertion in a helper leaves the helper only; the test that called it goes on.
    ASSERT_EQ(found.size(), want.size());
    for (C w : want) {
        auto it = std::min_element(found.begin(), found.end(), [&](C a, C b) { return modulus(a - w) < modulus(b - w); });
        EXPECT_LT(modulus(*it - w), tol) << "missing " << w;
        // A match is taken out, so one found value can't stand for two wanted ones when
        // eigenvalues are close together.
        found.erase(it);
    }
}

TEST(ContourSolve, FindsEveryEigenvalueInsideCirclesAndEllipses) {
    struct Case {
        Grid grid;
        C centre;
        double ra, rb;  // semi-axes of an ellipse (a circle when equal)
        std::size_t points;
        bool symmetric;
    };
    const std::vector<Case> cases = {
        // Real pencil on a real-centred circle: half the nodes, real sums.
        {{40, 50, 4.0, 0.0, 3.6, 4.0, 3.6}, C(-14.6, 0), 0.12, 0.12, 16, true},
        // The same pencil, all nodes in complex arithmetic.
        {{40, 50, 4.0, 0.0, 3.6, 4.0, 3.6}, C(-14.6, 0), 0.12, 0.12, 16, false},
        // Complex non-normal pencil in a flat ellipse.
        {{20, 25, C(2, 1), C(-2, 1), C(1.6, 0.6), 2.0, C(1.4, 1.2)}, C(-7.5, -1.2), 0.4, 0.25, 24, false},
    };
    for (const Case& c : cases) {
        const auto t = c.grid.triplets();
        ct::Problem p{t, c.grid.n(), std::nullopt, std::nullopt};
        // An ellipse and its derivative by the angle. With equal semi-axes this is the circle
        // again, so one curve serves all the cases.
        auto curve = [&](double s) {
            const C e(c.ra * std::cos(s), c.rb * std::sin(s));
            return std::pair{c.centre + e, C(-c.ra * std::sin(s), c.rb * std::cos(s))};
        };
        // Dividing by the semi-axes turns the ellipse into the unit circle. The test is strict, so
        // a point on the boundary counts as outside.
        auto inside = [&](C z) {
            const double x = (z.real() - c.centre.real()) / c.ra, y = (z.imag() - c.centre.imag()) / c.rb;
            return x * x + y * y < 1;
        };
        auto q = ct::Quadrature::trapezoid(c.points, c.symmetric, curve);
        ASSERT_TRUE(q.has_value());
        ct::Options opt{std::nullopt, 1e-10, 40};
        auto r = ct::solve_until(p, *q, inside, opt, never);
        ASSERT_FALSE(r.failed()) << r.error().to_text();
        ASSERT_TRUE(r.done());
        const ct::Outcome& out = *r;
        std::vector<C> want;
        for (C l : c.grid.spectrum())
            if (inside(l)) want.push_back(l);
        // Makes sure that the region holds enough eigenvalues for the comparison to mean
        // something.
        ASSERT_GE(want.size(), 5u);
        std::vector<C> found;
        for (const auto& pr : out.pairs) found.push_back(pr.value);
        expect_same_values(found, want, 1e-7);
        ASSERT_EQ(out.residuals.size(), out.pairs.size());
        const eigen::Rows a = eigen::Rows::make(c.grid.n(), t);
        double scale = 0;
        // Residuals are reported relative to the largest modulus among the nodes. The loop below
        // computes |Ax - λx| afresh, divides it by this scale and compares it with the reported
        // number.
        for (C z : q->nodes) scale = std::max(scale, modulus(z));
        for (std::size_t i = 0; i < out.pairs.size(); ++i) {
            EXPECT_LE(out.residuals[i], 1e-10);
            const auto& x = out.pairs[i].vector;
            const auto ax = a.apply(x);
            double r2 = 0;
            for (std::size_t j = 0; j < x.size(); ++j) r2 += std::norm(ax[j] - out.pairs[i].value * x[j]);
            EXPECT_NEAR(std::sqrt(r2) / scale, out.residuals[i], 1e-12);
        }
        EXPECT_GT(out.estimate, 0.5 * static_cast<double>(want.size()));
        EXPECT_GE(out.rank, want.size());
        EXPECT_GE(out.passes, 2u);
    }
}

TEST(ContourSolve, GeneralizedPencilAgainstDenseSpectrum) {
    const std::size_t n = 300;
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<Triplet> a, b;
    for (std::size_t i = 0; i < n; ++i) {
        // The diagonal rises by 1/30 per row from 0 to nearly 10. The circle from 3.4 to 4.6 spans
        // 1.2, or about 36 such steps, so many eigenvalues lie inside and some lie close to the
        // boundary.
        a.push_back({i, i, C(static_cast<double>(i) / 30.0, 0.1 * u(g))});
        if (i + 1 < n) a.push_back({i, i + 1, C(0.2 * u(g), 0.2 * u(g))});
        if (i + 3 < n) a.push_back({i + 3, i, C(0.1 * u(g), 0)});
        b.push_back({i, i, C(1 + 0.3 * u(g), 0)});
        if (i + 1 < n) b.push_back({i, i + 1, C(0.05 * u(g), 0)});
    }
    const Eigen::MatrixXcd da = dense_of(n, a), db = dense_of(n, b);
    // The pencil is turned into an ordinary dense problem, B⁻¹A. B can be inverted because it is
    // upper triangular with a diagonal between 0.7 and 1.3.
    const auto ref = dense_spectrum(db.inverse() * da);
    const C centre(4, 0);
    const double radius = 0.6;
    auto inside = [&](C z) { return modulus(z - centre) < radius; };
    std::vector<C> want;
    for (C l : ref)
        if (inside(l)) want.push_back(l);
    ASSERT_GE(want.size(), 10u);
    ct::Problem p{a, n, std::span<const Triplet>(b), std::nullopt};
    auto q = ct::Quadrature::trapezoid(24, false, circle(centre, radius));
    ASSERT_TRUE(q.has_value());
    auto r = ct::solve_until(p, *q, inside, ct::Options{std::nullopt, 1e-11, 40}, never);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    std::vector<C> found;
    for (const auto& pr : r->pairs) found.push_back(pr.value);
    expect_same_values(found, want, 1e-8);
    for (const auto& pr : r->pairs) {
        Eigen::Map<const Eigen::VectorXcd> x(pr.vector.data(), n);
        // Vectors have unit length in the plain 2-norm, with a B as well, so the bound on the
        // residual below is an absolute one.
        EXPECT_NEAR(x.norm(), 1, 1e-12);
        EXPECT_LT((da * x - pr.value * (db * x)).norm(), 1e-9);
    }
}

TEST(ContourSolve, ResultsDoNotDependOnTheThreadCount) {
    const Grid grid{20, 25, C(2, 1), C(-2, 1), C(1.6, 0.6), 2.0, C(1.4, 1.2)};
    const auto t = grid.triplets();
    ct::Problem p{t, grid.n(), std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(12, false, circle(C(-7, -1), 0.2));
    ASSERT_TRUE(q.has_value());
    auto inside = [](C z) { return modulus(z - C(-7, -1)) < 0.2; };
    std::vector<ct::Outcome> outs;
    for (int threads : {1, 2, 4}) {
        // The arena caps how many threads work on the solve inside it, so one test can compare
        // several thread counts.
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            auto r = ct::solve_until(p, *q, inside, ct::Options{std::nullopt, 1e-10, 40}, never);
            ASSERT_FALSE(r.failed()) << r.error().to_text();
            ASSERT_TRUE(r.done());
            outs.push_back(std::move(*r));
        });
    }
    // A fatal assertion inside the lambda leaves only the lambda. This count catches a run that
    // ended early before the results are indexed.
    ASSERT_EQ(outs.size(), 3u);
    ASSERT_FALSE(outs[0].pairs.empty());
    for (std::size_t i = 1; i < 3; ++i) {
        ASSERT_EQ(outs[i].pairs.size(), outs[0].pairs.size());
        // Exact equality on purpose: the sums must be added in an order that doesn't depend on
        // which thread finishes first.
        EXPECT_EQ(outs[i].residuals, outs[0].residuals);
        EXPECT_EQ(outs[i].estimate, outs[0].estimate);
        EXPECT_EQ(outs[i].passes, outs[0].passes);
        for (std::size_t j = 0; j < outs[0].pairs.size(); ++j) {
            EXPECT_EQ(outs[i].pairs[j].value, outs[0].pairs[j].value);
            EXPECT_EQ(outs[i].pairs[j].vector, outs[0].pairs[j].vector);
        }
    }
}

TEST(ContourSolve, OptionAndSizeRefusals) {
    const Grid grid{40, 50, 4.0, 0.0, 3.6, 4.0, 3.6};
    const auto t = grid.triplets();
    ct::Problem p{t, grid.n(), std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(-12.0, 0), 0.3));
    ASSERT_TRUE(q.has_value());
    auto inside = [](C z) { return modulus(z - C(-12.0, 0)) < 0.3; };
    // One eigenvalue alone in a small circle: the block is not grown.
    auto q1 = ct::Quadrature::trapezoid(16, true, circle(C(-15.142269, 0), 0.02));
    ASSERT_TRUE(q1.has_value());
    auto inside1 = [](C z) { return modulus(z - C(-15.142269, 0)) < 0.02; };
    struct Case {
        ct::Options opt;
        std::string want;
    };
    const std::string opts = "contour eigensolver|the tolerance must be positive and the iterations at least 1";
    // The order of the checks shows in the fifth case: its subspace and its tolerance are both
    // bad, and the message is the one about the tolerance. The last case has valid options but
    // allows one pass for a tolerance that it can't meet.
    const std::vector<Case> cases = {
        {{std::nullopt, 0.0, 10}, opts},
        {{std::nullopt, -1.0, 10}, opts},
        {{std::nullopt, std::nan(""), 10}, opts},
        {{std::nullopt, 1e-10, 0}, opts},
        {{0, 0.0, 10}, opts},
        {{0, 1e-10, 10}, "contour eigensolver|the subspace must hold at least 1 vector"},
        {{std::nullopt, 1e-16, 1},
         "contour eigensolver|the eigenpairs inside the region didn't converge in 1 filter passes (subspace 8); more "
         "quadrature points or a larger subspace may help"},
    };
    for (const Case& c : cases) {
        auto r = ct::solve_until(p, *q1, inside1, c.opt, never);
        ASSERT_TRUE(r.failed()) << c.want;
        EXPECT_EQ(what_reason(r.error()), c.want);
    }
    // A fixed subspace below the estimate fails on the first pass.
    auto r = ct::solve_until(p, *q, inside, ct::Options{4, 1e-10, 10}, never);
    ASSERT_TRUE(r.failed());
    const std::string msg = what_reason(r.error());
    // The estimate is printed with one decimal.
    const std::string head = "contour eigensolver|the region holds about ";
    const std::string tail = " eigenvalues, more than the subspace of 4: give a larger subspace or a smaller region";
    // The lengths are compared first, because the subtractions below are unsigned and would wrap
    // round for a shorter message.
    ASSERT_GT(msg.size(), head.size() + tail.size());
    EXPECT_EQ(msg.substr(0, head.size()), head);
    EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail);
    const std::string number = msg.substr(head.size(), msg.size() - head.size() - tail.size());
    ASSERT_GE(number.size(), 3u);
    // One decimal means that the point is the last character but one, as in 12.3.
    EXPECT_EQ(number[number.size() - 2], '.') << msg;
    EXPECT_GT(std::stod(number), 4.0);
    // An empty problem answers before any check.
    ct::Problem empty{{}, 0, std::nullopt, std::nullopt};
    // The subspace, tolerance and iterations are all values that would be refused for a matrix
    // with rows. With size 0 the solver succeeds with no pairs and no passes.
    auto e = ct::solve_until(empty, *q, inside, ct::Options{0, 0.0, 0}, never);
    ASSERT_FALSE(e.failed());
    ASSERT_TRUE(e.done());
    EXPECT_TRUE(e->pairs.empty());
    EXPECT_EQ(e->passes, 0u);
}

TEST(ContourSolve, StopsBeforeTheFirstBatch) {
    const Grid grid{40, 50, 4.0, 0.0, 3.6, 4.0, 3.6};
    const auto t = grid.triplets();
    ct::Problem p{t, grid.n(), std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(-14.6, 0), 0.12));
    ASSERT_TRUE(q.has_value());
    int calls = 0;
    // The first question is answered yes, and the count of 1 shows that nothing is asked after it.
    auto r = ct::solve_until(p, *q, [](C) { return true; }, ct::Options{}, [&] { return ++calls >= 1; });
    ASSERT_FALSE(r.failed());
    EXPECT_TRUE(r.stopped());
    EXPECT_EQ(calls, 1);
    // A later stop, asked between the fronts of the first batch's
    // factorizations (from the pool's threads), ends the iteration there.
    std::atomic<int> asked{0};
    // The counter is atomic because several threads may ask at once. For the same reason the count
    // is only bounded from below: others may still ask while the third answer is on its way.
    auto later = ct::solve_until(p, *q, [](C) { return true; }, ct::Options{}, [&] { return ++asked >= 3; });
    ASSERT_FALSE(later.failed());
    EXPECT_TRUE(later.stopped());
    EXPECT_GE(asked.load(), 3);
}

TEST(ContourSolve, RegionWithoutEigenvaluesGivesNoPairs) {
    const Grid grid{40, 50, 4.0, 0.0, 3.6, 4.0, 3.6};
    const auto t = grid.triplets();
    ct::Problem p{t, grid.n(), std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(20.0, 0), 0.5));
    ASSERT_TRUE(q.has_value());
    // An empty region is a normal outcome with no pairs, not a failure. The estimate comes from
    // random probes and so is merely close to 0.
    auto r = ct::solve_until(p, *q, [](C z) { return modulus(z - C(20.0, 0)) < 0.5; }, ct::Options{}, never);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    EXPECT_TRUE(r->pairs.empty());
    EXPECT_LT(std::fabs(r->estimate), 0.5);
}

}  // namespace

namespace {

// Diagonal A = diag(1 … n) on the library's LU (no shared analysis).
struct DiagonalShifts {
    // Members are initialized in the order they are declared: p is built from a, and sh from p.
    // Moving one of them would have it built from a member that doesn't exist yet.
    std::vector<Triplet> a;
    ct::Problem p;
    ct::Shifts sh;
    static std::vector<Triplet> diag(std::size_t n) {
        std::vector<Triplet> t;
        for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, C(static_cast<double>(i + 1), 0)});
        return t;
    }
    explicit DiagonalShifts(std::size_t n)
        : a(diag(n)), p{a, n, std::nullopt, std::nullopt}, sh(p, *ct::Operators::make(p)) {}
};

TEST(Shifts, LibraryLuSolvesAndReportsSingularNodes) {
    DiagonalShifts d(6);
    auto f = d.sh.factor(C(0.5, 1));
    ASSERT_TRUE(f.has_value());
    // No analysis was set on these shifts, so the factors come from the library's LU and own() is
    // false.
    EXPECT_FALSE(f->own());
    const auto x = d.sh.solve(*f, std::vector<C>(6, C(1, 0)), C(0.5, 1));
    // The matrix is diagonal, so each unknown stands alone: x[i] = 1/(z - (i + 1)).
    for (std::size_t i = 0; i < 6; ++i) EXPECT_LT(modulus(x[i] - 1.0 / (C(0.5, 1) - static_cast<double>(i + 1))), 1e-15);
    // 3 is the third diagonal entry, so z - 3 is exactly 0 there and the factorization has no
    // pivot.
    auto bad = d.sh.factor(C(3, 0));
    ASSERT_FALSE(bad.has_value());
    const std::string msg = what_reason(bad.error());
    EXPECT_EQ(msg.substr(0, 60), "contour eigensolver|the shifted matrix at 3+0i is singular: ") << msg;
}

TEST(Filter, FirstFailingNodeWinsAndRealModeStaysReal) {
    DiagonalShifts d(6);
    ct::Quadrature q;
    // The nodes 5 and 3 hit eigenvalues of diag(1 … 6) and the other two do not. On four threads
    // the node 3 may well fail first, but the error must name 5, which comes earlier in the list.
    q.nodes = {C(0.5, 0), C(5, 0), C(2.5, 1), C(3, 0)};
    q.weights = {C(1, 0), C(1, 0), C(1, 0), C(1, 0)};
    for (int threads : {1, 4}) {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            std::vector<std::optional<ct::Factors>> slots(4);
            // With four threads the questions may come from several of them at once, so the count
            // must be atomic.
            std::atomic<int> calls{0};
            auto r = ct::filter(d.sh, q, 4, ct::Mode::Complex, slots, ct::rademacher(2, 6), [&] { ++calls; return false; });
            ASSERT_TRUE(r.failed());
            EXPECT_EQ(what_reason(r.error()).substr(0, 58), "contour eigensolver|the shifted matrix at 5+0i is singular");
            // Asked before each batch and before both phases of each node's
            // factorization: one node a batch on one thread (the second
            // fails), all four at once on four.
            EXPECT_EQ(calls.load(), threads == 1 ? 2 * (1 + 2) : 1 + 4 * 2);
        });
    }
    // Two nodes of a real pencil: twice the real part, nothing imaginary.
    ct::Quadrature half;
    // Node 3 is the conjugate of node 0 and node 2 that of node 1, with weights to match. The real
    // mode therefore needs the first two nodes and two slots, while the complex run below takes
    // all four.
    half.nodes = {C(2.5, 0.5), C(4, 2), C(4, -2), C(2.5, -0.5)};
    half.weights = {C(0.1, 0.2), C(0.3, -0.1), C(0.3, 0.1), C(0.1, -0.2)};
    half.symmetric = true;
    std::vector<std::optional<ct::Factors>> slots(2);
    const auto v = ct::rademacher(3, 6);
    auto r = ct::filter(d.sh, half, 2, ct::Mode::Real, slots, v, never);
    ASSERT_TRUE(r.done());
    std::vector<std::optional<ct::Factors>> all(4);
    auto full = ct::filter(d.sh, half, 4, ct::Mode::Complex, all, v, never);
    ASSERT_TRUE(full.done());
    for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < 6; ++i) {
            // Compared with exact zero: the real mode has to leave out the imaginary parts, not
            // rely on them to cancel in rounding.
            EXPECT_EQ((*r)[j][i].imag(), 0.0);
            EXPECT_LT(modulus((*r)[j][i] - (*full)[j][i]), 1e-14);
            // Each entry is Σ w_k v_i / (z_k − a_i) on the diagonal.
            C want = 0;
            for (std::size_t k = 0; k < 4; ++k) want += half.weights[k] * v[j][i] / (half.nodes[k] - static_cast<double>(i + 1));
            EXPECT_LT(modulus((*full)[j][i] - want), 1e-14);
        }
    // Slots are kept only with the keep flag.
    EXPECT_FALSE(slots[0].has_value());
    // With the flag set the factors stay in their slots after the call, ready for another pass
    // over the same nodes.
    d.sh.set_keep(true);
    auto kept = ct::filter(d.sh, half, 2, ct::Mode::Real, slots, v, never);
    ASSERT_TRUE(kept.done());
    EXPECT_TRUE(slots[0].has_value() && slots[1].has_value());
}

// The filtered block is the same to the bit in batches of any size, on any
// number of threads, with the factors kept or made again in every pass, in
// both accumulation modes (a real pencil on a symmetric curve, and all the
// nodes in complex sums).
TEST(Filter, SumsDoNotDependOnTheBatchSizeOrTheThreadCount) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1, 1);
    const std::size_t n = 300;
    std::vector<Triplet> a;
    for (std::size_t i = 0; i < n; ++i) {
        a.push_back({i, i, C(4 + u(g), 0)});
        for (std::size_t d : {1u, 17u})
            if (i + d < n) {
                a.push_back({i, i + d, C(u(g), 0)});
                a.push_back({i + d, i, C(u(g), 0)});
            }
    }
    const ct::Problem p{a, n, std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(8, true, circle(C(4, 0), 1.5));
    ASSERT_TRUE(q.has_value());
    const auto v = ct::rademacher(3, n);
    for (ct::Mode mode : {ct::Mode::Real, ct::Mode::Complex}) {
        // The real mode works on half of the 8 nodes. A batch of 3 divides neither 4 nor 8, so its
        // last batch is a short one: 3 + 1 or 3 + 3 + 2.
        const std::size_t c = mode == ct::Mode::Real ? 4 : 8;
        // The first result in a mode is the reference for the other runs in that mode. It starts
        // empty for each mode, so the real and the complex sums are not compared with each other.
        std::optional<ct::Block> first;
        for (int threads : {1, 3})
            for (std::size_t batch : {1u, 2u, 3u, 0u})
                for (bool keep : {false, true}) {
                    oneapi::tbb::task_arena arena(threads);
                    arena.execute([&] {
                        ct::Shifts sh(p, *ct::Operators::make(p));
                        sh.set_analysis(*sh.analysis(q->nodes[0]));
                        sh.set_keep(keep);
                        std::vector<std::optional<ct::Factors>> slots(c);
                        // The second pass is what tests the slots: with keep it finds the factors
                        // of the first pass there, without it they are made again. Both ways must
                        // give the same bits.
                        for (int pass = 0; pass < 2; ++pass) {
                            auto r = ct::filter(sh, *q, c, mode, slots, v, never, batch);
                            ASSERT_TRUE(r.done());
                            if (!first) first = *r;
                            EXPECT_EQ(*r, *first) << threads << batch << keep << pass;
                            for (const auto& slot : slots) EXPECT_EQ(slot.has_value(), keep);
                        }
                    });
                }
    }
}

TEST(ContourSolve, DiagonalMatrixFindsExactlyTheIntegersInside) {
    std::vector<Triplet> a;
    for (std::size_t i = 0; i < 100; ++i) a.push_back({i, i, C(static_cast<double>(i + 1), 0)});
    ct::Problem p{a, 100, std::nullopt, std::nullopt};
    // The circle reaches from 7.7 to 12.7, so it holds 8 to 12. The nearest eigenvalue outside is
    // 13, 2.8 from the centre against a radius of 2.5.
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(10.2, 0), 2.5));
    ASSERT_TRUE(q.has_value());
    auto r = ct::solve_until(p, *q, [](C z) { return modulus(z - C(10.2, 0)) < 2.5; }, ct::Options{}, never);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    std::vector<C> found;
    for (const auto& pr : r->pairs) found.push_back(pr.value);
    expect_same_values(found, {8, 9, 10, 11, 12}, 1e-10);
}

}  // namespace

namespace {

TEST(ContourSolve, NonFiniteMatrixIsRefused) {
    std::vector<Triplet> a;
    for (std::size_t i = 0; i < 100; ++i) a.push_back({i, i, C(static_cast<double>(i + 1), 0)});
    // One bad entry in the middle of the diagonal is enough. The test asks for a failure and
    // leaves the wording open.
    a[40].value = C(std::nan(""), 0);
    ct::Problem p{a, 100, std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(10.2, 0), 2.5));
    ASSERT_TRUE(q.has_value());
    auto r = ct::solve_until(p, *q, [](C z) { return modulus(z - C(10.2, 0)) < 2.5; }, ct::Options{}, never);
    // Refused by the own solver's analysis, whose message it is.
    ASSERT_TRUE(r.failed());
}

}  // namespace

namespace {

std::vector<Triplet> diagonal(std::size_t n) {
    std::vector<Triplet> a;
    for (std::size_t i = 0; i < n; ++i) a.push_back({i, i, C(static_cast<double>(i + 1), 0)});
    return a;
}

// Runs the solver on diag(1 … n) with a circle on the real axis, so the eigenvalues inside are
// simply the whole numbers between centre - radius and centre + radius.
halt::Outcome<ct::Outcome> on_diagonal(std::size_t n, double centre, double radius,
                                       std::optional<std::size_t> subspace, double tolerance) {
    const auto a = diagonal(n);
    ct::Problem p{a, n, std::nullopt, std::nullopt};
    auto q = ct::Quadrature::trapezoid(16, true, circle(C(centre, 0), radius));
    // A fatal assertion can't be used in a function that returns a value, so this one reports the
    // failure and goes on.
    EXPECT_TRUE(q.has_value());
    return ct::solve_until(p, *q, [&](C z) { return modulus(z - C(centre, 0)) < radius; },
                           ct::Options{subspace, tolerance, 60}, never);
}

// Unreachable tolerances: a block whose far directions die out fails with
// the stall message at its rank; a full-rank block is doubled first (the
// radius 0.99 keeps eight neighbours of 10 alive) and stalls at 16.
TEST(ContourSolve, StallFailsAfterDoublingAFullRankBlock) {
    // With 16 nodes a direction at distance d from the centre is damped by 1/(1 + (d/r)^16). For
    // the radius 0.5 the neighbours at distance 1 shrink to about 1.5e-5. For 0.99 they keep about
    // 0.46, so they fill the block and it has to grow.
    for (const auto& [radius, block] : {std::pair{0.5, std::size_t{8}}, std::pair{0.99, std::size_t{16}}}) {
        auto r = on_diagonal(100, 10, radius, std::nullopt, 1e-300);
        ASSERT_TRUE(r.failed());
        const std::string msg = what_reason(r.error());
        const std::string head = "contour eigensolver|the residuals stall at ";
        const std::string tail = text::fmt(
            " of {}, swamped by eigenvalues near the region's boundary or of enormous condition (a PML's continuum); "
            "move the boundary away from them, or take more quadrature points",
            block);
        ASSERT_GT(msg.size(), head.size() + tail.size()) << msg;
        EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
        EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
        // "{:.1e}: the filtered subspace has rank k", k below the block
        const std::string middle = msg.substr(head.size(), msg.size() - head.size() - tail.size());
        const std::size_t colon = middle.find(": the filtered subspace has rank ");
        ASSERT_NE(colon, std::string::npos) << msg;
        const std::string residual = middle.substr(0, colon);
        // The residual is printed with one decimal in scientific form, as in 1.2e-16, which puts
        // the point at index 1 and the e at index 3.
        EXPECT_EQ(residual[1], '.') << residual;
        EXPECT_EQ(residual[3], 'e') << residual;
        // The stall sits at rounding level, far above the tolerance of 1e-300 that no run can
        // reach.
        EXPECT_LT(std::stod(residual), 1e-12);
        // 33 is the length of the phrase searched for above, so the number read here is the rank
        // that follows it.
        EXPECT_LT(std::stoul(middle.substr(colon + 33)), block) << msg;
    }
}

// As many Ritz values inside as the block has dimensions: with a fixed
// subspace, or when the block cannot grow (n = 6 is the cap), the call fails.
TEST(ContourSolve, RitzValuesFillingTheBlockFail) {
    const std::string head = "contour eigensolver|the subspace of ";
    // The first circle reaches from 8.8 to 11.2 and holds 9, 10 and 11, as many as its subspace of
    // 3. The second holds all six eigenvalues. There the block of 6 has rank 5, and 5 Ritz values
    // already count as full: the comparison is with the rank, not with the number of vectors.
    const struct {
        std::size_t n;
        double centre, radius;
        std::optional<std::size_t> subspace;
        std::string want;
    } cases[] = {
        {100, 10, 1.2, 3,
         "3 vectors (rank 3) puts 3 Ritz values inside the region, which may hold more: give a larger subspace or a "
         "smaller region (about 2.9 estimated)"},
        {6, 3.5, 5, std::nullopt,
         "6 vectors (rank 5) puts 5 Ritz values inside the region, which may hold more: give a larger subspace or a "
         "smaller region (about 6.0 estimated)"},
    };
    for (const auto& c : cases) {
        auto r = on_diagonal(c.n, c.centre, c.radius, c.subspace, 1e-10);
        ASSERT_TRUE(r.failed()) << c.want;
        EXPECT_EQ(what_reason(r.error()), head + c.want);
    }
}

// The first pass estimates five eigenvalues inside: the block is redrawn at
// 2 · ⌈5.04⌉ + 8 = 20 vectors, and the first pass does not count as converged.
TEST(ContourSolve, EstimateRegrowsTheBlock) {
    auto r = on_diagonal(100, 10.2, 2.5, std::nullopt, 1e-10);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    std::vector<C> found;
    for (const auto& pr : r->pairs) found.push_back(pr.value);
    expect_same_values(found, {8, 9, 10, 11, 12}, 1e-10);
    EXPECT_NEAR(r->estimate, 5.0, 0.1);
    // A rank of 20 shows that the larger block was used and that none of its directions was
    // dropped.
    EXPECT_EQ(r->rank, 20u);
    EXPECT_GE(r->passes, 2u);
}

}  // namespace
