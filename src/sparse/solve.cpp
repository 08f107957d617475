// src/sparse/solve.cpp — solves with the multifrontal factors: gather through
// the matching, scalings and order, forward sweep children before parents,
// backward sweep in reverse, scatter.
#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include "sparse/blas.hpp"
#include "sparse/complex.hpp"
#include "sparse/kernels.hpp"
#include "sparse/multifrontal.hpp"

namespace sparse::multifrontal {

namespace {

// z ← L11⁻¹ z, L11 unit lower in the top w × w block of `lower`.
template <class T>
void forward_unit_lower(const DenseOf<T>& lower, Index w, std::vector<T>& z) {
    for (Index k = 0; k < w; ++k) {
        const T zk = z[k];
        if (zk == T(0.0)) continue;
        const T* col = lower.data() + k * lower.rows();
        for (Index i = k + 1; i < w; ++i) z[i] -= mul(col[i], zk);
    }
}

// z ← L11⁻ᵀ z (unit upper triangular system).
template <class T>
void backward_unit_lower_transposed(const DenseOf<T>& lower, Index w, std::vector<T>& z) {
    for (Index k = w; k-- > 0;) {
        const T* col = lower.data() + k * lower.rows();
        T s = z[k];
        for (Index i = k + 1; i < w; ++i) s -= mul(col[i], z[i]);
        z[k] = s;
    }
}

// Real fronts of at least this many factor entries are solved through the
// BLAS's triangular solve and matrix-vector product, which stream the
// factors at the memory's pace; smaller ones by the loops above.
constexpr Index kBlasEntries = 2048;

bool through_blas(Index w, Index m) {
    return w * m >= kBlasEntries && m <= static_cast<Index>(std::numeric_limits<int>::max());
}

// Forward step of a real front through the BLAS: z ← L11⁻¹ z and
// c[pattern] −= L21 z.
void forward_front_blas(const DenseOf<double>& lower, const Front& fr, std::vector<double>& z,
                        std::vector<double>& scratch, std::vector<double>& c) {
    const int w = static_cast<int>(fr.end - fr.begin), r = static_cast<int>(fr.pattern.size());
    const int ld = static_cast<int>(lower.rows()), one = 1;
    const double unit = 1.0, nothing = 0.0;
    dtrsv_("L", "N", "U", &w, lower.data(), &ld, z.data(), &one, 1, 1, 1);
    if (r == 0) return;
    scratch.resize(fr.pattern.size());
    dgemv_("N", &r, &w, &unit, lower.data() + w, &ld, z.data(), &one, &nothing, scratch.data(), &one, 1);
    for (Index t = 0; t < fr.pattern.size(); ++t) c[fr.pattern[t]] -= scratch[t];
}

// Backward step of a real front through the BLAS: z ← U11⁻¹ (z − U12 c[pattern]).
void backward_front_blas(const DenseOf<double>& lower, const DenseOf<double>& upper, const Front& fr,
                         std::vector<double>& z, std::vector<double>& scratch, const std::vector<double>& c) {
    const int w = static_cast<int>(fr.end - fr.begin), r = static_cast<int>(fr.pattern.size());
    const int ld = static_cast<int>(lower.rows()), one = 1;
    if (r > 0) {
        scratch.resize(fr.pattern.size());
        for (Index t = 0; t < fr.pattern.size(); ++t) scratch[t] = c[fr.pattern[t]];
        const double minus = -1.0, unit = 1.0;
        dgemv_("N", &w, &r, &minus, upper.data(), &w, scratch.data(), &one, &unit, z.data(), &one, 1);
    }
    dtrsv_("U", "N", "N", &w, lower.data(), &ld, z.data(), &one, 1, 1, 1);
}

}  // namespace

template <class T>
std::vector<T> BasicMultifrontal<T>::solve(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<T> c(n), z, scratch;
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        c[k] = rs[q] * b[q];
    }
    constexpr bool real = std::is_same_v<T, double>;
    std::optional<kernels::CallingThreadBlas> on_this_thread;
    if constexpr (real) on_this_thread.emplace();
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.resize(w);
        for (Index i = 0; i < w; ++i) z[i] = c[fr.begin + fa.row_order[i]];
        if constexpr (real)
            if (through_blas(w, w + r)) {
                forward_front_blas(fa.lower, fr, z, scratch, c);
                for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
                continue;
            }
        forward_unit_lower(fa.lower, w, z);
        if constexpr (real) {
            // L21 z summed in place first: the pattern is then scattered
            // into once, not once per column.
            scratch.assign(r, 0.0);
            for (Index i = 0; i < w; ++i) {
                const T zi = z[i];
                const T* col = fa.lower.data() + i * fa.lower.rows() + w;
                for (Index t = 0; t < r; ++t) scratch[t] += col[t] * zi;
            }
            for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= scratch[t];
        } else {
            for (Index i = 0; i < w; ++i) {
                const T zi = z[i];
                const T* col = fa.lower.data() + i * fa.lower.rows() + w;
                for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(col[t], zi);
            }
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        if constexpr (real)
            if (through_blas(w, w + r)) {
                backward_front_blas(fa.lower, fa.upper, fr, z, scratch, c);
                for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
                continue;
            }
        for (Index t = 0; t < r; ++t) {
            const T ct = c[fr.pattern[t]];
            const T* col = fa.upper.data() + t * fa.upper.rows();
            for (Index i = 0; i < w; ++i) z[i] -= mul(col[i], ct);
        }
        for (Index k = w; k-- > 0;) {
            const T* col = fa.lower.data() + k * fa.lower.rows();
            z[k] /= col[k];
            const T zk = z[k];
            for (Index i = 0; i < k; ++i) z[i] -= mul(col[i], zk);
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        x[j] = cs[j] * c[k];
    }
    return x;
}

template <class T>
std::vector<std::vector<T>> BasicMultifrontal<T>::solve_many(std::span<const std::vector<T>> b) const {
    const Analysis& an = *analysis;
    const std::size_t m = b.size();
    std::vector<std::vector<T>> x(m);
    if (m == 0) return x;
    for (const auto& v : b) TAV_ASSERT(v.size() >= an.dimension, "a right-hand side of n values");
    // Real factors solve each right-hand side alone: their single solves
    // take another path than the block's loops.
    if (an.symmetric || m == 1 || std::is_same_v<T, double>) {
        for (std::size_t j = 0; j < m; ++j) x[j] = solve(b[j]);
        return x;
    }
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    // Row k of the block holds the m values of elimination position k side
    // by side, so every factor entry is read once for all of them.
    std::vector<T> c(n * m), z;
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        for (std::size_t j = 0; j < m; ++j) c[k * m + j] = rs[q] * b[j][q];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.resize(w * m);
        for (Index i = 0; i < w; ++i)
            std::copy_n(c.begin() + static_cast<std::ptrdiff_t>((fr.begin + fa.row_order[i]) * m), m,
                        z.begin() + static_cast<std::ptrdiff_t>(i * m));
        for (Index k = 0; k < w; ++k) {
            const T* col = fa.lower.data() + k * fa.lower.rows();
            for (std::size_t j = 0; j < m; ++j) {
                const T zk = z[k * m + j];
                if (zk == T(0.0)) continue;
                for (Index i = k + 1; i < w; ++i) z[i * m + j] -= mul(col[i], zk);
            }
        }
        for (Index i = 0; i < w; ++i) {
            const T* zi = z.data() + i * m;
            const T* col = fa.lower.data() + i * fa.lower.rows() + w;
            for (Index t = 0; t < r; ++t) {
                T* ct = c.data() + fr.pattern[t] * m;
                const T l = col[t];
                for (std::size_t j = 0; j < m; ++j) ct[j] -= mul(l, zi[j]);
            }
        }
        std::copy(z.begin(), z.end(), c.begin() + static_cast<std::ptrdiff_t>(fr.begin * m));
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin * m), c.begin() + static_cast<std::ptrdiff_t>(fr.end * m));
        for (Index t = 0; t < r; ++t) {
            const T* ct = c.data() + fr.pattern[t] * m;
            const T* col = fa.upper.data() + t * fa.upper.rows();
            for (Index i = 0; i < w; ++i) {
                const T u = col[i];
                T* zi = z.data() + i * m;
                for (std::size_t j = 0; j < m; ++j) zi[j] -= mul(u, ct[j]);
            }
        }
        for (Index k = w; k-- > 0;) {
            const T* col = fa.lower.data() + k * fa.lower.rows();
            T* zk = z.data() + k * m;
            for (std::size_t j = 0; j < m; ++j) zk[j] /= col[k];
            for (Index i = 0; i < k; ++i) {
                const T l = col[i];
                T* zi = z.data() + i * m;
                for (std::size_t j = 0; j < m; ++j) zi[j] -= mul(l, zk[j]);
            }
        }
        std::copy(z.begin(), z.end(), c.begin() + static_cast<std::ptrdiff_t>(fr.begin * m));
    }
    for (auto& v : x) v.resize(n);
    for (Index k = 0; k < n; ++k) {
        const Index jj = an.order[k];
        for (std::size_t j = 0; j < m; ++j) x[j][jj] = cs[jj] * c[k * m + j];
    }
    return x;
}

