// src/fdfd/boundary.cpp — the check of one axis's ends and the PML grading.
#include "fdfd/boundary.hpp"

#include <algorithm>
#include <cmath>

#include "text/text.hpp"

namespace fdfd {

// The visitor has one overload for each kind of ends, so an axis type added to the variant won't
// build until it has a check here. The cell count is stored in the visitor because std::visit
// passes it nothing but the alternative.
error::Result<void> check_axis(const AxisBoundary& axis, std::size_t cells) {
    struct Check {
        std::size_t cells;
        error::Result<void> operator()(const Bloch& b) const {
            if (!std::isfinite(b.k)) return error::invalid("fdfd boundaries", "the Bloch wavenumber must be finite");
            return {};
        }
        error::Result<void> operator()(const Pml& p) const {
            // low + high ≥ cells, written so that a huge count can't wrap.
            if (p.low >= cells || p.high >= cells - p.low)
                return error::invalid("fdfd boundaries", text::fmt("PMLs of {} and {} cells leave nothing of {} cells",
                                                                   p.low, p.high, cells));
            return {};
        }
    };
    return std::visit(Check{cells}, axis);
}

error::Result<void> check_grading(const Grading& g) {
    auto non_negative = [](double x) { return std::isfinite(x) && x >= 0; };
    const double r = g.reflection, m = g.order;
    // A NaN reflection fails both comparisons and so ends in an error.
    if (r > 0 && r < 1 && non_negative(m) && (!g.real_stretch || non_negative(*g.real_stretch))) return {};
    if (!g.real_stretch)
        return error::invalid(
            "fdfd boundaries",
            text::fmt("the PML needs a target reflection in (0, 1) and an order >= 0, got {} and {}", r, m));
    return error::invalid(
        "fdfd boundaries",
        text::fmt("the PML needs a target reflection in (0, 1), an order >= 0 and a real stretch >= 0, got {}, {} and {}",
                  r, m, *g.real_stretch));
}

std::complex<double> pml_stretch(double x, double x_lo, double x_hi, double l_lo, double l_hi, const Grading& g,
                                 double k0) {
    double depth = 0, l = 0;
    if (l_lo > 0 && x < x_lo + l_lo) {
        depth = (x_lo + l_lo) - x;
        l = l_lo;
    } else if (l_hi > 0 && x > x_hi - l_hi) {
        depth = x - (x_hi - l_hi);
        l = l_hi;
    } else {
        return {1, 0};
    }
    // ln R is negative for R < 1, so σmax comes out positive. With R = 1e-8, m = 3, k0 = 4 and l =
    // 1 it is 4 · 18.42 / 8, about 9.21.
    const double sigma_max = -(g.order + 1) * std::log(g.reflection) / (2 * k0 * l);
    // A point beyond the wall would give a depth greater than l; the clamp holds it at the wall's
    // value.
    const double t = std::clamp(depth / l, 0.0, 1.0);
    const double tm = g.order == 0 ? 1.0 : std::pow(t, g.order);
    const double sigma = sigma_max * tm;
    // Without kr the real part stays exactly 1, even where σ overflows.
    return {g.real_stretch ? 1 + *g.real_stretch * sigma : 1.0, sigma};
}

}  // namespace fdfd
