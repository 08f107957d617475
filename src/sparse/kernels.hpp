// src/sparse/kernels.hpp — dense kernels of the multifrontal fronts over the
// BLAS, split into blocks that depend only on the sizes, so a result is the
// same bit for bit whether the blocks run on one thread or on the pool.
#pragma once

#include <vector>

#include "sparse/csc.hpp"

namespace sparse::kernels {

// A column-major block: element (i, j) at p[i + j * ld].
struct Mat {
    Complex* p = nullptr;
    Index rows = 0;
    Index cols = 0;
    Index ld = 0;

    Complex& operator()(Index i, Index j) const { return p[i + j * ld]; }
    Mat block(Index i, Index j, Index r, Index c) const { return Mat{p + i + j * ld, r, c, ld}; }
};

// Makes the BLAS run every call on the calling thread (parallelism comes
// from the pool and the fixed block split). Idempotent.
void single_threaded_blas();

// C := C + alpha · A · op(B), op(B) = Bᵀ (plain) when transpose_b; with
// lower_only, only C's lower triangle is meant to change (entries above it
// within the diagonal blocks are overwritten with meaningless values).
void gemm(Mat c, Mat a, Mat b, bool transpose_b, bool lower_only, Complex alpha, bool parallel);
// B := L⁻¹ B, L unit lower triangular.
void solve_unit_lower(Mat l, Mat b, bool parallel);
// B := B U⁻¹, U upper triangular.
void solve_upper_right(Mat u, Mat b, bool parallel);
// B := B L⁻ᵀ, L unit lower triangular.
void solve_unit_lower_transposed_right(Mat l, Mat b, bool parallel);
// Blocked partial-pivoting LU in place; position i of the result holds the
// index of the row now at position i.
std::vector<Index> lu(Mat a, bool parallel);

}  // namespace sparse::kernels
