// The library LU's real factorization of a matrix whose imaginary parts are
// zero: the same solutions as the complex one, with and without refinement.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "backend/library_lu.hpp"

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
        ASSERT_TRUE(real.has_value());
        ASSERT_TRUE(complex.has_value());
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
