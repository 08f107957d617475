// src/eigen/contour/ritz.cpp — the orthonormal basis of a filtered block and its Rayleigh–Ritz pairs.
#include "eigen/contour/ritz.hpp"

#include <cmath>
#include <limits>

#include "eigen/detail/kernels.hpp"
#include "eigen/detail/lapack.hpp"
#include "pool/pool.hpp"

namespace eigen::contour {

namespace {

// Turns a filtered block into approximate eigenpairs. The block is first reduced to an orthonormal
// basis, which may be smaller than the block or empty. A, and B when there is one, are then
// projected onto that basis, the k × k dense problem is solved, and the chosen dense eigenvectors
// are lifted back to n entries with a residual each. Parallel tasks write to their own slot of a
// presized container, so the order of the results does not depend on scheduling.
constexpr const char* kArea = "contour eigensolver";

// The k × k projection Q^H (R Q), each entry one inner product in index order.
Eigen::MatrixXcd project(const Block& q, const Block& rq) {
    const std::size_t k = q.size();
    Eigen::MatrixXcd p(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    pool::for_each_index(k * k, [&](std::size_t e) {
        // Indices run down the columns: with k = 3, e = 5 is row 2, column 1.
        const std::size_t a = e % k, c = e / k;
        const std::size_t len = std::min(q[a].size(), rq[c].size());
        p(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(c)) = detail::dot(q[a].data(), rq[c].data(), len);
    });
    return p;
}

bool has_nan(Complex z) { return std::isnan(z.real()) || std::isnan(z.imag()); }

}  // namespace

// Vectors are taken in order, so a later one that repeats the span of earlier ones drops out. A
// block of zeros gives an empty basis, and a vector whose norm is NaN fails the comparisons and is
// left out.
Block orthonormalize(const Block& s) {
    double largest = 0;
    for (const auto& v : s) {
        const double nv = detail::norm(v.data(), v.size());
        if (nv > largest) largest = nv;
    }
    const double g = 1e-14 * largest;
    Block q;
    for (const auto& v : s) {
        std::vector<Complex> w = v;
        const double t = 1e-10 * detail::norm(w.data(), w.size());
        const std::size_t len = w.size();
        // The second sweep removes what rounding left behind in the first. An empty q has to skip
        // the loop, since its body reads q[0].
        for (int sweep = 0; sweep < 2 && !q.empty(); ++sweep) {
            // Modified Gram–Schmidt, each coefficient taken in the sweep that
            // removes the previous vector.
            Complex c = detail::dot(q[0].data(), w.data(), len);
            // On entry to step i, c is the coefficient for q[i]; the combined kernel also returns
            // the one for q[i + 1]. The last vector has no successor, so it takes the plain
            // subtraction.
            for (std::size_t i = 0; i < q.size(); ++i) {
                if (i + 1 < q.size())
                    c = detail::axpy_sub_dot(c, q[i].data(), w.data(), q[i + 1].data(), len);
                else
                    detail::axpy_sub(c, q[i].data(), w.data(), len);
            }
        }
        const double r = detail::norm(w.data(), w.size());
        // The r * r test also drops norms whose square underflows: 1e-170 squared is 0 in a
        // double.
        if (r > t && r * r > 0 && r > g) {
            for (auto& e : w) e /= r;
            q.push_back(std::move(w));
        }
    }
    return q;
}

error::Result<std::vector<Candidate>> ritz(const Operators& operators, const Block& q,
                                           const std::function<bool(Complex)>& inside, double scale) {
    const std::size_t k = q.size();
    const std::size_t n = operators.a.n();
    Block aq(k);
    pool::for_each_index(k, [&](std::size_t c) { aq[c] = operators.a.apply(q[c]); });
    Eigen::MatrixXcd ahat = project(q, aq);
    std::vector<Complex> lambda(k);
    Eigen::MatrixXcd w;
    // Without B the projected right-hand matrix is Q^H Q, the identity for an orthonormal q, so a
    // standard eigenproblem is enough.
    if (!operators.b) {
        auto es = detail::eigensystem(std::move(ahat));
        if (!es) return error::invalid(kArea, "the projected eigenproblem: " + es.error());
        // NaN fails the whole call here, because the finiteness filter further down would
        // otherwise drop the pair silently.
        for (const Complex& l : es->values)
            if (has_nan(l)) return error::invalid(kArea, "the projected eigenproblem's solve failed (not a number)");
        lambda = std::move(es->values);
        w = std::move(es->vectors);
    } else {
        Block bq(k);
        pool::for_each_index(k, [&](std::size_t c) { bq[c] = operators.b->apply(q[c]); });
        Eigen::MatrixXcd bhat = project(q, bq);
        auto gs = detail::generalized_eigensystem(std::move(ahat), std::move(bhat));
        if (!gs) return error::invalid(kArea, "the projected pencil: " + gs.error());
        for (std::size_t i = 0; i < k; ++i)
            if (has_nan(gs->alpha[i]) || has_nan(gs->beta[i]))
                return error::invalid(kArea, "the projected eigenproblem's solve failed (not a number)");
        for (std::size_t i = 0; i < k; ++i) {
            const Complex a = gs->alpha[i], b = gs->beta[i];
            // A zero β stands for an infinite eigenvalue; the value set here is dropped by the
            // finiteness filter below.
            if (b.real() == 0 && b.imag() == 0) {
                lambda[i] = Complex(std::numeric_limits<double>::infinity(), 0);
            } else {
                // Forms α/β as α·conj(β)/|β|². For α = 2 and β = 2i, h is 2 and num is −4i, which
                // gives λ = −i.
                const double h = detail::modulus(b);
                const Complex num = detail::mul(a, std::conj(b));
                lambda[i] = Complex(num.real() / (h * h), num.imag() / (h * h));
            }
        }
        w = std::move(gs->vectors);
    }
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < k; ++i) {
        if (!detail::finite(lambda[i])) continue;
        if (!inside(lambda[i])) continue;
        chosen.push_back(i);
    }
    std::vector<Candidate> out(chosen.size());
    pool::for_each_index(chosen.size(), [&](std::size_t u) {
        const std::size_t i = chosen[u];
        std::vector<Complex> x(n, Complex(0, 0));
        // Lifts the dense eigenvector back to full length: x is the sum of the basis vectors
        // weighted by column i of w.
        for (std::size_t c = 0; c < k; ++c) {
            const Complex wc = w(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i));
            const std::size_t len = std::min(n, q[c].size());
            for (std::size_t t = 0; t < len; ++t) x[t] += detail::mul(wc, q[c][t]);
        }
        const double nx = detail::norm(x.data(), n);
        for (auto& e : x) e /= nx;
        std::vector<Complex> ax = operators.a.apply(x);
        std::vector<Complex> bx = operators.b_apply(x);
        std::vector<Complex> r(n);
        for (std::size_t t = 0; t < n; ++t) r[t] = ax[t] - detail::mul(lambda[i], bx[t]);
        const double res = detail::norm(r.data(), n) / (detail::norm(bx.data(), n) * scale);
        out[u] = Candidate{lambda[i], std::move(x), res};
    });
    return out;
}

}  // namespace eigen::contour
