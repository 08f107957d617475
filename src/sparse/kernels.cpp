// src/sparse/kernels.cpp — the BLAS-backed dense kernels of the fronts.
#include "sparse/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <type_traits>

#include "error/error.hpp"
#include "pool/pool.hpp"
#include "sparse/blas.hpp"
#include "sparse/complex.hpp"
#include "sparse/pages.hpp"
#include "sparse/real_product.hpp"


namespace sparse::kernels {

const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
const bool kAvx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));

namespace {

// Block widths of the split; fixed, never derived from the thread count.
constexpr Index kColumns = kColumnBlock;
constexpr Index kLowerColumns = kLowerColumnBlock;
constexpr Index kRows = kRowBlock;

int as_int(Index x) {
    TAV_ASSERT(x <= static_cast<Index>(std::numeric_limits<int>::max()), "front blocks fit the BLAS index type");
    return static_cast<int>(x);
}

// The BLAS's product, triangular solve and panel LU in the scalar of the block.
template <class T>
void xgemm(char tb, BasicMat<T> c, BasicMat<T> a, BasicMat<T> b, T alpha) {
    if (c.rows == 0 || c.cols == 0 || a.cols == 0) return;
    const int m = as_int(c.rows), n = as_int(c.cols), k = as_int(a.cols);
    const int lda = as_int(std::max<Index>(a.ld, 1)), ldb = as_int(std::max<Index>(b.ld, 1)),
              ldc = as_int(std::max<Index>(c.ld, 1));
    const T one(1.0);
    const char ta = 'N';
    if constexpr (std::is_same_v<T, double>)
        dgemm_(&ta, &tb, &m, &n, &k, &alpha, a.p, &lda, b.p, &ldb, &one, c.p, &ldc, 1, 1);
    else
        zgemm_(&ta, &tb, &m, &n, &k, &alpha, a.p, &lda, b.p, &ldb, &one, c.p, &ldc, 1, 1);
}

template <class T>
void xtrsm(char side, char uplo, char trans, char diag, BasicMat<T> a, BasicMat<T> b) {
    if (b.rows == 0 || b.cols == 0) return;
    const int m = as_int(b.rows), n = as_int(b.cols);
    const int lda = as_int(std::max<Index>(a.ld, 1)), ldb = as_int(std::max<Index>(b.ld, 1));
    const T one(1.0);
    if constexpr (std::is_same_v<T, double>)
        dtrsm_(&side, &uplo, &trans, &diag, &m, &n, &one, a.p, &lda, b.p, &ldb, 1, 1, 1, 1);
    else
        ztrsm_(&side, &uplo, &trans, &diag, &m, &n, &one, a.p, &lda, b.p, &ldb, 1, 1, 1, 1);
}

template <class T>
void xgetrf(const int* m, const int* n, T* a, const int* lda, int* ipiv, int* info) {
    if constexpr (std::is_same_v<T, double>)
        dgetrf_(m, n, a, lda, ipiv, info);
    else
        zgetrf_(m, n, a, lda, ipiv, info);
}

// Calls f(begin, end) on consecutive pieces of [0, n) of about kPollWork
// multiply-adds at `per_unit` each (at least kPollRows units; the split
// depends on the sizes only), each counted by the meter before it runs;
// the pieces left once the meter halts are skipped.
template <class F>
void pieces(Index n, double per_unit, halt::Meter* meter, F&& f) {
    if (n == 0) return;
    Index step = n;
    if (per_unit > 0.0) {
        const double fit = std::floor(kPollWork / per_unit);
        if (fit < static_cast<double>(n)) step = std::max<Index>(kPollRows, static_cast<Index>(fit));
    }
    for (Index i0 = 0; i0 < n; i0 += step) {
        const Index i1 = std::min(n, i0 + step);
        if (meter && meter->add(per_unit * static_cast<double>(i1 - i0))) return;
        f(i0, i1);
    }
}

// The product in pieces of rows of C (and of A, untransposed).
template <class T>
void gemm_pieces(char tb, BasicMat<T> c, BasicMat<T> a, BasicMat<T> b, T alpha, halt::Meter* meter) {
    if (c.rows == 0 || c.cols == 0 || a.cols == 0) return;
    pieces(c.rows, static_cast<double>(c.cols) * static_cast<double>(a.cols), meter, [&](Index i0, Index i1) {
        xgemm(tb, c.block(i0, 0, i1 - i0, c.cols), a.block(i0, 0, i1 - i0, a.cols), b, alpha);
    });
}

// B := B op(A)⁻¹ in pieces of rows of B, or B := op(A)⁻¹ B in pieces of
// columns: each row (column) is solved on its own.
template <class T>
void trsm_pieces(char side, char uplo, char trans, char diag, BasicMat<T> a, BasicMat<T> b, halt::Meter* meter) {
    const double half = 0.5 * static_cast<double>(a.rows) * static_cast<double>(a.rows);
    if (side == 'R')
        pieces(b.rows, half, meter,
               [&](Index i0, Index i1) { xtrsm(side, uplo, trans, diag, a, b.block(i0, 0, i1 - i0, b.cols)); });
    else
        pieces(b.cols, half, meter,
               [&](Index j0, Index j1) { xtrsm(side, uplo, trans, diag, a, b.block(0, j0, b.rows, j1 - j0)); });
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

void map_blas_buffers() {
    if (!blas_memory_alloc || !blas_memory_free) return;  // another BLAS
    std::vector<void*> held;
    const Index wanted = pool::threads() + 2;
    while (held.size() < wanted && pool::address_room(512.0 * 1048576.0)) {
        void* buffer = blas_memory_alloc(0);
        if (buffer == nullptr) break;
        held.push_back(buffer);
    }
    for (void* buffer : held) blas_memory_free(buffer);
}

int blas_threads() { return openblas_get_num_threads ? openblas_get_num_threads() : 0; }

template <class T>
void gemm(BasicMat<T> c, BasicMat<T> a, BasicMat<T> b, bool transpose_b, bool lower_only, T alpha, bool parallel,
          halt::Meter* meter) {
    if (c.rows == 0 || c.cols == 0 || a.cols == 0) return;
    const char tb = transpose_b ? 'T' : 'N';
    auto columns_of_b = [&](Index j0, Index j1) {
        return transpose_b ? b.block(j0, 0, j1 - j0, b.cols) : b.block(0, j0, b.rows, j1 - j0);
    };
    if (lower_only) {
        blocks(c.cols, kLowerColumns, parallel, [&](Index j0, Index j1) {
            if (j0 >= c.rows) return;
            gemm_pieces(tb, c.block(j0, j0, c.rows - j0, j1 - j0), a.block(j0, 0, c.rows - j0, a.cols),
                         columns_of_b(j0, j1), alpha, meter);
        });
        return;
    }
    if (c.cols <= kColumns && c.rows > 2 * kRows) {  // tall and narrow: split the rows
        blocks(c.rows, kRows, parallel, [&](Index i0, Index i1) {
            gemm_pieces(tb, c.block(i0, 0, i1 - i0, c.cols), a.block(i0, 0, i1 - i0, a.cols), b, alpha, meter);
        });
        return;
    }
    blocks(c.cols, kColumns, parallel, [&](Index j0, Index j1) {
        gemm_pieces(tb, c.block(0, j0, c.rows, j1 - j0), a, columns_of_b(j0, j1), alpha, meter);
    });
}

template <class T>
void solve_unit_lower_transposed_right(BasicMat<T> l, BasicMat<T> b, bool parallel, halt::Meter* meter) {
    blocks(b.rows, kRows, parallel,
           [&](Index i0, Index i1) { trsm_pieces('R', 'L', 'T', 'U', l, b.block(i0, 0, i1 - i0, b.cols), meter); });
}

namespace {

// Partial pivoting at step k: the row from k on whose entry in column k has
// the largest modulus (the first of equal ones; a NaN never wins, and row k
// stays when all are NaN) is swapped with row k across all of a's columns.
// Returns that modulus (−1 when all are NaN) and sets `row` to it.
template <class T>
double bring_pivot(BasicMat<T> a, Index k, Index& row) {
    Index p = k;
    double mu = -1.0;
    for (Index i = k; i < a.rows; ++i) {
        const double x = std::abs(a(i, k));
        if (x > mu) {
            mu = x;
            p = i;
        }
    }
    row = p;
    if (p != k)
        for (Index j = 0; j < a.cols; ++j) std::swap(a(k, j), a(p, j));
    return mu;
}

}  // namespace

template <class T>
std::vector<Index> lu_perturbed(BasicMat<T> a, double tau, Index& perturbed, halt::Meter* meter) {
    std::vector<Index> rows(a.cols);
    for (Index k = 0; k < a.cols; ++k) {
        if (meter && meter->add(static_cast<double>(a.rows - k) * static_cast<double>(a.cols - k))) break;
        const double mu = bring_pivot(a, k, rows[k]);
        if (mu < tau) {
            a(k, k) = mu > 0.0 ? tau * a(k, k) / mu : T(tau);
            ++perturbed;
        }
        const T pivot = a(k, k);
        for (Index i = k + 1; i < a.rows; ++i) {
            const T l = a(i, k) / pivot;
            a(i, k) = l;
            if (l == T(0.0)) continue;
            for (Index j = k + 1; j < a.cols; ++j) a(i, j) -= l * a(k, j);
        }
    }
    return rows;
}

namespace {

// Blocked right-looking LU with partial pivoting of the square block `a`, in
// place: panels by the BLAS, trailing updates as products split in fixed
// blocks. Records in ipiv[k] the (0-based) row swapped with row k.
template <class T>
void blocked_lu(BasicMat<T> a, bool parallel, std::vector<Index>& swaps, halt::Meter* meter) {
    const Index w = a.rows;
    const Index nb = w > kWidePivotBlock ? 128 : 64;
    std::vector<int> ipiv(w);
    const int lda = as_int(std::max<Index>(a.ld, 1));
    for (Index k0 = 0; k0 < w; k0 += nb) {
        const Index k1 = std::min(w, k0 + nb), bw = k1 - k0;
        const BasicMat<T> panel = a.block(k0, k0, w - k0, bw);
        const int pm = as_int(panel.rows), pn = as_int(bw);
        if (meter && meter->add(static_cast<double>(pm) * pn * pn)) return;
        int info = 0;  // an exact zero pivot is left in place and caught by the pivot test
        xgetrf(&pm, &pn, panel.p, &lda, ipiv.data() + k0, &info);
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
            const BasicMat<T> lkk = a.block(k0, k0, bw, bw);
            const BasicMat<T> left = a.block(k1, k0, w - k1, bw);
            blocks(w - k1, kColumns, parallel, [&](Index j0, Index j1) {
                swap_rows(k1 + j0, k1 + j1);
                const BasicMat<T> u = a.block(k0, k1 + j0, bw, j1 - j0);
                trsm_pieces('L', 'L', 'N', 'U', lkk, u, meter);
                gemm_pieces('N', a.block(k1, k1 + j0, w - k1, j1 - j0), left, u, T(-1.0), meter);
            });
        }
        if (meter && meter->stopped()) return;
    }
    swaps.resize(w);
    for (Index i = 0; i < w; ++i) swaps[i] = static_cast<Index>(ipiv[i] - 1);
}

// Real fronts at most this wide, with at most this many border rows, are
// eliminated by the plain loops below rather than by the BLAS, whose calls
// cost more than such a front's arithmetic (a mode solve's grid has
// thousands of fronts of one or a few columns). Every piece of their work is
// one piece of the BLAS path's split (the border fits one block of either
// kind), so the meter counts the same amounts.
constexpr Index kSmallWidth = 16;
constexpr Index kSmallBorder = kColumns;
static_assert(kSmallBorder <= kRows, "a small front's border is one block of rows");

bool small_front(Index w, Index r) { return w <= kSmallWidth && r <= kSmallBorder; }

// Partial-pivoting LU of the w × w block `a` in place, column by column:
// the pivot is the first of the largest moduli in its column, and a zero
// pivot leaves its column as it is (the pivot test then refuses it).
// Records in swaps[k] the row swapped with row k.
void small_lu(RealMat a, Index* swaps) {
    const Index w = a.rows;
    for (Index k = 0; k < w; ++k) {
        bring_pivot(a, k, swaps[k]);
        const double pivot = a(k, k);
        if (pivot == 0.0) continue;
        double* ck = &a(0, k);
        for (Index i = k + 1; i < w; ++i) ck[i] /= pivot;
        for (Index j = k + 1; j < w; ++j) {
            const double b = a(k, j);
            double* cj = &a(0, j);
            for (Index i = k + 1; i < w; ++i) cj[i] -= ck[i] * b;
        }
    }
}

// F12 ← L11⁻¹ P F12, F21 ← F21 U11⁻¹ (by the reciprocals of U11's
// diagonal) and F22 ← F22 − F21 F12 on a small real front whose pivot block
// is factored (swaps as small_lu records them), each value taking its terms
// in k's order.
void small_front_update(RealMat f, Index w, const Index* swaps) {
    const Index r = f.rows - w;
    const RealMat f11 = f.block(0, 0, w, w), f12 = f.block(0, w, w, r), f21 = f.block(w, 0, r, w),
                  f22 = f.block(w, w, r, r);
    for (Index j = 0; j < r; ++j) {
        double* u = &f12(0, j);
        for (Index i = 0; i < w; ++i)
            if (swaps[i] != i) std::swap(u[i], u[swaps[i]]);
        for (Index k = 0; k + 1 < w; ++k) {
            const double b = u[k];
            const double* lk = &f11(0, k);
            for (Index i = k + 1; i < w; ++i) u[i] -= lk[i] * b;
        }
    }
    for (Index k = 0; k < w; ++k) {
        double* xk = &f21(0, k);
        for (Index l = 0; l < k; ++l) {
            const double u = f11(l, k);
            const double* xl = &f21(0, l);
            for (Index i = 0; i < r; ++i) xk[i] -= xl[i] * u;
        }
        const double inverse = 1.0 / f11(k, k);
        for (Index i = 0; i < r; ++i) xk[i] *= inverse;
    }
    if (r > 0) real_product::product<false>(&f21(0, 0), f.ld, r, w, &f12(0, 0), &f22(0, 0), &f22(0, 0), r, f.ld);
}

// lu_front of a small real front (see small_front), asking the meter for
// the amounts the BLAS path counts, in its order.
std::vector<Index> lu_small_front(RealMat f, Index w, double tau, Index& perturbed, halt::Meter* meter) {
    const Index m = f.rows, r = m - w;
    std::vector<Index> order(w);
    for (Index i = 0; i < w; ++i) order[i] = i;
    const RealMat f11 = f.block(0, 0, w, w);
    Index swaps[kSmallWidth];
    const double wd = static_cast<double>(w), rd = static_cast<double>(r);
    if (w == 1) {
        if (meter && meter->add(1.0)) return order;
        swaps[0] = 0;
        if (!(std::abs(f11(0, 0)) >= tau)) {
            lu_perturbed(f11, tau, perturbed, meter);
            if (meter && meter->stopped()) return order;
        }
        if (r == 0) return order;
        if (meter && meter->add(0.5 * rd)) return order;
    } else {
        if (meter && meter->add(wd * wd * wd)) return order;
        double saved[kSmallWidth * kSmallWidth];
        for (Index j = 0; j < w; ++j) std::copy_n(&f11(0, j), w, saved + j * w);
        small_lu(f11, swaps);
        bool accept = true;
        for (Index k = 0; k < w; ++k)
            if (!(std::abs(f11(k, k)) >= tau)) accept = false;
        if (!accept) {
            for (Index j = 0; j < w; ++j) std::copy_n(saved + j * w, w, &f11(0, j));
            const std::vector<Index> rows = lu_perturbed(f11, tau, perturbed, meter);
            if (meter && meter->stopped()) return order;
            std::copy(rows.begin(), rows.end(), swaps);
        }
        for (Index i = 0; i < w; ++i)
            if (swaps[i] != i) std::swap(order[i], order[swaps[i]]);
        if (r == 0) return order;
    }
    // The pieces of the BLAS path: F12's solve (none for one column), F21's,
    // then the product.
    const double half = 0.5 * wd * wd;
    if (w > 1 && meter && meter->add(half * rd)) return order;
    if (meter && meter->add(half * rd)) return order;
    if (meter && meter->add(rd * wd * rd)) return order;
    small_front_update(f, w, swaps);
    return order;
}

}  // namespace

template <class T>
std::vector<Index> lu_front(BasicMat<T> f, Index w, double tau, bool parallel, bool map, Index& perturbed,
                            halt::Meter* meter) {
    const Index m = f.rows, r = m - w;
    TAV_ASSERT(f.cols == m && w <= m, "a square front with at most m pivots");
    // A small real front takes its own loops whether or not it may use the
    // pool (a small front above a costly subtree may), so that its factors
    // are the same on any number of threads.
    if constexpr (std::is_same_v<T, double>)
        if (w > 0 && small_front(w, m - w)) return lu_small_front(f, w, tau, perturbed, meter);
    std::vector<Index> order(w);
    for (Index i = 0; i < w; ++i) order[i] = i;
    if (w == 0) return order;
    const BasicMat<T> f11 = f.block(0, 0, w, w);
    if (w == 1) {
        // A single pivot (half the fronts of a mode solve's grid): its LU
        // is the pivot itself and L11 is 1, so the panel LU and the unit
        // triangular solve of F12 change nothing and are not called; the
        // pivot test, the rest and the meter's counts are those of any front.
        if (meter && meter->add(1.0)) return order;
        if (!(std::abs(f11(0, 0)) >= tau)) {
            lu_perturbed(f11, tau, perturbed, meter);
            if (meter && meter->stopped()) return order;
        }
        if (r == 0) return order;
        const double half = 0.5;
        if (meter && meter->add(half * static_cast<double>(r))) return order;
        const BasicMat<T> f21 = f.block(1, 0, r, 1);
        blocks(r, kRows, parallel,
               [&](Index i0, Index i1) { trsm_pieces('R', 'U', 'N', 'N', f11, f21.block(i0, 0, i1 - i0, 1), meter); });
        gemm(f.block(1, 1, r, r), f21, f.block(0, 1, 1, r), false, false, T(-1.0), parallel, meter);
        return order;
    }
    // The whole pivot block is factored with partial pivoting first; if any
    // pivot ends below τ (or NaN) the whole block is restored and factored
    // again by the static rule, which alone counts perturbed pivots.
    Pages<T> saved(w * w, map, false);
    for (Index j = 0; j < w; ++j) std::copy_n(&f11(0, j), w, saved.data() + j * w);
    std::vector<Index> swaps;
    blocked_lu(f11, parallel, swaps, meter);
    if (meter && meter->stopped()) return order;
    bool accept = true;
    for (Index k = 0; k < w; ++k)
        if (!(std::abs(f11(k, k)) >= tau)) accept = false;
    if (!accept) {
        for (Index j = 0; j < w; ++j) std::copy_n(saved.data() + j * w, w, &f11(0, j));
        swaps = lu_perturbed(f11, tau, perturbed, meter);
        if (meter && meter->stopped()) return order;
    }
    saved = Pages<T>();
    for (Index i = 0; i < w; ++i)
        if (swaps[i] != i) std::swap(order[i], order[swaps[i]]);
    if (r == 0) return order;
    const BasicMat<T> f12 = f.block(0, w, w, r), f21 = f.block(w, 0, r, w), f22 = f.block(w, w, r, r);
    // F12 ← L11⁻¹ P F12 and F21 ← F21 U11⁻¹, then F22 ← F22 − F21 F12 as one product.
    blocks(r, kColumns, parallel, [&](Index j0, Index j1) {
        const BasicMat<T> u = f12.block(0, j0, w, j1 - j0);
        for (Index i = 0; i < w; ++i)
            if (swaps[i] != i)
                for (Index j = 0; j < u.cols; ++j) std::swap(u(i, j), u(swaps[i], j));
        trsm_pieces('L', 'L', 'N', 'U', f11, u, meter);
    });
    blocks(r, kRows, parallel,
           [&](Index i0, Index i1) { trsm_pieces('R', 'U', 'N', 'N', f11, f21.block(i0, 0, i1 - i0, w), meter); });
    gemm(f22, f21, f12, false, false, T(-1.0), parallel, meter);
    return order;
}

#define TAV_FRONT_KERNELS(T)                                                                                        \
    template void gemm(BasicMat<T>, BasicMat<T>, BasicMat<T>, bool, bool, T, bool, halt::Meter*);                         \
    template void solve_unit_lower_transposed_right(BasicMat<T>, BasicMat<T>, bool, halt::Meter*);                        \
    template std::vector<Index> lu_perturbed(BasicMat<T>, double, Index&, halt::Meter*);                                  \
    template std::vector<Index> lu_front(BasicMat<T>, Index, double, bool, bool, Index&, halt::Meter*);
TAV_FRONT_KERNELS(Complex)
TAV_FRONT_KERNELS(double)
#undef TAV_FRONT_KERNELS

}  // namespace sparse::kernels
