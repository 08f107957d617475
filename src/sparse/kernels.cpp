// src/sparse/kernels.cpp — the BLAS-backed dense kernels of the fronts.
#include "sparse/kernels.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "error/error.hpp"
#include "pool/pool.hpp"
#include "sparse/blas.hpp"


namespace sparse::kernels {

namespace {

// Block widths of the split; fixed, never derived from the thread count.
constexpr Index kColumns = 192;
constexpr Index kLowerColumns = 128;
constexpr Index kRows = kRowBlock;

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
    zgemm_(&ta, &tb, &m, &n, &k, &alpha, a.p, &lda, b.p, &ldb, &one, c.p, &ldc, 1, 1);
}

void ztrsm(char side, char uplo, char trans, char diag, Mat a, Mat b) {
    if (b.rows == 0 || b.cols == 0) return;
    const int m = as_int(b.rows), n = as_int(b.cols);
    const int lda = as_int(std::max<Index>(a.ld, 1)), ldb = as_int(std::max<Index>(b.ld, 1));
    const Complex one(1.0, 0.0);
    ztrsm_(&side, &uplo, &trans, &diag, &m, &n, &one, a.p, &lda, b.p, &ldb, 1, 1, 1, 1);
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

void for_blocks(Index n, Index width, bool parallel, const std::function<void(Index, Index)>& f) {
    blocks(n, width, parallel, f);
}

namespace {

struct BlasThreads {
    std::mutex lock;
    int users = 0;
    int saved = 0;
};

BlasThreads& blas_state() {
    static BlasThreads state;
    return state;
}

}  // namespace

CallingThreadBlas::CallingThreadBlas() {
    if (!openblas_set_num_threads || !openblas_get_num_threads) return;
    BlasThreads& s = blas_state();
    const std::lock_guard<std::mutex> hold(s.lock);
    if (s.users++ == 0) {
        s.saved = openblas_get_num_threads();
        if (s.saved != 1) openblas_set_num_threads(1);
    }
}

CallingThreadBlas::~CallingThreadBlas() {
    if (!openblas_set_num_threads || !openblas_get_num_threads) return;
    BlasThreads& s = blas_state();
    const std::lock_guard<std::mutex> hold(s.lock);
    if (--s.users == 0 && s.saved != 1) openblas_set_num_threads(s.saved);
}

int blas_threads() { return openblas_get_num_threads ? openblas_get_num_threads() : 0; }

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
    if (c.cols <= kColumns && c.rows > 2 * kRows) {  // tall and narrow: split the rows
        blocks(c.rows, kRows, parallel, [&](Index i0, Index i1) {
            zgemm(tb, c.block(i0, 0, i1 - i0, c.cols), a.block(i0, 0, i1 - i0, a.cols), b, alpha);
        });
        return;
    }
    blocks(c.cols, kColumns, parallel, [&](Index j0, Index j1) {
        zgemm(tb, c.block(0, j0, c.rows, j1 - j0), a, columns_of_b(j0, j1), alpha);
    });
}

void solve_unit_lower_transposed_right(Mat l, Mat b, bool parallel) {
    blocks(b.rows, kRows, parallel,
           [&](Index i0, Index i1) { ztrsm('R', 'L', 'T', 'U', l, b.block(i0, 0, i1 - i0, b.cols)); });
}

std::vector<Index> lu_perturbed(Mat a, double tau, Index& perturbed) {
    std::vector<Index> rows(a.cols);
    for (Index k = 0; k < a.cols; ++k) {
        Index p = k;
        double mu = -1.0;
        for (Index i = k; i < a.rows; ++i) {
            const double x = std::abs(a(i, k));
            if (x > mu) {
                mu = x;
                p = i;
            }
        }
        rows[k] = p;
        if (p != k)
            for (Index j = 0; j < a.cols; ++j) std::swap(a(k, j), a(p, j));
        if (mu < tau) {
            a(k, k) = mu > 0.0 ? tau * a(k, k) / mu : Complex(tau, 0.0);
            ++perturbed;
        }
        const Complex pivot = a(k, k);
        for (Index i = k + 1; i < a.rows; ++i) {
            const Complex l = a(i, k) / pivot;
            a(i, k) = l;
            if (l == Complex(0.0, 0.0)) continue;
            for (Index j = k + 1; j < a.cols; ++j) a(i, j) -= l * a(k, j);
        }
    }
    return rows;
}

namespace {

// Blocked right-looking LU with partial pivoting of the square block `a`, in
// place: panels by the BLAS, trailing updates as products split in fixed
// blocks. Records in ipiv[k] the (0-based) row swapped with row k.
void blocked_lu(Mat a, bool parallel, std::vector<Index>& swaps) {
    const Index w = a.rows;
    const Index nb = w > 512 ? 128 : 64;
    std::vector<int> ipiv(w);
    const int lda = as_int(std::max<Index>(a.ld, 1));
    for (Index k0 = 0; k0 < w; k0 += nb) {
        const Index k1 = std::min(w, k0 + nb), bw = k1 - k0;
        const Mat panel = a.block(k0, k0, w - k0, bw);
        const int pm = as_int(panel.rows), pn = as_int(bw);
        int info = 0;  // an exact zero pivot is left in place and caught by the pivot test
        zgetrf_(&pm, &pn, panel.p, &lda, ipiv.data() + k0, &info);
        for (Index i = k0; i < k1; ++i) ipiv[i] += static_cast<int>(k0);
        auto swap_rows = [&](Index j0, Index j1) {
            for (Index i = k0; i < k1; ++i) {
                const Index p = static_cast<Index>(ipiv[i] - 1);
                if (p != i)
                    for (Index j = j0; j < j1; ++j) std::swap(a(i, j), a(p, j));
            }
        };
        swap_rows(0, k0);
        if (k1 < w) {
            const Mat lkk = a.block(k0, k0, bw, bw);
            const Mat left = a.block(k1, k0, w - k1, bw);
            blocks(w - k1, kColumns, parallel, [&](Index j0, Index j1) {
                swap_rows(k1 + j0, k1 + j1);
                const Mat u = a.block(k0, k1 + j0, bw, j1 - j0);
                ztrsm('L', 'L', 'N', 'U', lkk, u);
                zgemm('N', a.block(k1, k1 + j0, w - k1, j1 - j0), left, u, Complex(-1.0, 0.0));
            });
        }
    }
    swaps.resize(w);
    for (Index i = 0; i < w; ++i) swaps[i] = static_cast<Index>(ipiv[i] - 1);
}

}  // namespace

std::vector<Index> lu_front(Mat f, Index w, double tau, bool parallel, Index& perturbed) {
    const Index m = f.rows, r = m - w;
    TAV_ASSERT(f.cols == m && w <= m, "a square front with at most m pivots");
    std::vector<Index> order(w);
    for (Index i = 0; i < w; ++i) order[i] = i;
    if (w == 0) return order;
    const Mat f11 = f.block(0, 0, w, w);
    // The whole pivot block is factored with partial pivoting first; if any
    // pivot ends below τ (or NaN) the whole block is restored and factored
    // again by the static rule, which alone counts perturbed pivots.
    std::vector<Complex> saved(static_cast<std::size_t>(w) * w);
    for (Index j = 0; j < w; ++j) std::copy_n(&f11(0, j), w, saved.data() + j * w);
    std::vector<Index> swaps;
    blocked_lu(f11, parallel, swaps);
    bool accept = true;
    for (Index k = 0; k < w; ++k)
        if (!(std::abs(f11(k, k)) >= tau)) accept = false;
    if (!accept) {
        for (Index j = 0; j < w; ++j) std::copy_n(saved.data() + j * w, w, &f11(0, j));
        swaps = lu_perturbed(f11, tau, perturbed);
    }
    std::vector<Complex>().swap(saved);
    for (Index i = 0; i < w; ++i)
        if (swaps[i] != i) std::swap(order[i], order[swaps[i]]);
    if (r == 0) return order;
    const Mat f12 = f.block(0, w, w, r), f21 = f.block(w, 0, r, w), f22 = f.block(w, w, r, r);
    // F12 ← L11⁻¹ P F12 and F21 ← F21 U11⁻¹, then F22 ← F22 − F21 F12 as one product.
    blocks(r, kColumns, parallel, [&](Index j0, Index j1) {
        const Mat u = f12.block(0, j0, w, j1 - j0);
        for (Index i = 0; i < w; ++i)
            if (swaps[i] != i)
                for (Index j = 0; j < u.cols; ++j) std::swap(u(i, j), u(swaps[i], j));
        ztrsm('L', 'L', 'N', 'U', f11, u);
    });
    blocks(r, kRows, parallel,
           [&](Index i0, Index i1) { ztrsm('R', 'U', 'N', 'N', f11, f21.block(i0, 0, i1 - i0, w)); });
    gemm(f22, f21, f12, false, false, Complex(-1.0, 0.0), parallel);
    return order;
}

}  // namespace sparse::kernels
