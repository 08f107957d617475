// src/eigen/schur.cpp — the dense complex Schur decomposition of the small projected matrices.
#include "eigen/schur.hpp"

#include <cmath>
#include <limits>

#include "eigen/detail/kernels.hpp"
#include "text/text.hpp"

namespace eigen::schur {

namespace {

using detail::modulus;
using C = std::complex<double>;

// The gap between 1 and the next double. It sets how small a subdiagonal entry must be beside its
// diagonal neighbours to count as zero, and the smallest divisor of the back-substitution.
constexpr double kEps = 0x1p-52;

// The plane rotation that maps (x, y) to (ρ, 0).
struct Rotation {
    // With x = y = 0 the constructor keeps this identity, so nothing is divided by zero.
    C c{1, 0};
    C s{0, 0};
    explicit Rotation(C x, C y) {
        // Dividing both by one length gives |c|² + |s|² = 1. For x = 3, y = 4: r = 5, c = 0.6, s =
        // 0.8, and `rows` turns the pair into 0.6·3 + 0.8·4 = 5 and 0.6·4 − 0.8·3 = 0.
        const double r = std::hypot(modulus(x), modulus(y));
        if (r != 0) {
            c = x / r;
            s = y / r;
        }
    }
    // Rows a, b ← (conj(c)·a + conj(s)·b, c·b − s·a).
    //
    // Both loops are written on the parts as doubles, each part summed as
    // the complex products and sums give it: on complex values the compiler
    // moved every entry through the stack in halves and read it back whole,
    // which stalled each step.
    void rows(Matrix& m, Eigen::Index ra, Eigen::Index rb, Eigen::Index c0, Eigen::Index c1) const {
        const double cr = c.real(), ci = c.imag(), sr = s.real(), si = s.imag();
        double* d = reinterpret_cast<double*>(m.data());
        // The matrix is stored by columns and each entry is two doubles, so one column to the next
        // is 2 × rows doubles.
        const Eigen::Index ld = 2 * m.rows();
        for (Eigen::Index col = c0; col < c1; ++col) {
            double* pa = d + col * ld + 2 * ra;
            double* pb = d + col * ld + 2 * rb;
            // All four parts are read before the first is written, because the new row b needs the
            // old row a.
            const double ar = pa[0], ai = pa[1], br = pb[0], bi = pb[1];
            pa[0] = (cr * ar + ci * ai) + (sr * br + si * bi);
            pa[1] = (cr * ai - ci * ar) + (sr * bi - si * br);
            pb[0] = (cr * br - ci * bi) - (sr * ar - si * ai);
            pb[1] = (cr * bi + ci * br) - (sr * ai + si * ar);
        }
    }
    // Columns a, b ← (c·a + s·b, −conj(s)·a + conj(c)·b) over rows [r0, r1).
    void columns(Matrix& m, Eigen::Index ca, Eigen::Index cb, Eigen::Index r0, Eigen::Index r1) const {
        // This multiplies from the right by the conjugate transpose of what `rows` applies from
        // the left. Both on the same pair make a similarity, which keeps the eigenvalues.
        const double cr = c.real(), ci = c.imag(), sr = s.real(), si = s.imag();
        double* pa = reinterpret_cast<double*>(m.data()) + 2 * ca * m.rows();
        double* pb = reinterpret_cast<double*>(m.data()) + 2 * cb * m.rows();
        for (Eigen::Index row = r0; row < r1; ++row) {
            const double ar = pa[2 * row], ai = pa[2 * row + 1], br = pb[2 * row], bi = pb[2 * row + 1];
            pa[2 * row] = (cr * ar - ci * ai) + (sr * br - si * bi);
            pa[2 * row + 1] = (cr * ai + ci * ar) + (sr * bi + si * br);
            pb[2 * row] = (cr * br + ci * bi) - (sr * ar + si * ai);
            pb[2 * row + 1] = (cr * bi - ci * br) - (sr * ai - si * ar);
        }
    }
};

// The principal square root, by cases.
C principal_sqrt(C d) {
    const double re = d.real(), im = d.imag();
    if (im == 0) {
        if (!std::signbit(re)) return {std::sqrt(re), 0.0};
        // On the negative real axis the sign of the zero imaginary part picks the side of the cut:
        // −4 + 0i gives 2i, −4 − 0i gives −2i.
        return {0.0, std::copysign(std::sqrt(-re), im)};
    }
    if (re == 0) {
        // A purely imaginary number has a root with equal parts in size: 2i gives h = √(2/2) = 1,
        // hence 1 + i.
        const double h = std::sqrt(std::fabs(im) / 2);
        return {h, std::copysign(h, im)};
    }
    const double r = std::sqrt(modulus(d));
    const double a = std::atan2(im, re) / 2;
    return {r * std::cos(a), r * std::sin(a)};
}

}  // namespace

void hessenberg(Matrix& h, Matrix& q) {
    const Eigen::Index n = h.rows();
    if (n <= 2) return;
    std::vector<C> v(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i + 2 < n; ++i) {
        double sigma2 = 0;
        for (Eigen::Index k = i + 2; k < n; ++k) sigma2 += std::norm(h(k, i));
        // The column already has its Hessenberg form. Going on only with a positive sum also keeps
        // `vv` above zero for the division below.
        if (sigma2 == 0) continue;
        const Eigen::Index len = n - i - 1;
        const C alpha = h(i + 1, i);
        const double xnorm = std::sqrt(sigma2 + std::norm(alpha));
        for (Eigen::Index r = 0; r < len; ++r) v[r] = h(i + 1 + r, i);
        const double am = modulus(alpha);
        // Adding the norm with alpha's own phase avoids cancellation. For (3, 4) below the
        // diagonal: xnorm = 5, v = (8, 4), vv = 80, tau = 0.025, d = 40, td = 1, and the column
        // becomes (−5, 0).
        v[0] = am == 0 ? alpha + xnorm : alpha + (alpha / am) * xnorm;
        double vv = 0;
        for (Eigen::Index r = 0; r < len; ++r) vv += std::norm(v[r]);
        const double tau = 2 / vv;
        // Columns left of i are already zero in the rows the reflection touches, so they are left
        // out.
        for (Eigen::Index l = i; l < n; ++l) {
            C d = 0;
            for (Eigen::Index r = 0; r < len; ++r) d += detail::conj_mul(v[r], h(i + 1 + r, l));
            const C td = tau * d;
            for (Eigen::Index r = 0; r < len; ++r) h(i + 1 + r, l) -= detail::mul(td, v[r]);
        }
        // The same reflection from the right completes the similarity on h and gathers it in q. It
        // changes columns from i + 1 on, so the zeros just made in column i stay.
        auto right = [&](Matrix& m) {
            for (Eigen::Index row = 0; row < m.rows(); ++row) {
                C d = 0;
                for (Eigen::Index r = 0; r < len; ++r) d += detail::mul(m(row, i + 1 + r), v[r]);
                const C td = tau * d;
                for (Eigen::Index r = 0; r < len; ++r) m(row, i + 1 + r) -= detail::mul(td, std::conj(v[r]));
            }
        };
        right(h);
        right(q);
        for (Eigen::Index k = i + 2; k < n; ++k) h(k, i) = 0;
    }
}

error::Result<Form> schur(Matrix h) {
    const Eigen::Index n = h.rows();
    // A NaN would fail every deflation test below and use up all the sweeps, so it is refused
    // first.
    for (Eigen::Index c = 0; c < h.cols(); ++c)
        for (Eigen::Index r = 0; r < n; ++r)
            if (!detail::finite(h(r, c))) return error::invalid("eigenproblem", "the Rayleigh quotient isn't finite");
    Matrix q = Matrix::Identity(n, n);
    hessenberg(h, q);
    double norm = 0;
    for (Eigen::Index c = 0; c < n; ++c)
        for (Eigen::Index r = 0; r < n; ++r) {
            const double a = modulus(h(r, c));
            if (a > norm) norm = a;
        }
    if (n > 1) {
        // Rows from `hi` on are finished. `total` bounds the sweeps of the whole call, while `its`
        // restarts at 1 for each eigenvalue and times the exceptional shift.
        Eigen::Index hi = n;
        std::size_t total = 0;
        std::size_t its = 1;
        const std::size_t limit = 100 * static_cast<std::size_t>(n);
        for (;;) {
            Eigen::Index top = 0;
            for (Eigen::Index k = hi - 1; k >= 1; --k) {
                double s = modulus(h(k - 1, k - 1)) + modulus(h(k, k));
                // With two zero diagonal neighbours the threshold would be 0; the largest entry of
                // the Hessenberg matrix gives a scale instead.
                if (s == 0) s = norm;
                if (modulus(h(k, k - 1)) <= kEps * s) {
                    h(k, k - 1) = 0;
                    top = k;
                    break;
                }
            }
            // A block of one row has converged. This is tested before the sweep limit, so a result
            // reached by the last permitted sweep still counts.
            if (top == hi - 1) {
                hi -= 1;
                its = 1;
                if (hi <= 1) break;
                continue;
            }
            if (total >= limit)
                return error::invalid("eigenproblem",
                                      text::fmt("the QR algorithm didn't converge on the {} x {} Rayleigh quotient",
                                                static_cast<std::size_t>(n), static_cast<std::size_t>(n)));
            C mu;
            const C a = h(hi - 2, hi - 2), b = h(hi - 2, hi - 1), c = h(hi - 1, hi - 2), d = h(hi - 1, hi - 1);
            if (its % 10 != 0) {
                // The shift is the eigenvalue of the trailing 2 × 2 block nearer its last entry.
                // For a = 3, b = c = 2, d = 0: delta = 6.25, r = 2.5, mean = 1.5, so the
                // candidates are −1 and 4 and −1 is taken.
                const C half = (a - d) / 2.0;
                const C delta = detail::mul(b, c) + detail::mul(half, half);
                const C r = principal_sqrt(delta);
                const C mean = (a + d) / 2.0;
                const C mu1 = mean - r, mu2 = mean + r;
                mu = modulus(mu1 - d) < modulus(mu2 - d) ? mu1 : mu2;
            } else {
                mu = C(d.real() + 0.75 * modulus(c), d.imag());
            }
            for (Eigen::Index t = top; t + 1 < hi; ++t) {
                // Only the first rotation sees the shift. It creates an entry below the
                // subdiagonal, and each later rotation removes that entry from column t − 1 and
                // pushes it one row down.
                const Rotation g = t == top ? Rotation(h(top, top) - mu, h(top + 1, top))
                                            : Rotation(h(t, t - 1), h(t + 1, t - 1));
                // The rotation runs to column n, not `hi`, and the column update starts at row 0,
                // because the whole triangular factor is wanted, not just its eigenvalues.
                g.rows(h, t, t + 1, t == top ? top : t - 1, n);
                if (t > top) h(t + 1, t - 1) = 0;
                g.columns(h, t, t + 1, 0, std::min(hi, t + 3));
                g.columns(q, t, t + 1, 0, n);
            }
            total += 1;
            its += 1;
        }
    }
    for (Eigen::Index c = 0; c < n; ++c)
        for (Eigen::Index r = c + 1; r < n; ++r) h(r, c) = 0;
    return Form{std::move(h), std::move(q)};
}

void order(Matrix& t, Matrix& q, std::size_t start, std::size_t count,
           const std::function<double(std::complex<double>)>& key) {
    const auto n = static_cast<std::size_t>(t.rows());
    // `count` is an end position, not a number of moves: start = 2 and count = 5 fill positions 2,
    // 3 and 4.
    const std::size_t end = std::min(n, count);
    for (std::size_t i = start; i < end; ++i) {
        std::size_t j = i;
        double best = key(t(i, i));
        for (std::size_t u = i + 1; u < n; ++u) {
            const double k = key(t(u, u));
            if (k > best || (std::isnan(best) && !std::isnan(k))) {
                best = k;
                j = u;
            }
        }
        // The chosen entry climbs by neighbour swaps, so the entries it passes keep their order.
        // From j = 3 to i = 1 the swaps are at u = 2, then u = 1.
        for (std::size_t u = j; u-- > i;) {
            const auto a = static_cast<Eigen::Index>(u), b = a + 1;
            const C t11 = t(a, a), t22 = t(b, b), t12 = t(a, b);
            if (t11 == t22) continue;
            // (t12, t22 − t11) is the block's eigenvector for t22, and turning it onto the first
            // axis brings t22 to the top. For t11 = 1, t12 = 1, t22 = 3 it is (1, 2), which the
            // block maps to (3, 6).
            const Rotation g(t12, t22 - t11);
            g.rows(t, a, b, a, t.cols());
            g.columns(t, a, b, 0, b + 1);
            g.columns(q, a, b, 0, q.rows());
            t(b, a) = 0;
            // The swapped values are known, so they are written exactly and rounding doesn't build
            // up in the eigenvalues over many swaps.
            t(a, a) = t22;
            t(b, b) = t11;
        }
    }
}

std::vector<std::complex<double>> eigenvector(const Matrix& t, std::size_t i) {
    const auto n = static_cast<std::size_t>(t.rows());
    TAV_ASSERT(i < n, "eigenvector index inside the matrix");
    double m = 0;
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t r = 0; r <= c; ++r) {
            const double a = modulus(t(r, c));
            if (a > m) m = a;
        }
    // The second bound keeps the divisor nonzero even when t is all zeros.
    const double small = std::max(kEps * m, std::numeric_limits<double>::min());
    std::vector<C> x(i + 1, C(0, 0));
    x[i] = 1;
    const C lambda = t(i, i);
    // Row r of (t − λ)x = 0 is solved for x[r] from the entries below it. For the block 1, 1 over
    // 0, 3 and i = 1: s = 1, d = −2, x[0] = 0.5.
    for (std::size_t r = i; r-- > 0;) {
        C s = 0;
        for (std::size_t j = r + 1; j <= i; ++j) s += detail::mul(t(r, j), x[j]);
        C d = t(r, r) - lambda;
        if (modulus(d) < small) d = small;
        x[r] = -s / d;
    }
    const double nx = detail::norm(x.data(), x.size());
    for (auto& v : x) v /= nx;
    return x;
}

}  // namespace eigen::schur
