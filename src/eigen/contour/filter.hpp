// src/eigen/contour/filter.hpp — one pass of the contour-integral filter and
// the random-sign probe vectors.
//
// S_j = Σ_k w_k (z_k B − A)⁻¹ B V_j over the solved quadrature nodes. Nodes
// are factorized and solved in batches of the pool's thread count, one task
// per node; the solutions are added up in node order, so the filtered block
// does not depend on scheduling.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/shifts.hpp"
#include "error/error.hpp"

namespace eigen::contour {

// A block of vectors of n entries each.
using Block = std::vector<std::vector<Complex>>;

// How the node contributions add up: complex sums over every solved node, or
// twice the real part over the first half of the nodes (a real pencil on a
// curve symmetric about the real axis).
enum class Mode { Complex, Real };

// The filtered block of v over nodes 0 … c − 1; `slots` (c of them) carry
// node factorizations between passes when the context's keep flag is set.
// Absent when `until` answered true before a batch or, from the pool's
// threads, between the fronts of a node's factorization (so it must be
// safe to call concurrently).
error::Result<std::optional<Block>> filter(const Shifts& shifts, const Quadrature& quadrature, std::size_t c, Mode mode,
                                           std::vector<std::optional<Factors>>& slots, const Block& v,
                                           const std::function<bool()>& until);

// m vectors of n entries ±1 (imaginary part 0), from a SplitMix64 sequence
// seeded with m XOR 0x5EEDC0DE.
Block rademacher(std::size_t m, std::size_t n);

}  // namespace eigen::contour
