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

std::vector<Index> lu_front(Mat f, Index w, double tau, bool parallel, Index& perturbed) {
    const Index m = f.rows;
    TAV_ASSERT(f.cols == m && w <= m, "a square front with at most m pivots");
    std::vector<Index> order(w);
    for (Index i = 0; i < w; ++i) order[i] = i;
    if (w == 0) return order;
    const Index nb = w > 512 ? 128 : 64;
    std::vector<int> ipiv(w);
    std::vector<Complex> saved;
    const int lda = as_int(std::max<Index>(f.ld, 1));
    for (Index k0 = 0; k0 < w; k0 += nb) {
        const Index k1 = std::min(w, k0 + nb), bw = k1 - k0;
        const Mat panel = f.block(k0, k0, w - k0, bw);
        saved.resize(panel.rows * bw);
        for (Index j = 0; j < bw; ++j) std::copy_n(&panel(0, j), panel.rows, saved.data() + j * panel.rows);
        const int pm = as_int(panel.rows), pn = as_int(bw);
        int info = 0;
        zgetrf_(&pm, &pn, panel.p, &lda, ipiv.data() + k0, &info);
        bool accept = true;
        for (Index k = 0; k < bw; ++k)
            if (!(std::abs(panel(k, k)) >= tau)) accept = false;
        if (!accept) {
            for (Index j = 0; j < bw; ++j) std::copy_n(saved.data() + j * panel.rows, panel.rows, &panel(0, j));
            const std::vector<Index> rows = lu_perturbed(panel, tau, perturbed);
            for (Index k = 0; k < bw; ++k) ipiv[k0 + k] = static_cast<int>(rows[k] + 1);
        }
        for (Index i = k0; i < k1; ++i) ipiv[i] += static_cast<int>(k0);
        auto swap_rows = [&](Index j0, Index j1) {
            for (Index i = k0; i < k1; ++i) {
                const Index p = static_cast<Index>(ipiv[i] - 1);
                if (p != i)
                    for (Index j = j0; j < j1; ++j) std::swap(f(i, j), f(p, j));
            }
        };
        swap_rows(0, k0);
        const Mat lkk = f.block(k0, k0, bw, bw);
        // Rows below the pivot block in the panel's columns: L21 ← F21 U_kk⁻¹.
        if (m > w)
            blocks(m - w, kRows, parallel,
                   [&](Index i0, Index i1) { ztrsm('R', 'U', 'N', 'N', lkk, f.block(w + i0, k0, i1 - i0, bw)); });
        if (k1 < m) {
            const Mat left = f.block(k1, k0, m - k1, bw);
            blocks(m - k1, kColumns, parallel, [&](Index j0, Index j1) {
                swap_rows(k1 + j0, k1 + j1);
                const Mat u = f.block(k0, k1 + j0, bw, j1 - j0);
                ztrsm('L', 'L', 'N', 'U', lkk, u);
                zgemm('N', f.block(k1, k1 + j0, m - k1, j1 - j0), left, u, Complex(-1.0, 0.0));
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