template <class T>
std::vector<T> BasicMultifrontal<T>::solve_transpose(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<T> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        c[k] = cs[j] * b[j];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        // U11ᵀ z = z: lower triangular with U11's diagonal.
        for (Index k = 0; k < w; ++k) {
            const T* col = fa.lower.data() + k * fa.lower.rows();
            T s = z[k];
            for (Index i = 0; i < k; ++i) s -= mul(col[i], z[i]);
            z[k] = s / col[k];
        }
        for (Index t = 0; t < r; ++t) {
            const T* col = fa.upper.data() + t * fa.upper.rows();
            T s(0.0);
            for (Index i = 0; i < w; ++i) s += mul(col[i], z[i]);
            c[fr.pattern[t]] -= s;
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        for (Index i = 0; i < w; ++i) {
            const T* col = fa.lower.data() + i * fa.lower.rows() + w;
            T s(0.0);
            for (Index t = 0; t < r; ++t) s += mul(col[t], c[fr.pattern[t]]);
            z[i] -= s;
        }
        backward_unit_lower_transposed(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) c[fr.begin + fa.row_order[i]] = z[i];
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        x[q] = rs[q] * c[k];
    }
    return x;
}

template <class T>
std::vector<T> BasicMultifrontal<T>::solve_symmetric(std::span<const T> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    const Index n = an.dimension;
    const auto& s = an.matching.row_scaling;
    std::vector<T> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        c[k] = s[i] * b[i];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        forward_unit_lower(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) {
            const T zi = z[i];
            const T* col = fa.lower.data() + i * fa.lower.rows() + w;
            for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(col[t], zi);
        }
        for (Index i = 0; i < w; ++i)
            c[fr.begin + i] = z[i] / fa.lower(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const BasicFactors<T>& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        for (Index i = 0; i < w; ++i) {
            const T* col = fa.lower.data() + i * fa.lower.rows() + w;
            T acc(0.0);
            for (Index t = 0; t < r; ++t) acc += mul(col[t], c[fr.pattern[t]]);
            z[i] -= acc;
        }
        backward_unit_lower_transposed(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    std::vector<T> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        x[i] = s[i] * c[k];
    }
    return x;
}

#define TAV_SOLVES(T)                                                                                  \
    template std::vector<T> BasicMultifrontal<T>::solve(std::span<const T>) const;                     \
    template std::vector<std::vector<T>> BasicMultifrontal<T>::solve_many(std::span<const std::vector<T>>) const; \
    template std::vector<T> BasicMultifrontal<T>::solve_transpose(std::span<const T>) const;           \
    template std::vector<T> BasicMultifrontal<T>::solve_symmetric(std::span<const T>) const;
TAV_SOLVES(Complex)
TAV_SOLVES(double)
#undef TAV_SOLVES

}  // namespace sparse::multifrontal
