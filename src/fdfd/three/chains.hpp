// src/fdfd/three/chains.hpp — the eigenpairs of a sparse real matrix whose
// nodes fall into independent chains: the port operator of a plane one cell
// thick across a grid that does not vary along its third axis (a 2-D grid)
// splits into one chain per polarization, each a tridiagonal matrix.
//
// A real tridiagonal T whose off-diagonal pairs b (above) and c (below) have
// b·c > 0 is similar, through a positive diagonal S, to the symmetric
// tridiagonal with off-diagonals ±√(b·c) (b's sign): its eigenvalues are real and its
// eigenvectors are S times the symmetric one's. The symmetric problem is
// solved by LAPACK (bisection and inverse iteration) for the pairs whose
// index lies within `count` of the shift's place in the spectrum: work and
// memory O(n·count) instead of a sparse factorization and a restarted Krylov
// space.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "eigen/pair.hpp"

namespace fdfd::three {

// The `count` eigenpairs of the n × n matrix `triplets` (duplicates add up)
// nearest the real shift `sigma`, nearest first (ties to the lower node),
// each vector of Euclidean norm 1; nothing when the matrix is not such a
// set of chains: a complex entry, a node with more than two neighbours, a
// cycle, a one-sided link or a pair of links with b·c ≤ 0, or scales that
// over- or underflow. Fewer pairs when n < count.
std::optional<std::vector<eigen::Pair>> chain_pairs(std::size_t n, std::span<const eigen::Triplet> triplets,
                                                    eigen::Complex sigma, std::size_t count);

}  // namespace fdfd::three
