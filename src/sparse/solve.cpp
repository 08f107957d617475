// src/sparse/solve.cpp — solves with the multifrontal factors: gather through
// the matching, scalings and order, forward sweep children before parents,
// backward sweep in reverse, scatter.
#include <algorithm>

#include "sparse/multifrontal.hpp"

namespace sparse::multifrontal {

namespace {

inline Complex mul(Complex a, Complex b) {
    return Complex(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// z ← L11⁻¹ z, L11 unit lower in the top w × w block of `lower`.
void forward_unit_lower(const Dense& lower, Index w, std::vector<Complex>& z) {
    for (Index k = 0; k < w; ++k) {
        const Complex zk = z[k];
        if (zk == Complex(0.0, 0.0)) continue;
        const Complex* col = lower.data() + k * lower.rows();
        for (Index i = k + 1; i < w; ++i) z[i] -= mul(col[i], zk);
    }
}

// z ← L11⁻ᵀ z (unit upper triangular system).
void backward_unit_lower_transposed(const Dense& lower, Index w, std::vector<Complex>& z) {
    for (Index k = w; k-- > 0;) {
        const Complex* col = lower.data() + k * lower.rows();
        Complex s = z[k];
        for (Index i = k + 1; i < w; ++i) s -= mul(col[i], z[i]);
        z[k] = s;
    }
}

}  // namespace

std::vector<Complex> Multifrontal::solve(std::span<const Complex> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<Complex> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        c[k] = rs[q] * b[q];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.resize(w);
        for (Index i = 0; i < w; ++i) z[i] = c[fr.begin + fa.row_order[i]];
        forward_unit_lower(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) {
            const Complex zi = z[i];
            const Complex* col = fa.lower.data() + i * fa.lower.rows() + w;
            for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(col[t], zi);
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        for (Index t = 0; t < r; ++t) {
            const Complex ct = c[fr.pattern[t]];
            const Complex* col = fa.upper.data() + t * fa.upper.rows();
            for (Index i = 0; i < w; ++i) z[i] -= mul(col[i], ct);
        }
        for (Index k = w; k-- > 0;) {
            const Complex* col = fa.lower.data() + k * fa.lower.rows();
            z[k] /= col[k];
            const Complex zk = z[k];
            for (Index i = 0; i < k; ++i) z[i] -= mul(col[i], zk);
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    std::vector<Complex> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        x[j] = cs[j] * c[k];
    }
    return x;
}

std::vector<std::vector<Complex>> Multifrontal::solve_many(std::span<const std::vector<Complex>> b) const {
    const Analysis& an = *analysis;
    const std::size_t m = b.size();
    std::vector<std::vector<Complex>> x(m);
    if (m == 0) return x;
    for (const auto& v : b) TAV_ASSERT(v.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric || m == 1) {
        for (std::size_t j = 0; j < m; ++j) x[j] = solve(b[j]);
        return x;
    }
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    // Row k of the block holds the m values of elimination position k side
    // by side, so every factor entry is read once for all of them.
    std::vector<Complex> c(n * m), z;
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        for (std::size_t j = 0; j < m; ++j) c[k * m + j] = rs[q] * b[j][q];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.resize(w * m);
        for (Index i = 0; i < w; ++i)
            std::copy_n(c.begin() + static_cast<std::ptrdiff_t>((fr.begin + fa.row_order[i]) * m), m,
                        z.begin() + static_cast<std::ptrdiff_t>(i * m));
        for (Index k = 0; k < w; ++k) {
            const Complex* col = fa.lower.data() + k * fa.lower.rows();
            for (std::size_t j = 0; j < m; ++j) {
                const Complex zk = z[k * m + j];
                if (zk == Complex(0.0, 0.0)) continue;
                for (Index i = k + 1; i < w; ++i) z[i * m + j] -= mul(col[i], zk);
            }
        }
        for (Index i = 0; i < w; ++i) {
            const Complex* zi = z.data() + i * m;
            const Complex* col = fa.lower.data() + i * fa.lower.rows() + w;
            for (Index t = 0; t < r; ++t) {
                Complex* ct = c.data() + fr.pattern[t] * m;
                const Complex l = col[t];
                for (std::size_t j = 0; j < m; ++j) ct[j] -= mul(l, zi[j]);
            }
        }
        std::copy(z.begin(), z.end(), c.begin() + static_cast<std::ptrdiff_t>(fr.begin * m));
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin * m), c.begin() + static_cast<std::ptrdiff_t>(fr.end * m));
        for (Index t = 0; t < r; ++t) {
            const Complex* ct = c.data() + fr.pattern[t] * m;
            const Complex* col = fa.upper.data() + t * fa.upper.rows();
            for (Index i = 0; i < w; ++i) {
                const Complex u = col[i];
                Complex* zi = z.data() + i * m;
                for (std::size_t j = 0; j < m; ++j) zi[j] -= mul(u, ct[j]);
            }
        }
        for (Index k = w; k-- > 0;) {
            const Complex* col = fa.lower.data() + k * fa.lower.rows();
            Complex* zk = z.data() + k * m;
            for (std::size_t j = 0; j < m; ++j) zk[j] /= col[k];
            for (Index i = 0; i < k; ++i) {
                const Complex l = col[i];
                Complex* zi = z.data() + i * m;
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

std::vector<Complex> Multifrontal::solve_transpose(std::span<const Complex> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    if (an.symmetric) return solve_symmetric(b);
    const Index n = an.dimension;
    const auto& rp = an.matching.row_permutation;
    const auto& rs = an.matching.row_scaling;
    const auto& cs = an.matching.column_scaling;
    std::vector<Complex> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index j = an.order[k];
        c[k] = cs[j] * b[j];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        // U11ᵀ z = z: lower triangular with U11's diagonal.
        for (Index k = 0; k < w; ++k) {
            const Complex* col = fa.lower.data() + k * fa.lower.rows();
            Complex s = z[k];
            for (Index i = 0; i < k; ++i) s -= mul(col[i], z[i]);
            z[k] = s / col[k];
        }
        for (Index t = 0; t < r; ++t) {
            const Complex* col = fa.upper.data() + t * fa.upper.rows();
            Complex s(0.0, 0.0);
            for (Index i = 0; i < w; ++i) s += mul(col[i], z[i]);
            c[fr.pattern[t]] -= s;
        }
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        for (Index i = 0; i < w; ++i) {
            const Complex* col = fa.lower.data() + i * fa.lower.rows() + w;
            Complex s(0.0, 0.0);
            for (Index t = 0; t < r; ++t) s += mul(col[t], c[fr.pattern[t]]);
            z[i] -= s;
        }
        backward_unit_lower_transposed(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) c[fr.begin + fa.row_order[i]] = z[i];
    }
    std::vector<Complex> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index q = rp[an.order[k]];
        x[q] = rs[q] * c[k];
    }
    return x;
}

std::vector<Complex> Multifrontal::solve_symmetric(std::span<const Complex> b) const {
    const Analysis& an = *analysis;
    TAV_ASSERT(b.size() >= an.dimension, "a right-hand side of n values");
    const Index n = an.dimension;
    const auto& s = an.matching.row_scaling;
    std::vector<Complex> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        c[k] = s[i] * b[i];
    }
    const Index count = std::min(factors.size(), an.fronts.size());
    for (Index f = 0; f < count; ++f) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        forward_unit_lower(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) {
            const Complex zi = z[i];
            const Complex* col = fa.lower.data() + i * fa.lower.rows() + w;
            for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(col[t], zi);
        }
        for (Index i = 0; i < w; ++i)
            c[fr.begin + i] = z[i] / fa.lower(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i));
    }
    for (Index f = count; f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Factors& fa = factors[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size();
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        for (Index i = 0; i < w; ++i) {
            const Complex* col = fa.lower.data() + i * fa.lower.rows() + w;
            Complex acc(0.0, 0.0);
            for (Index t = 0; t < r; ++t) acc += mul(col[t], c[fr.pattern[t]]);
            z[i] -= acc;
        }
        backward_unit_lower_transposed(fa.lower, w, z);
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = z[i];
    }
    std::vector<Complex> x(n);
    for (Index k = 0; k < n; ++k) {
        const Index i = an.order[k];
        x[i] = s[i] * c[k];
    }
    return x;
}

}  // namespace sparse::multifrontal
