// The fronts' dense kernels and their storage on either side of the bounds
// that change their way: the product's split into blocks of columns, of
// rows or of a lower triangle against a plain product, the real product's
// vector widths against the plain loop's bits, and blocks zeroed (or
// poisoned, as builds that poison room fill them) on either side of the
// bounds from which they are mapped and aligned to huge pages.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "checked/room.hpp"
#include "sparse/kernels.hpp"
#include "sparse/pages.hpp"
#include "sparse/real_product.hpp"

using sparse::Complex;
using sparse::Index;

namespace {

template <class T>
using Dense = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;

template <class T>
Dense<T> random_dense(Index rows, Index cols, unsigned seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Dense<T> d(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
    for (Eigen::Index j = 0; j < d.cols(); ++j)
        for (Eigen::Index i = 0; i < d.rows(); ++i) {
            if constexpr (std::is_same_v<T, double>)
                d(i, j) = u(g);
            else
                d(i, j) = T(u(g), u(g));
        }
    return d;
}

template <class T>
sparse::kernels::BasicMat<T> mat_of(Dense<T>& d) {
    return {d.data(), static_cast<Index>(d.rows()), static_cast<Index>(d.cols()), static_cast<Index>(d.rows())};
}

// C + alpha·A·op(B) by the kernel, split as its sizes say, against the
// plain product: every entry to rounding (lower_only: those on and below
// the diagonal, the rows above the diagonal blocks untouched); and the same
// bits whether the blocks run on the pool or not.
template <class T>
void expect_product(Index rows, Index cols, Index inner, bool transpose_b, bool lower_only) {
    using sparse::kernels::kLowerColumnBlock;
    const Dense<T> c0 = random_dense<T>(rows, cols, 1);
    Dense<T> a = random_dense<T>(rows, inner, 2);
    Dense<T> b = transpose_b ? random_dense<T>(cols, inner, 3) : random_dense<T>(inner, cols, 3);
    const Dense<T> op_b = transpose_b ? Dense<T>(b.transpose()) : b;
    const T alpha(-1.0);
    std::vector<Dense<T>> got;
    for (bool parallel : {false, true}) {
        Dense<T> c = c0;
        sparse::kernels::gemm(mat_of(c), mat_of(a), mat_of(b), transpose_b, lower_only, alpha, parallel);
        got.push_back(c);
    }
    const Dense<T>& c = got[0];
    double worst = 0.0;
    if (inner > 8) {
        // A long product checked on random vectors: (C − C0) x = alpha A (op(B) x).
        for (unsigned seed : {7u, 8u}) {
            const Dense<T> x = random_dense<T>(cols, 1, seed);
            worst = std::max(worst, ((c - c0) * x - alpha * (a * (op_b * x))).cwiseAbs().maxCoeff());
        }
        EXPECT_LT(worst, 1e-13 * static_cast<double>(inner * cols)) << rows << " × " << cols;
    } else {
        const Dense<T> want = c0 + alpha * a * op_b;
        for (Index j = 0; j < cols; ++j)
            for (Index i = 0; i < rows; ++i) {
                const auto ei = static_cast<Eigen::Index>(i), ej = static_cast<Eigen::Index>(j);
                if (!lower_only || i >= j) {
                    worst = std::max(worst, std::abs(c(ei, ej) - want(ei, ej)));
                } else if (i < j / kLowerColumnBlock * kLowerColumnBlock) {
                    EXPECT_EQ(c(ei, ej), c0(ei, ej)) << rows << " × " << cols << " at " << i << ", " << j;
                }
            }
        EXPECT_LT(worst, 1e-13 * static_cast<double>(inner)) << rows << " × " << cols << " " << transpose_b;
    }
    EXPECT_EQ(std::memcmp(got[0].data(), got[1].data(), static_cast<std::size_t>(c.size()) * sizeof(T)), 0)
        << rows << " × " << cols;
}

}  // namespace

// A product of at most kColumnBlock columns and more than 2·kRowBlock rows
// goes by blocks of rows, any other by blocks of columns, and one meant for
// a lower triangle by blocks of kLowerColumnBlock columns; a block whose
// rows take more than kPollWork multiply-adds goes by pieces of rows. Each
// on both sides of its bounds, with B plain and transposed, real and
// complex.
TEST(DenseKernels, ProductsOnEitherSideOfTheirSplits) {
    using namespace sparse::kernels;
    struct Case {
        Index rows, cols, inner;
        bool lower_only;
    };
    const Index tall = 2 * kRowBlock;
    // The most rows of a block of kColumnBlock columns whose product over
    // `deep` terms is one piece.
    const Index deep = 300;
    const auto one_piece = static_cast<Index>(kPollWork / static_cast<double>(kColumnBlock * deep));
    const Case cases[] = {
        {tall, kColumnBlock, 5, false},
        {tall, kColumnBlock + 1, 5, false},
        {tall + 1, kColumnBlock, 5, false},
        {tall + 1, kColumnBlock + 1, 5, false},
        {kLowerColumnBlock, kLowerColumnBlock, 5, true},
        {kLowerColumnBlock + 1, kLowerColumnBlock + 1, 5, true},
        {2 * kLowerColumnBlock + 3, 2 * kLowerColumnBlock + 1, 5, true},
        {one_piece, kColumnBlock + 1, deep, false},
        {one_piece + 1, kColumnBlock + 1, deep, false},
    };
    for (const Case& c : cases)
        for (bool transpose_b : {false, true}) {
            if (c.inner > 5 && transpose_b) continue;  // the pieces split A and C alone
            expect_product<double>(c.rows, c.cols, c.inner, transpose_b, c.lower_only);
            expect_product<Complex>(c.rows, c.cols, c.inner, transpose_b, c.lower_only);
        }
}

// out = y ± A·x takes wide vectors from 4 rows and kWideTerms terms a
// column, narrower ones below: on either side of both bounds (and with
// rows left over after the vectors), each value is the plain loop's, bit
// for bit, for several columns, and nothing past each column's rows is
// written.
TEST(DenseKernels, RealProductsMakeThePlainLoopsSumsOnEveryWidth) {
    using sparse::real_product::kWideTerms;
    struct Case {
        Index rows, cols;
    };
    const Case cases[] = {{3, kWideTerms}, {4, kWideTerms / 4 - 1}, {4, kWideTerms / 4}, {5, kWideTerms / 5},
                          {5, kWideTerms / 5 + 1}, {37, 1}, {37, 9}, {1, 2 * kWideTerms}};
    for (const Case& c : cases) {
        const Index columns = 3, stride = c.cols + c.rows;  // x_j and y_j of stride values
        const Dense<double> a = random_dense<double>(c.rows + 2, c.cols, 4);  // column stride rows + 2
        const Dense<double> xy = random_dense<double>(stride * columns, 1, 5);
        for (bool add : {false, true}) {
            std::vector<double> want(stride * columns, -7.0), got(stride * columns, -7.0);
            for (Index j = 0; j < columns; ++j)
                for (Index i = 0; i < c.rows; ++i) {
                    double s = xy(static_cast<Eigen::Index>(j * stride + c.cols + i));
                    for (Index k = 0; k < c.cols; ++k) {
                        const double term = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) *
                                            xy(static_cast<Eigen::Index>(j * stride + k));
                        s = add ? s + term : s - term;
                    }
                    want[j * stride + i] = s;
                }
            const double* x = xy.data();
            const double* y = xy.data() + c.cols;
            if (add)
                sparse::real_product::product<true>(a.data(), c.rows + 2, c.rows, c.cols, x, y, got.data(), columns,
                                                    stride);
            else
                sparse::real_product::product<false>(a.data(), c.rows + 2, c.rows, c.cols, x, y, got.data(), columns,
                                                     stride);
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                << c.rows << " × " << c.cols << " " << add;
        }
    }
}

