// Dense Schur decomposition: the form's invariants against random and known
// matrices, the fixed cases of the QR sweep and of reordering, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "eigen/schur.hpp"
#include "helpers.hpp"

namespace {

using eigen::schur::Matrix;
using C = std::complex<double>;

// The same seed gives the same matrix within one build, but the standard fixes neither how
// normal_distribution draws nor which argument of C is evaluated first. Tests may therefore rely
// on properties of the result, not on stored entries.
Matrix random_matrix(Eigen::Index n, unsigned seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> d;
    Matrix a(n, n);
    for (Eigen::Index c = 0; c < n; ++c)
        for (Eigen::Index r = 0; r < n; ++r) a(r, c) = C(d(g), d(g));
    return a;
}

// hypot scales internally, so squaring large or tiny parts can't overflow or underflow on the way
// to the modulus.
double modulus(C z) { return std::hypot(z.real(), z.imag()); }

TEST(Schur, RandomMatricesFactorIntoUnitaryAndTriangular) {
    // The size doubles as the seed, so each size gets its own repeatable matrix.
    for (Eigen::Index n : {2, 3, 7, 40, 81}) {
        const Matrix a = random_matrix(n, static_cast<unsigned>(n));
        auto f = eigen::schur::schur(a);
        ASSERT_TRUE(f.has_value()) << f.error().to_text();
        const Matrix& t = f->t;
        const Matrix& q = f->q;
        // Below the diagonal the zeros must be exact, not merely small, hence the equality without
        // a tolerance.
        for (Eigen::Index c = 0; c < n; ++c)
            for (Eigen::Index r = c + 1; r < n; ++r) ASSERT_EQ(t(r, c), C(0, 0));
        // The tolerance grows with the size, as rounding does: for n = 81 it is 8.1e-12.
        EXPECT_LT((q.adjoint() * q - Matrix::Identity(n, n)).norm(), 1e-13 * n);
        EXPECT_LT((q * t * q.adjoint() - a).norm(), 1e-13 * n * a.norm());
        // The diagonal holds the spectrum of a dense reference solver.
        Eigen::ComplexEigenSolver<Matrix> ref(a, false);
        std::vector<C> want(ref.eigenvalues().begin(), ref.eigenvalues().end());
        for (Eigen::Index i = 0; i < n; ++i) {
            const C v = t(i, i);
            auto best = std::min_element(want.begin(), want.end(),
                                         [&](C x, C y) { return modulus(x - v) < modulus(y - v); });
            EXPECT_LT(modulus(*best - v), 1e-10 * a.norm());
            // Each reference value may be matched only once. Otherwise a diagonal that repeated
            // one eigenvalue and lost another would still pass. Both lists start with n values, so
            // the search never runs on an empty one.
            want.erase(best);
        }
    }
}

TEST(Schur, SmallAndTriangularInputs) {
    auto empty = eigen::schur::schur(Matrix(0, 0));
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->t.size(), 0);
    EXPECT_EQ(empty->q.size(), 0);

    Matrix one(1, 1);
    one(0, 0) = C(2, -3);
    auto f1 = eigen::schur::schur(one);
    ASSERT_TRUE(f1.has_value());
    EXPECT_EQ(f1->t(0, 0), C(2, -3));
    EXPECT_EQ(f1->q(0, 0), C(1, 0));

    // Assigning the triangular view writes zeros below the diagonal. The input is already a Schur
    // form, so it must come back bit for bit with q exactly the identity.
    Matrix up = random_matrix(5, 9).triangularView<Eigen::Upper>();
    auto f = eigen::schur::schur(up);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->t, up);
    EXPECT_EQ(f->q, Matrix::Identity(5, 5));
}

// The eigenvalues are 1 and −1, both at distance 1 from the last diagonal entry 0, so closeness to
// that entry can't choose between them. The expected order, −1 first and 1 last, pins down how the
// tie is broken.
TEST(Schur, SwapMatrixTakesTheTiedShiftOne) {
    Matrix a(2, 2);
    a << C(0), C(1), C(1), C(0);
    auto f = eigen::schur::schur(a);
    ASSERT_TRUE(f.has_value());
    EXPECT_NEAR(f->t(0, 0).real(), -1, 1e-15);
    EXPECT_NEAR(f->t(1, 1).real(), 1, 1e-15);
    EXPECT_EQ(f->t(1, 0), C(0, 0));
}

