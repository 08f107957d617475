// The library LU: the real factorization of a matrix whose imaginary parts
// are zero gives the solutions of the complex one; a large factorization runs
// on a thread of its own while its caller asks the stop.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <vector>

#include "backend/library_lu.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"

namespace {

using C = std::complex<double>;
using backend::library::Lu;

// A nonsymmetric five-point operator on an m × m grid (diagonally dominant),
// in compressed columns, with zero imaginary parts.
sparse::Csc grid_matrix(std::size_t m) {
    const std::size_t n = m * m;
    sparse::Csc a{n, n, {0}, {}, {}};
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = j / m, c = j % m;
        auto put = [&](std::size_t i, double v) {
            a.row_indices.push_back(i);
            a.values.emplace_back(v, 0.0);
        };
        if (r > 0) put(j - m, -1.3);
        if (c > 0) put(j - 1, -0.7);
        put(j, 4.5 + 0.01 * static_cast<double>(j % 7));
        if (c + 1 < m) put(j + 1, -1.1);
        if (r + 1 < m) put(j + m, -0.9);
        a.column_starts.push_back(a.row_indices.size());
    }
    return a;
}

std::vector<C> times(const sparse::Csc& a, const std::vector<C>& x) {
    std::vector<C> y(a.rows, C(0, 0));
    for (std::size_t j = 0; j < a.cols; ++j)
        for (std::size_t p = a.column_starts[j]; p < a.column_starts[j + 1]; ++p) y[a.row_indices[p]] += a.values[p] * x[j];
    return y;
}

double relative_residual(const sparse::Csc& a, const std::vector<C>& x, const std::vector<C>& b) {
    const std::vector<C> ax = times(a, x);
    double num = 0, den = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        num += std::norm(ax[i] - b[i]);
        den += std::norm(b[i]);
    }
    return std::sqrt(num / den);
}

}  // namespace

TEST(LibraryLu, RealFactorsSolveComplexAndRealRightHandSides) {
    const sparse::Csc a = grid_matrix(12);
    const std::size_t n = a.cols;
    std::vector<C> complex_b(n), real_b(n);
    for (std::size_t i = 0; i < n; ++i) {
        complex_b[i] = C(std::sin(0.3 * static_cast<double>(i)), std::cos(0.17 * static_cast<double>(i)));
        real_b[i] = C(1.0 + 0.1 * static_cast<double>(i % 5), 0.0);
    }
    for (bool refine : {false, true}) {
        auto real = Lu::factor(a, refine, true);
        auto complex = Lu::factor(a, refine, false);
        ASSERT_TRUE(real.done());
        ASSERT_TRUE(complex.done());
        EXPECT_TRUE(real->real());
        EXPECT_FALSE(complex->real());
        backend::library::Workspace work;
        for (const std::vector<C>* b : {&complex_b, &real_b}) {
            std::vector<C> xr(n), xc(n);
            ASSERT_EQ(real->solve(b->data(), xr.data(), false, work), 0);
            ASSERT_EQ(complex->solve(b->data(), xc.data(), false, work), 0);
            EXPECT_LT(relative_residual(a, xr, *b), 1e-14) << refine;
            for (std::size_t i = 0; i < n; ++i) EXPECT_LT(std::abs(xr[i] - xc[i]), 1e-13 * std::abs(xc[i]) + 1e-300);
            if (b == &real_b) {
                for (const C& v : xr) EXPECT_EQ(v.imag(), 0.0);
                // The solve on real vectors gives the same bits.
                std::vector<double> br(n), yr(n);
                for (std::size_t i = 0; i < n; ++i) br[i] = (*b)[i].real();
                ASSERT_EQ(real->solve_real(br.data(), yr.data(), false, work), 0);
                for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(yr[i], xr[i].real());
            }
        }
        // The transpose as well.
        std::vector<C> xt(n);
        ASSERT_EQ(real->solve(complex_b.data(), xt.data(), true, work), 0);
        sparse::Csc at{n, n, {0}, {}, {}};
        for (std::size_t i = 0; i < n; ++i) {  // the transpose by rows of a
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t p = a.column_starts[j]; p < a.column_starts[j + 1]; ++p)
                    if (a.row_indices[p] == i) {
                        at.row_indices.push_back(j);
                        at.values.push_back(a.values[p]);
                    }
            at.column_starts.push_back(at.row_indices.size());
        }
        EXPECT_LT(relative_residual(at, xt, complex_b), 1e-14) << refine;
    }
}

// A band matrix of bandwidth 2 (five entries a column, cheap to factor) with
// more than 2^20 entries: large enough that its phases run apart. Its values
// have imaginary parts unless `real`.
sparse::Csc band_matrix(std::size_t n, bool real) {
    sparse::Csc a{n, n, {0}, {}, {}};
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = j >= 2 ? j - 2 : 0; i <= j + 2 && i < n; ++i) {
            const double d = i == j ? 6.0 + 0.01 * static_cast<double>(j % 11) : -1.0 - 0.1 * static_cast<double>(i % 3);
            a.row_indices.push_back(i);
            a.values.emplace_back(d, real ? 0.0 : 0.05 * static_cast<double>((i + j) % 5));
        }
        a.column_starts.push_back(a.row_indices.size());
    }
    return a;
}

