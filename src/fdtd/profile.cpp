// src/fdtd/profile.cpp — the per-position set-up rules evaluated along each axis.
#include "fdtd/profile.hpp"

#include <algorithm>
#include <cmath>

namespace fdtd {

// Works out, for a position on an axis, how strongly the absorbing layers act there and where its
// neighbour lies. The depth into a layer is scaled to 0…1 and raised to the profile's order, and
// recursion turns the resulting σ and κ into update coefficients. The neighbour functions stand
// apart from this and give signed list offsets.
Grade grade(const Cpml& cpml, const AxisLayers& axis, double p) {
    double depth = 0;
    double thickness = 0;
    const double n = static_cast<double>(axis.n);
    const double lo = static_cast<double>(axis.low);
    const double hi = static_cast<double>(axis.high);
    if (axis.low > 0 && p < lo) {
        depth = lo - p;
        thickness = lo;
    } else if (axis.high > 0 && p > n - hi) {
        depth = p - (n - hi);
        thickness = hi;
    } else {
        return {};
    }
    const double m = cpml.order;
    const double sigma_max = cpml.sigma ? *cpml.sigma : -std::log(cpml.reflection) * (m + 1) / (2 * axis.step * thickness);
    const double x = std::min(1.0, std::max(0.0, depth / thickness));
    const double f = std::pow(x, m);
    return {sigma_max * f, (cpml.kappa - 1) * f + 1};
}

Recursion recursion(const Cpml& cpml, const AxisLayers& axis, double p) {
    const Grade g = grade(cpml, axis, p);
    const double b = std::exp(-(g.sigma / g.kappa + cpml.alpha) * axis.dt);
    const double d = g.kappa * g.kappa * cpml.alpha + g.kappa * g.sigma;
    // Where σ is 0, as outside the layers, a is 0 and nothing is divided by d; b there is still
    // exp(−α·dt), not 1, when α is positive.
    const double a = (d > 0 && g.sigma > 0) ? g.sigma * (b - 1) / d : 0.0;
    return {b, a};
}

Offset neighbour_offset(std::size_t p, std::size_t n, std::size_t stride, bool periodic, bool forward) {
    const auto s = static_cast<std::int64_t>(stride);
    const auto last = static_cast<std::int64_t>(n) - 1;
    if (forward) {
        if (p + 1 < n) return s;
        // Wraps to the first cell: n = 5 and stride 10 give −40 from position 4. A one-cell axis
        // gives 0, the cell itself.
        if (periodic) return -last * s;
        return std::nullopt;
    }
    if (p > 0) return -s;
    if (periodic) return last * s;
    return std::nullopt;
}

OffsetTable offset_table(std::size_t n, std::size_t stride, bool periodic, bool forward) {
    OffsetTable t(n);
    for (std::size_t p = 0; p < n; ++p) t[p] = neighbour_offset(p, n, stride, periodic, forward);
    return t;
}

}  // namespace fdtd
