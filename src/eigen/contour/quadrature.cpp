// src/eigen/contour/quadrature.cpp — the trapezoid rule on a closed curve.
#include "eigen/contour/quadrature.hpp"

#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include "eigen/detail/kernels.hpp"
#include "text/text.hpp"

namespace eigen::contour {

// Builds the rule in one forward loop over the steps, then, on a symmetric curve, fills the second
// half by conjugation without calling the curve again. The finiteness check runs last, over the
// mirrored entries too. A count too large to allocate comes back as an error, not an exception.
error::Result<Quadrature> Quadrature::trapezoid(std::size_t points, bool symmetric, const Curve& curve) {
    constexpr const char* kArea = "contour eigensolver";
    if (points < 2 || (symmetric && points % 2 != 0))
        return error::invalid(kArea, text::fmt("the quadrature takes at least 2 points, an even number on a curve "
                                               "symmetric about the real axis; got {}",
                                               points));
    try {
        Quadrature q;
        q.symmetric = symmetric;
        q.nodes.reserve(points);
        q.weights.reserve(points);
        const std::size_t half = symmetric ? points / 2 : points;
        const double count = static_cast<double>(points);
        for (std::size_t k = 0; k < half; ++k) {
            const double t = 2 * std::numbers::pi * (static_cast<double>(k) + 0.5) / count;
            const auto [z, dz] = curve(t);
            q.nodes.push_back(z);
            // The step 2π/N times γ′/(2πi) leaves γ′/(iN), which is (Im γ′ − i Re γ′)/N. On the
            // unit circle with N = 4 the weight is therefore z/4.
            q.weights.push_back(Complex(dz.imag() / count, -dz.real() / count));
        }
        // Counting j down puts the mirror at N − 1 − j: with 4 points, node 2 mirrors node 1 and
        // node 3 mirrors node 0.
        if (symmetric)
            for (std::size_t j = half; j-- > 0;) {
                q.nodes.push_back(std::conj(q.nodes[j]));
                q.weights.push_back(std::conj(q.weights[j]));
            }
        for (std::size_t k = 0; k < q.nodes.size(); ++k)
            if (!detail::finite(q.nodes[k]) || !detail::finite(q.weights[k]))
                return error::invalid(kArea, "the curve must be finite");
        return q;
    } catch (const std::length_error&) {
        return error::invalid(kArea, text::fmt("a quadrature of {} points does not fit in memory", points));
    } catch (const std::bad_alloc&) {
        return error::invalid(kArea, text::fmt("a quadrature of {} points does not fit in memory", points));
    }
}

}  // namespace eigen::contour