// Blocks from kMappedBytes up are mapped when asked (from two huge pages
// up on a huge page's boundary), smaller ones come from the allocator: on
// either side of both bounds a zeroed block reads zero, one taken as it
// comes reads the poison in builds that poison room, and every value can
// be written and read back to the block's end. A page vector's values are
// zero on either side of the bound from which it is always mapped.
TEST(Pages, ZeroedOrPoisonedOnEitherSideOfTheMappingBounds) {
    using sparse::pages::kHugePage;
    using sparse::pages::kMappedBytes;
    const Index sizes[] = {kMappedBytes / sizeof(double) - 1, kMappedBytes / sizeof(double),
                           2 * kHugePage / sizeof(double) - 1, 2 * kHugePage / sizeof(double)};
    std::uint64_t poison = 0;
    std::memset(&poison, checked::numeric_poison, sizeof poison);
    for (const Index n : sizes)
        for (bool map : {false, true})
            for (bool zeroed : {false, true}) {
                sparse::Pages<double> block(n, map, zeroed);
                ASSERT_EQ(block.size(), n);
                double* p = block.data();
                if (map && n >= 2 * kHugePage / sizeof(double)) {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u) << n;
                }
                if (zeroed || checked::poisons_room) {
                    const std::uint64_t expected = zeroed ? 0 : poison;
                    Index unexpected = 0;
                    for (Index i = 0; i < n; ++i) {
                        std::uint64_t bits = 0;
                        std::memcpy(&bits, p + i, sizeof bits);
                        unexpected += bits != expected;
                    }
                    EXPECT_EQ(unexpected, 0u) << n << " " << map << " " << zeroed;
                }
                for (Index i = 0; i < n; ++i) p[i] = static_cast<double>(i);
                EXPECT_EQ(p[n - 1], static_cast<double>(n - 1));
                EXPECT_EQ(p[0], 0.0);
            }
    for (const Index n : {kMappedBytes / sizeof(double) - 1, kMappedBytes / sizeof(double)}) {
        const sparse::PageVector<double> v(n);
        EXPECT_EQ(std::count(v.begin(), v.end(), 0.0), static_cast<std::ptrdiff_t>(n));
    }
}
