// src/eigen/contour/solve.hpp — every eigenpair of a sparse pencil whose
// eigenvalue lies inside a closed curve.
//
// A subspace iteration with a contour-integral filter: each pass applies the
// quadrature form of the spectral projector to a block of vectors,
// orthonormalizes the result and extracts Ritz pairs from it; the call ends
// when every Ritz pair inside the curve meets the tolerance. The block size
// is chosen and grown by the solver from a stochastic estimate of the number
// of eigenvalues inside and from what the passes show.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/shifts.hpp"
#include "eigen/pair.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace eigen::contour {

struct Options {
    // A fixed block size; absent: start at 8 and grow as needed.
    std::optional<std::size_t> subspace;
    // The residual every returned pair meets (greater than zero).
    double tolerance = 1e-10;
    // The most filter passes of the whole call (at least 1).
    std::size_t iterations = 40;
};

struct Outcome {
    std::vector<Pair> pairs;       // inside the curve, in Rayleigh–Ritz order
    std::vector<double> residuals; // one per pair
    double estimate = 0;           // eigenvalues inside, estimated on the first pass
    std::size_t rank = 0;          // rank of the last filtered block
    std::size_t passes = 0;        // filter passes made
};

// Fails with `InvalidValue` "contour eigensolver" (or an error of the sparse
// solvers, unchanged); stopped when `until` answered true (it is polled before
// every batch of quadrature nodes, on the calling thread, and between the
// fronts of the nodes' factorizations, from the pool's threads: it must be
// safe to call concurrently).
halt::Outcome<Outcome> solve_until(const Problem& problem, const Quadrature& quadrature,
                                   const std::function<bool(Complex)>& inside, const Options& options,
                                   const halt::Ask& until);

}  // namespace eigen::contour
