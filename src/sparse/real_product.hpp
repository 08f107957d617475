// src/sparse/real_product.hpp — the real product of the fronts' eliminations
// and sweeps, out = y ± A·x column by column, on the widest vectors of
// doubles the processor has: a small front's update of its remaining block
// and a front's sweep through its off-diagonal rows are this one kernel.
#pragma once

#include "sparse/kernels.hpp"
#include "sparse/lanes.hpp"

namespace sparse::real_product {

// Products of at least this many terms a column take vectors of four when
// the processor has them: below, the call costs more than it saves.
constexpr Index kWideTerms = 32;

// out_j = y_j ± A x_j (Add: plus) for the `columns` columns j, with
// x_j = x + j·stride, y_j = y + j·stride and out_j = out + j·stride; A is
// rows × cols (column stride ld; C columns when C > 0). out may be y.
// Each value takes its terms one by one in k's order, on any vector width.
template <class V, Index Q, bool Add, Index C = 0>
[[gnu::always_inline]] inline void columns_on(const double* a, Index ld, Index rows, Index cols, const double* x,
                                              const double* y, double* out, Index columns, Index stride) {
    for (Index j = 0; j < columns; ++j, x += stride, y += stride, out += stride)
        lanes::product_rows<V, Q, Add, C>(a, ld, rows, cols, x, y, out);
}

// columns_on with vectors of four, built for the processors that have them.
template <bool Add>
[[gnu::target("avx2")]] [[gnu::noinline]] void columns_wide(const double* a, Index ld, Index rows, Index cols,
                                                            const double* x, const double* y, double* out,
                                                            Index columns, Index stride) {
    columns_on<lanes::Four, 2, Add>(a, ld, rows, cols, x, y, out, columns, stride);
}

// out_j = y_j ± A x_j as columns_on makes it, on vectors of four when the
// processor has them and a column has at least 4 rows and kWideTerms
// terms, on vectors of two otherwise: the same bits either way.
template <bool Add, Index C = 0>
inline void product(const double* a, Index ld, Index rows, Index cols, const double* x, const double* y, double* out,
                    Index columns = 1, Index stride = 0) {
    if constexpr (C > 0) cols = C;
    if (rows >= 4 && rows * cols >= kWideTerms && kernels::kAvx2) {
        columns_wide<Add>(a, ld, rows, cols, x, y, out, columns, stride);
        return;
    }
    columns_on<lanes::Two, 4, Add, C>(a, ld, rows, cols, x, y, out, columns, stride);
}

}  // namespace sparse::real_product
