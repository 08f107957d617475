// src/mode/region.cpp — every mode in an ellipse of the n_eff plane, by the contour eigen-solver.
#include "mode/region.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>

#include "eigen/contour/solve.hpp"
#include "halt/ask.hpp"
#include "text/text.hpp"

namespace mode::region {

// The tests are phrased positively and then negated, so a NaN in an argument makes its comparison
// false and ends in the error. The constructor is private, so the other methods can divide by the
// semi-axes without checking them again.
error::Result<Region> Region::ellipse(Complex centre, double semi_re, double semi_im) {
    if (!(semi_re > 0 && std::isfinite(semi_re) && std::isfinite(centre.real()) && std::isfinite(centre.imag()) &&
          std::isfinite(semi_im) && semi_im > 0))
        return error::invalid("region", text::fmt("the centre must be finite and the semi-axes positive and finite, got "
                                                  "{}, {} and {}",
                                                  centre, semi_re, semi_im));
    // The origin in coordinates where the ellipse is the unit circle. With centre 1.5 and
    // semi-axes 0.5 and 0.25, u = −3 and v = 0, so u² + v² = 9 and n_eff = 0 lies outside.
    const double u = (0 - centre.real()) / semi_re, v = (0 - centre.imag()) / semi_im;
    // Touching the imaginary axis away from the origin is accepted, since semi_re may equal the
    // centre's real part; a boundary through the origin gives 1 and is refused.
    if (!(semi_re <= centre.real() && u * u + v * v > 1))
        return error::invalid("region", text::fmt("must lie in Re n_eff ≥ 0 and not hold n_eff = 0, where β² = k₀² n_eff² "
                                                  "folds n and −n together; got centre {} with semi-axes {} and {}",
                                                  centre, semi_re, semi_im));
    return Region(centre, semi_re, semi_im);
}

error::Result<Region> Region::above(double threshold, double n_max) {
    if (!(std::isfinite(n_max) && threshold < n_max && threshold > 0))
        return error::invalid("region", text::fmt("no guided mode lies above {}: the threshold must be positive and below "
                                                  "the highest index, {}",
                                                  threshold, n_max));
    // For threshold 1 and n_max 2, top is 2.1 and half 0.55, giving centre 1.55 and semi-axes 0.55
    // and 0.275. The margin keeps n_max itself off the boundary.
    const double top = n_max + 0.1 * (n_max - threshold);
    // A finite but huge n_max can still overflow top to infinity.
    if (!(std::isfinite(top) && top > threshold))
        return error::invalid("region", text::fmt("the indices must satisfy 0 < low < high, got {} and {}", threshold, top));
    const double half = (top - threshold) / 2;
    return ellipse(Complex(threshold + half, 0), half, half / 2);
}

eigen::contour::Curve Region::quadrature(double k0) const {
    // Captured by value, so the returned curve may outlive this Region.
    const Region r = *this;
    return [r, k0](double t) {
        const double c = std::cos(t), s = std::sin(t);
        const Complex m(r.centre_.real() + r.semi_re_ * c, r.centre_.imag() + r.semi_im_ * s);
        // dn/dt, which the chain rule turns into d(k0²n²)/dt = 2·k0²·n·dn/dt below.
        const Complex dm(-r.semi_re_ * s, r.semi_im_ * c);
        const double k2 = k0 * k0;
        return std::pair{k2 * (m * m), 2 * k2 * (m * dm)};
    };
}

std::pair<bool, double> Region::inside(double k0, Complex lambda) const {
    // The principal root has Re ≥ 0, the half-plane that ellipse() confines every region to, so −n
    // never needs testing.
    const Complex n = std::sqrt(lambda) / k0;
    const double x = (n.real() - centre_.real()) / semi_re_;
    const double y = (n.imag() - centre_.imag()) / semi_im_;
    const double q = x * x + y * y;
    return {q < 1, q};
}

halt::Outcome<Found> search(const Region& region, std::size_t n, std::span<const eigen::Triplet> a,
                            std::span<const eigen::contour::Point> positions, double k0,
                            const ContourOptions& options, const halt::Ask& until) {
    // With a real centre, t and −t give conjugate points, so the curve mirrors itself in the real
    // axis.
    const bool symmetric = region.centre().imag() == 0 && options.points % 2 == 0;
    TAV_TRY(q, eigen::contour::Quadrature::trapezoid(options.points, symmetric, region.quadrature(k0)));
    const eigen::contour::Problem problem{a, n, std::nullopt, positions};
    TAV_TRY(solved, eigen::contour::solve_until(
                        problem, *q, [&](Complex lambda) { return region.inside(k0, lambda).first; },
                        eigen::contour::Options{options.subspace, options.tolerance, options.passes}, until));
    eigen::contour::Outcome& out = *solved;

    // Descending Re √λ, ties (bitwise, in IEEE total order) by descending Im √λ.
    std::vector<Complex> roots(out.pairs.size());
    for (std::size_t k = 0; k < roots.size(); ++k) roots[k] = std::sqrt(out.pairs[k].value);
    std::vector<std::size_t> order(roots.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The arguments are swapped to sort in descending order. A total order also ranks NaN and
    // signed zeros, so the comparator stays consistent for whatever roots arrive.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q2) {
        const auto re = std::strong_order(roots[q2].real(), roots[p].real());
        if (re != 0) return re < 0;
        return std::strong_order(roots[q2].imag(), roots[p].imag()) < 0;
    });
    Found found;
    found.pairs.reserve(order.size());
    found.residuals.reserve(order.size());
    // Each index occurs once in order, so no pair is moved from twice, and the residuals follow
    // the same permutation as their pairs.
    for (std::size_t k : order) {
        found.pairs.push_back(std::move(out.pairs[k]));
        found.residuals.push_back(k < out.residuals.size() ? out.residuals[k] : 0.0);
    }
    found.estimate = out.estimate;
    found.rank = out.rank;
    found.passes = out.passes;
    return found;
}

}  // namespace mode::region
