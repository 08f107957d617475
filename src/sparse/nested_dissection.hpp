// src/sparse/nested_dissection.hpp — geometric nested-dissection ordering of
// the unknowns of a grid from their positions.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "sparse/csc.hpp"
#include "sparse/kernels.hpp"

namespace sparse {

// Undirected adjacency: v's neighbours are neighbours[starts[v]] ..
// neighbours[starts[v+1]-1], ascending, without v itself.
struct Adjacency {
    std::vector<Index> starts;
    std::vector<Index> neighbours;

    Index vertices() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// The adjacency of undirected edges (a, b), each index below n; loops are
// skipped, repeated edges merged.
Adjacency adjacency(Index n, std::span<const std::pair<Index, Index>> pairs);

inline constexpr Index kLeafVertices = 64;

// Elimination order (position k holds the vertex eliminated k-th): halves
// cut at the median of the longest side of the bounding box, separated by
// a minimum vertex cover of the crossing edges, numbered lower half, upper
// half, then separator; lists of at most kLeafVertices vertices are leaves
// (in ascending order).
// positions.size() must equal the adjacency's vertex count. Each part's
// vertices and edges are counted by `meter` when given; once it has halted
// the order is left unfinished.
std::vector<Index> nested_dissection(const Adjacency& adjacency, std::span<const Point> positions,
                                     halt::Meter* meter = nullptr);

// The minimum vertex cover of the edges between `lower` (labelled 1) and
// `upper` (labelled 2): its lower members in lower's order, then its upper
// members in upper's order. `labels` holds one byte per vertex.
std::vector<Index> minimum_cover(const Adjacency& adjacency, std::span<const Index> lower,
                                 std::span<const Index> upper, std::span<const std::uint8_t> labels);

}  // namespace sparse
