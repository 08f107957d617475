// src/sparse/kernels.cpp — the BLAS-backed dense kernels of the fronts.
#include "sparse/kernels.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "error/error.hpp"
#include "pool/pool.hpp"

extern "C" {
void zgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const void* alpha, const void* a,
            const int* lda, const void* b, const int* ldb, const void* beta, void* c, const int* ldc);
void ztrsm_(const char* side, const char* uplo, const char* ta, const char* diag, const int* m, const int* n,
            const void* alpha, const void* a, const int* lda, void* b, const int* ldb);
void zgetrf_(const int* m, const int* n, void* a, const int* lda, int* ipiv, int* info);
void openblas_set_num_threads(int) __attribute__((weak));
}

namespace sparse::kernels {

namespace {

// Block widths of the split; fixed, never derived from the thread count.
constexpr Index kColumns = 192;
constexpr Index kLowerColumns = 128;
constexpr Index kRows = 256;

int as_int(Index x) {
    TAV_ASSERT(x <= static_cast<Index>(std::numeric_limits<int>::max()), "front blocks fit the BLAS index type");
    return static_cast<int>(x);
}

void zgemm(char tb, Mat c, Mat a, Mat b, Complex alpha) {
    if (c.rows == 0 || c.cols == 0 || a.cols == 0) return;
    const int m = as_int(c.rows), n = as_int(c.cols), k = as_int(a.cols);
    const int lda = as_int(std::max<Index>(a.ld, 1)), ldb = as_int(std::max<Index>(b.ld, 1)),
              ldc = as_int(std::max<Index>(c.ld, 1));
    const Complex one(1.0, 0.0);
    const char ta = 'N';
    zgemm_(&ta, &tb, &m, &n, &k, &alpha, a.p, &lda, b.p, &ldb, &one, c.p, &ldc);
}

void ztrsm(char side, char uplo, char trans, char diag, Mat a, Mat b) {
    if (b.rows == 0 || b.cols == 0) return;
    const int m = as_int(b.rows), n = as_int(b.cols);
    const int lda = as_int(std::max<Index>(a.ld, 1)), ldb = as_int(std::max<Index>(b.ld, 1));
    const Complex one(1.0, 0.0);
    ztrsm_(&side, &uplo, &trans, &diag, &m, &n, &one, a.p, &lda, b.p, &ldb);
}

template <class F>
void blocks(Index n, Index width, bool parallel, F&& f) {
    const Index count = (n + width - 1) / width;
    if (!parallel || count <= 1) {
        for (Index k = 0; k < count; ++k) f(k * width, std::min(n, (k + 1) * width));
        return;
    }
    pool::for_each_index(count, [&](Index k) { f(k * width, std::min(n, (k + 1) * width)); });
}

}  // namespace

void single_threaded_blas() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (openblas_set_num_threads) openblas_set_num_threads(1);
    });
}

void gemm(Mat c, Mat a, Mat b, bool transpose_b, bool lower_only, Complex alpha, bool parallel) {
    if (c.rows == 0 || c.cols == 0 || a.cols == 0) return;
    const char tb = transpose_b ? 'T' : 'N';
    auto columns_of_b = [&](Index j0, Index j1) {
        return transpose_b ? b.block(j0, 0, j1 - j0, b.cols) : b.block(0, j0, b.rows, j1 - j0);
    };
    if (lower_only) {
        blocks(c.cols, kLowerColumns, parallel, [&](Index j0, Index j1) {
            if (j0 >= c.rows) return;
            zgemm(tb, c.block(j0, j0, c.rows - j0, j1 - j0), a.block(j0, 0, c.rows - j0, a.cols), columns_of_b(j0, j1),
                  alpha);
        });
        return;
    }
    blocks(c.cols, kColumns, parallel, [&](Index j0, Index j1) {
        zgemm(tb, c.block(0, j0, c.rows, j1 - j0), a, columns_of_b(j0, j1), alpha);
    });
}

void solve_unit_lower(Mat l, Mat b, bool parallel) {
    blocks(b.cols, kColumns, parallel,
           [&](Index j0, Index j1) { ztrsm('L', 'L', 'N', 'U', l, b.block(0, j0, b.rows, j1 - j0)); });
}

void solve_upper_right(Mat u, Mat b, bool parallel) {
    blocks(b.rows, kRows, parallel,
           [&](Index i0, Index i1) { ztrsm('R', 'U', 'N', 'N', u, b.block(i0, 0, i1 - i0, b.cols)); });
}

void solve_unit_lower_transposed_right(Mat l, Mat b, bool parallel) {
    blocks(b.rows, kRows, parallel,
           [&](Index i0, Index i1) { ztrsm('R', 'L', 'T', 'U', l, b.block(i0, 0, i1 - i0, b.cols)); });
}

std::vector<Index> lu(Mat a, bool parallel) {
    const Index w = a.rows;
    TAV_ASSERT(a.cols == w, "the pivot block is square");
    std::vector<Index> order(w);
    for (Index i = 0; i < w; ++i) order[i] = i;
    if (w == 0) return order;
    const Index nb = w > 512 ? 128 : 64;
    std::vector<int> ipiv(w);
    const int lda = as_int(std::max<Index>(a.ld, 1));
    for (Index k0 = 0; k0 < w; k0 += nb) {
        const Index bw = std::min(nb, w - k0);
        const int pm = as_int(w - k0), pn = as_int(bw);
        int info = 0;
        zgetrf_(&pm, &pn, &a(k0, k0), &lda, ipiv.data() + k0, &info);  // info > 0: an exact zero pivot, kept
        for (Index i = k0; i < k0 + bw; ++i) ipiv[i] += static_cast<int>(k0);
        auto swap_rows = [&](Index j0, Index j1) {
            for (Index i = k0; i < k0 + bw; ++i) {
                const Index p = static_cast<Index>(ipiv[i] - 1);
                if (p != i)
                    for (Index j = j0; j < j1; ++j) std::swap(a(i, j), a(p, j));
            }
        };
        swap_rows(0, k0);
        const Index right = k0 + bw;
        if (right < w) {
            Mat l11 = a.block(k0, k0, bw, bw);
            Mat l21 = a.block(right, k0, w - right, bw);
            blocks(w - right, kColumns, parallel, [&](Index j0, Index j1) {
                swap_rows(right + j0, right + j1);
                Mat u12 = a.block(k0, right + j0, bw, j1 - j0);
                ztrsm('L', 'L', 'N', 'U', l11, u12);
                zgemm('N', a.block(right, right + j0, w - right, j1 - j0), l21, u12, Complex(-1.0, 0.0));
            });
        }
    }
    for (Index i = 0; i < w; ++i) {
        const Index p = static_cast<Index>(ipiv[i] - 1);
        if (p != i) std::swap(order[i], order[p]);
    }
    return order;
}

}  // namespace sparse::kernels
