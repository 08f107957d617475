// src/eigen/contour/quadrature.hpp — the trapezoid rule on a closed curve.
//
// Σ w_k f(z_k) approximates (1/2πi)∮ f(z) dz along a curve given as t ↦
// (γ(t), γ′(t)) for t from 0 to 2π, at the midpoints of N equal steps. On a
// curve symmetric about the real axis only the first half of the points is
// evaluated and the rest mirrored, so a real pencil needs half the solves.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "eigen/pair.hpp"
#include "error/error.hpp"

namespace eigen::contour {

// The point γ(t) and the derivative γ′(t) of a closed curve.
using Curve = std::function<std::pair<Complex, Complex>(double)>;

struct Quadrature {
    std::vector<Complex> nodes;
    std::vector<Complex> weights;
    // The curve is symmetric about the real axis, the count is even, and node
    // N − 1 − j is the mirror of node j.
    bool symmetric = false;

    // The rule of `points` nodes. Fails with `InvalidValue` "contour
    // eigensolver" for fewer than 2 points, an odd count on a symmetric
    // curve, or a node or weight that is not finite.
    static error::Result<Quadrature> trapezoid(std::size_t points, bool symmetric, const Curve& curve);
};

}  // namespace eigen::contour