TEST(Schur, RefusesNonFiniteEntries) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        Matrix a = Matrix::Identity(3, 3);
        // Only the imaginary part of one subdiagonal entry is bad, so a check of real parts or of
        // the diagonal alone would miss it.
        a(2, 1) = C(0, bad);
        auto f = eigen::schur::schur(a);
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(eigen_test::what_reason(f.error()), "eigenproblem|the Rayleigh quotient isn't finite");
    }
}

TEST(Schur, HardCasesConvergeThroughExceptionalShifts) {
    // The cyclic shift has every eigenvalue on the unit circle: Wilkinson
    // shifts alone stall on it.
    for (Eigen::Index n : {3, 8, 16}) {
        Matrix a = Matrix::Zero(n, n);
        // Column i has its single 1 in row i + 1, wrapping at the end: for n = 3 at (1,0), (2,1)
        // and (0,2). The trailing 2 x 2 block then has both eigenvalues 0, and a QR step with
        // shift 0 leaves this matrix unchanged up to phases.
        for (Eigen::Index i = 0; i < n; ++i) a((i + 1) % n, i) = 1;
        auto f = eigen::schur::schur(a);
        ASSERT_TRUE(f.has_value()) << f.error().to_text();
        for (Eigen::Index i = 0; i < n; ++i) EXPECT_NEAR(modulus(f->t(i, i)), 1, 1e-12);
        EXPECT_LT((f->q * f->t * f->q.adjoint() - a).norm(), 1e-12 * n);
    }
}

TEST(SchurOrder, LargestModulusFirstWithStableTies) {
    auto key = [](C z) { return modulus(z); };
    struct Case {
        std::vector<C> diagonal;
        std::vector<C> want;
    };
    // In the third case −2 and 2 tie and keep their input order ahead of 1. In the last the moduli
    // are 1, 5, 5, 4, so 5 stays before −5i.
    const std::vector<Case> cases = {
        {{1, 3, 2}, {3, 2, 1}},
        {{2, -2, 1}, {2, -2, 1}},
        {{1, -2, 2}, {-2, 2, 1}},
        {{C(0, 1), 5, C(0, -5), 4}, {5, C(0, -5), 4, C(0, 1)}},
    };
    for (const Case& c : cases) {
        const auto n = static_cast<Eigen::Index>(c.diagonal.size());
        Matrix t = Matrix::Zero(n, n);
        for (Eigen::Index i = 0; i < n; ++i) {
            t(i, i) = c.diagonal[static_cast<std::size_t>(i)];
            // Nonzero entries above the diagonal make every exchange a real rotation; on a
            // diagonal matrix a plain permutation would do.
            for (Eigen::Index j = i + 1; j < n; ++j) t(i, j) = C(0.3 * (i + 1), -0.2 * j);
        }
        const Matrix a = t;
        Matrix q = Matrix::Identity(n, n);
        eigen::schur::order(t, q, 0, static_cast<std::size_t>(n), key);
        for (Eigen::Index i = 0; i < n; ++i) {
            // Reordering must carry the diagonal values over exactly, so they are compared without
            // a tolerance.
            EXPECT_EQ(t(i, i), c.want[static_cast<std::size_t>(i)]);
            for (Eigen::Index j = 0; j < i; ++j) EXPECT_EQ(t(i, j), C(0, 0));
        }
        EXPECT_LT((q * t * q.adjoint() - a).norm(), 1e-14 * a.norm());
        EXPECT_LT((q.adjoint() * q - Matrix::Identity(n, n)).norm(), 1e-14);
    }
    // Equal entries are never rotated.
    Matrix t = Matrix::Identity(3, 3) * 2.0;
    // Entries 0 and 1 are equal and uncoupled, so a rotation built from them would have length r =
    // 0 and divide by it. Unchanged t and q show that none was applied.
    t(0, 2) = 7;
    Matrix q = Matrix::Identity(3, 3);
    const Matrix before = t;
    eigen::schur::order(t, q, 0, 3, key);
    EXPECT_EQ(t, before);
    EXPECT_EQ(q, Matrix::Identity(3, 3));
}

