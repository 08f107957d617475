// src/eigen/contour/filter.hpp — one pass of the contour-integral filter and
// the random-sign probe vectors.
//
// S_j = Σ_k w_k (z_k B − A)⁻¹ B V_j over the solved quadrature nodes. Nodes
// are factorized and solved in batches (of the pool's thread count, or fewer
// when their factors would not fit the solver's budget), one task per node,
// each node's factorization running on the pool's threads; the solutions are
// added up in node order, so the filtered block depends neither on the
// scheduling nor on the batch size.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "eigen/contour/quadrature.hpp"
#include "eigen/contour/shifts.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace eigen::contour {

// A block of vectors of n entries each.
using Block = std::vector<std::vector<Complex>>;

// How the node contributions add up: complex sums over every solved node, or
// twice the real part over the first half of the nodes (a real pencil on a
// curve symmetric about the real axis).
enum class Mode { Complex, Real };

// The filtered block of v over nodes 0 … c − 1, in batches of `batch` nodes
// (0: the pool's thread count); `slots` (c of them) carry node
// factorizations between passes when the context's keep flag is set.
// Stopped when `until` answered true before a batch or, from the pool's
// threads, between the fronts of a node's factorization (so it must be
// safe to call concurrently).
halt::Outcome<Block> filter(const Shifts& shifts, const Quadrature& quadrature, std::size_t c, Mode mode,
                            std::vector<std::optional<Factors>>& slots, const Block& v, const halt::Ask& until,
                            std::size_t batch = 0);

// m vectors of n entries ±1 (imaginary part 0), from a SplitMix64 sequence
// seeded with m XOR 0x5EEDC0DE.
Block rademacher(std::size_t m, std::size_t n);

}  // namespace eigen::contour
