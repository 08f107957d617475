// src/circuit/adjoint/adjoint.cpp — a compiled circuit's derivatives by the
// adjoint method, a component's by finite differences.
#include "circuit/adjoint/adjoint.hpp"

#include <algorithm>
#include <cmath>

#include "text/text.hpp"

namespace circuit::adjoint {

// Solves transposed linear systems from a stored factorisation and gathers a component's
// derivative matrices. The transposed solve handles m right-hand sides at once, then solves again
// for the residual it computes from the triplets and adds that correction. Derivatives come from
// the component itself when it offers them; otherwise each value gets its own finite difference,
// built from repeated S-matrix evaluations. The first failing solve or evaluation ends the whole
// call with its error.
error::Result<std::vector<Complex>> transposed(const solve::SolvedSystem& solved, std::span<const Complex> g,
                                               std::size_t m) {
    std::vector<Complex> y(g.begin(), g.end());
    TAV_TRY_VOID(solved.lu.solve(y, m, true));
    std::vector<Complex> res(g.begin(), g.end());
    // A triplet at (r, c) of A sits at (c, r) of its transpose, so row c of the residual loses v
    // times row r of y. With m = 2, a triplet at (0, 3) changes res[6] and res[7] from y[0] and
    // y[1].
    for (const auto& [rc, v] : solved.triplets) {
        const auto [r, c] = rc;
        for (std::size_t j = 0; j < m; ++j) res[c * m + j] -= v * y[r * m + j];
    }
    TAV_TRY_VOID(solved.lu.solve(res, m, true));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] += res[i];
    return y;
}

error::Result<std::vector<SMatrix>> derivatives(const Component& component, std::span<const double> values,
                                                units::Wavelength wavelength, std::string_view instance) {
    const std::size_t n = component.ports().size();
    TAV_TRY(own, component.derivatives(values, wavelength));
    if (!own->has_value()) {
        std::vector<SMatrix> out;
        out.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            TAV_TRY(d, finite_difference(component, values, i, wavelength));
            out.push_back(std::move(*d));
        }
        return out;
    }
    std::vector<SMatrix>& list = **own;
    bool ok = list.size() == values.size();
    for (const SMatrix& d : list) ok = ok && d.n == n && d.values.size() == n * n;
    if (!ok)
        return error::invalid("circuit gradient",
                              text::fmt("instance {} gives {} derivatives for {} parameters, each must be {} × {}",
                                        instance, list.size(), values.size(), n, n));
    // `list` is a reference into `own`, so without the move the matrices would be copied.
    return std::move(list);
}

error::Result<SMatrix> finite_difference(const Component& component, std::span<const double> values,
                                         std::size_t index, units::Wavelength wavelength) {
    const auto params = component.parameters();
    TAV_ASSERT(index < params.size() && index < values.size(), "parameter out of range");
    const Parameter& p = params[index];
    const double x = values[index];
    const std::size_t n = component.ports().size();
    // The negated test also catches a NaN range; a parameter that cannot move gets a zero
    // derivative.
    if (!(p.max - p.min > 0)) return SMatrix::zeros(n);
    // The cap of an eighth of the range leaves room for one-sided steps: if x - 2h falls below the
    // minimum, x + 4h stays under the minimum plus 6h, three quarters of the range.
    double h = std::min(std::max(std::abs(x), 1.0) * 6.0554544523933395e-6, (p.max - p.min) * 0.125);
    // Rounds h to a distance that x can really move in doubles, so the divisor matches the shift.
    h = (x + h) - x;
    // Below one ulp of x the step vanishes: no difference can be taken, as
    // for a degenerate range.
    if (!(h > 0)) return SMatrix::zeros(n);
    struct Point {
        double offset;
        double weight;
    };
    const Point central[] = {{-2, 1}, {-1, -8}, {1, 8}, {2, -1}};
    Point sided[5];
    std::span<const Point> stencil;
    double denominator;
    if (x - 2 * h >= p.min && x + 2 * h <= p.max) {
        stencil = central;
        denominator = 12 * h;
    } else {
        const double o = x - 2 * h < p.min ? 1.0 : -1.0;
        sided[0] = {0, -25};
        sided[1] = {o, 48};
        sided[2] = {2 * o, -36};
        sided[3] = {3 * o, 16};
        sided[4] = {4 * o, -3};
        stencil = sided;
        // A downward stencil has o = -1, and the negative divisor restores the slope's sign.
        denominator = 12 * h * o;
    }
    SMatrix acc = SMatrix::zeros(n);
    std::vector<double> shifted(values.begin(), values.end());
    for (const Point& pt : stencil) {
        // Clamping keeps rounding from pushing a point just past a bound, which the component
        // could refuse.
        shifted[index] = std::clamp(x + pt.offset * h, p.min, p.max);
        TAV_TRY(s, component.s_matrix(shifted, wavelength));
        if (s->values.size() != acc.values.size())
            return error::invalid("circuit gradient", text::fmt("a {} returned a {} x {1} S-matrix for {} ports",
                                                                component.kind(), s->n, n));
        for (std::size_t i = 0; i < acc.values.size(); ++i) acc.values[i] += pt.weight * s->values[i];
    }
    for (auto& z : acc.values) z /= denominator;
    return acc;
}

}  // namespace circuit::adjoint