TEST(SchurOrder, OneSwapIsThePlaneRotationInComplexArithmetic) {
    // Moving the second diagonal entry up applies the rotation (c, s) of
    // (t01, t11 − t00), c = x/r, s = y/r: rows 0, 1 of t become
    // (conj(c)·a + conj(s)·b, c·b − s·a), then columns 0, 1 of t (rows 0, 1)
    // and of q become (c·a + s·b, conj(c)·b − conj(s)·a). The same values
    // made with the library's complex numbers, bit for bit.
    Matrix t(3, 3);
    t << C(1, 0.5), C(0.3, -0.7), C(-1.1, 0.2), C(0), C(2, 1), C(0.4, 0.9), C(0), C(0), C(0.5, -0.25);
    // A full random q, which needn't be unitary here, makes every product in the column update
    // count; an identity would hide wrong terms behind zeros.
    Matrix q = random_matrix(3, 11);
    const Matrix t0 = t, q0 = q;
    // Only position 0 is to be filled. The moduli are about 1.12, 2.24 and 0.56, so the largest is
    // one place below it and exactly one exchange happens.
    eigen::schur::order(t, q, 0, 1, [](C z) { return modulus(z); });
    const C x = t0(0, 1), y = t0(1, 1) - t0(0, 0);
    // Here x = 0.3 − 0.7i and y = 1 + 0.5i, so r = sqrt(0.58 + 1.25), about 1.353. Dividing by r
    // makes |c|² + |s|² = 1, which keeps the rotation unitary.
    const double r = std::hypot(modulus(x), modulus(y));
    const C c = x / r, s = y / r;
    Matrix want_t = t0, want_q = q0;
    for (Eigen::Index col = 0; col < 3; ++col) {
        const C a = t0(0, col), b = t0(1, col);
        want_t(0, col) = std::conj(c) * a + std::conj(s) * b;
        want_t(1, col) = c * b - s * a;
    }
    // The column step must start from the rotated rows, not from t0, for the two steps together to
    // form a similarity transform.
    const Matrix rows_done = want_t;
    // Row 2 is zero in columns 0 and 1, so the column step can skip it in t; q has no such zeros
    // and needs all three rows.
    for (Eigen::Index row = 0; row < 2; ++row) {
        const C a = rows_done(row, 0), b = rows_done(row, 1);
        want_t(row, 0) = c * a + s * b;
        want_t(row, 1) = std::conj(c) * b - std::conj(s) * a;
    }
    for (Eigen::Index row = 0; row < 3; ++row) {
        const C a = q0(row, 0), b = q0(row, 1);
        want_q(row, 0) = c * a + s * b;
        want_q(row, 1) = std::conj(c) * b - std::conj(s) * a;
    }
    // The rotation gives these three entries only up to rounding. They are set to their exact
    // values, with 2 + i now on top and 1 + 0.5i below, because the comparison is bit for bit.
    want_t(1, 0) = 0;
    want_t(0, 0) = t0(1, 1);
    want_t(1, 1) = t0(0, 0);
    for (Eigen::Index j = 0; j < 3; ++j)
        for (Eigen::Index i = 0; i < 3; ++i) {
            EXPECT_EQ(t(i, j), want_t(i, j)) << i << ", " << j;
            EXPECT_EQ(q(i, j), want_q(i, j)) << i << ", " << j;
        }
}

TEST(SchurEigenvector, SolvesTheTriangularSystem) {
    Matrix t = random_matrix(6, 4).triangularView<Eigen::Upper>();
    EXPECT_EQ(eigen::schur::eigenvector(t, 0), std::vector<C>{C(1, 0)});
    for (std::size_t i = 0; i < 6; ++i) {
        const auto y = eigen::schur::eigenvector(t, i);
        // For a triangular matrix the eigenvector of diagonal entry i is zero past position i, so
        // only i + 1 entries are returned and the rest of x stays zero.
        ASSERT_EQ(y.size(), i + 1);
        Eigen::VectorXcd x = Eigen::VectorXcd::Zero(6);
        for (std::size_t j = 0; j <= i; ++j) x(static_cast<Eigen::Index>(j)) = y[j];
        EXPECT_NEAR(x.norm(), 1, 1e-15);
        const auto ii = static_cast<Eigen::Index>(i);
        EXPECT_LT((t * x - t(ii, ii) * x).norm(), 1e-13 * t.norm());
    }
    // A repeated diagonal entry takes the small divisor and still gives a unit vector.
    Matrix r(2, 2);
    // This matrix has only one eigenvector direction, (1, 0). Solving for the second one meets (1
    // − 1)·y[0] = −y[1], whose divisor is zero.
    r << C(1), C(1), C(0), C(1);
    const auto y = eigen::schur::eigenvector(r, 1);
    ASSERT_EQ(y.size(), 2u);
    EXPECT_TRUE(std::isfinite(y[0].real()) && std::isfinite(y[1].real()));
    EXPECT_NEAR(std::norm(y[0]) + std::norm(y[1]), 1, 1e-15);
}

}  // namespace