TEST(LibraryLu, ALargeFactorizationAskedToStopGivesTheBitsOfThePlainOneOrStops) {
    const std::size_t n = 220000;
    for (bool real : {false, true}) {
        const sparse::Csc a = band_matrix(n, real);
        ASSERT_GE(a.row_indices.size(), std::size_t{1} << 20);
        std::vector<C> b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = C(std::sin(0.3 * static_cast<double>(i)), 0.5);
        // Without a stop the phases run on the calling thread.
        auto plain = Lu::factor(a, false, real);
        ASSERT_TRUE(plain.done());
        int asked = 0;
        auto asking = Lu::factor(a, false, real, [&] {
            ++asked;
            return false;
        });
        ASSERT_TRUE(asking.done());
        EXPECT_GE(asked, 2) << real;  // at entry, and at least once while it runs
        backend::library::Workspace work;
        std::vector<C> x_plain(n), x_asking(n);
        ASSERT_EQ(plain->solve(b.data(), x_plain.data(), false, work), 0);
        ASSERT_EQ(asking->solve(b.data(), x_asking.data(), false, work), 0);
        EXPECT_LT(relative_residual(a, x_plain, b), 1e-14);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x_plain[i], x_asking[i]) << real << " at " << i;
        // A stop at the k-th question ends the call there: at entry before
        // anything runs, or while the phases run apart, which are left to
        // end alone (their thread kept by the caller's releases).
        for (int k : {1, 2}) {
            reclaim::Releases releases;
            auto bind = std::make_unique<reclaim::Releases::Bind>(releases);
            int questions = 0;
            auto stopped = Lu::factor(a, false, real, [&] { return ++questions >= k; });
            EXPECT_TRUE(stopped.stopped()) << k;
            EXPECT_EQ(questions, k) << real;
            EXPECT_EQ(releases.kept(), k == 1 ? 0u : 1u) << real;
            bind.reset();
            releases.release();
            EXPECT_EQ(releases.kept(), 0u);
        }
    }
}

// A solve with the factors of a large matrix, run apart while its stop is
// asked, makes the same library call on the same values: the bits of the
// plain solve, for complex and real factors and right-hand sides, and the
// workspace handed back. A stop at its first question answers at once with
// x untouched; the solve ends alone on its own copies, holding the factors
// (dropped here first), its thread kept by the caller's releases.
TEST(LibraryLu, ALargeSolveAskedToStopGivesTheBitsOfThePlainOneOrStops) {
    const std::size_t n = 220000;
    for (bool real : {false, true}) {
        const sparse::Csc a = band_matrix(n, real);
        auto factored = Lu::factor(a, false, real);
        ASSERT_TRUE(factored.done());
        auto lu = std::make_shared<const Lu>(std::move(*factored));
        ASSERT_TRUE(lu->large());
        std::vector<C> b(n);
        std::vector<double> rb(n);
        for (std::size_t i = 0; i < n; ++i) {
            b[i] = C(std::sin(0.3 * static_cast<double>(i)), 0.5);
            rb[i] = std::cos(0.7 * static_cast<double>(i));
        }
        backend::library::Workspace work;
        std::vector<C> x_plain(n), x_apart(n);
        ASSERT_EQ(lu->solve(b.data(), x_plain.data(), false, work), 0);
        int asked = 0;
        const halt::Ask never = [&] { return ++asked, false; };
        backend::library::Workspace own;
        const auto apart = backend::library::solve_apart(lu, b.data(), x_apart.data(), false, own, never);
        ASSERT_TRUE(apart.done());
        EXPECT_EQ(*apart, 0);
        EXPECT_GE(asked, 1);
        EXPECT_FALSE(own.wi.empty());
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(x_plain[i], x_apart[i]) << real << " at " << i;
        if (real) {
            std::vector<double> r_plain(n), r_apart(n);
            ASSERT_EQ(lu->solve_real(rb.data(), r_plain.data(), false, work), 0);
            const auto real_apart = backend::library::solve_apart(lu, rb.data(), r_apart.data(), false, own, never);
            ASSERT_TRUE(real_apart.done());
            EXPECT_EQ(*real_apart, 0);
            EXPECT_EQ(r_plain, r_apart);
        }
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            std::vector<C> x(n, C(7, 7));
            int questions = 0;
            const auto stopped = backend::library::solve_apart(lu, b.data(), x.data(), false, own,
                                                               [&] { return ++questions >= 1; });
            EXPECT_TRUE(stopped.stopped());
            EXPECT_EQ(questions, 1);
            EXPECT_EQ(releases.kept(), 1u);
            for (const C& v : x) ASSERT_EQ(v, C(7, 7));
            lu.reset();
        }
        releases.release();
        EXPECT_EQ(releases.kept(), 0u);
    }
}
