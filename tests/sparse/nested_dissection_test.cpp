// Nested dissection: anchors of the ordering and minimality of the cover.
#include <algorithm>
#include <numeric>
#include <limits>
#include <random>
#include <span>
#include <tuple>

#include <gtest/gtest.h>

#include "sparse/nested_dissection.hpp"

using sparse::Index;
using sparse::Point;

namespace {

std::vector<Index> iota(Index n) {
    std::vector<Index> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
}

std::vector<Index> chain_order(Index n, bool joined) {
    std::vector<std::pair<Index, Index>> pairs;
    if (joined)
        for (Index v = 0; v + 1 < n; ++v) pairs.push_back({v, v + 1});
    std::vector<Point> pos(n);
    for (Index v = 0; v < n; ++v) pos[v] = {static_cast<double>(v), 0, 0};
    return sparse::nested_dissection(sparse::adjacency(n, pairs), pos);
}

}  // namespace

TEST(Adjacency, MergesRepeatsAndSkipsLoops) {
    const std::vector<std::pair<Index, Index>> pairs = {{0, 2}, {2, 0}, {1, 1}, {2, 1}, {0, 2}};
    const auto adj = sparse::adjacency(3, pairs);
    EXPECT_EQ(adj.starts, (std::vector<Index>{0, 1, 2, 4}));
    EXPECT_EQ(adj.neighbours, (std::vector<Index>{2, 2, 0, 1}));
}

TEST(NestedDissection, Anchors) {
    static_assert(sparse::kLeafVertices == 64);
    EXPECT_EQ(chain_order(64, true), iota(64));
    {  // one more than a leaf holds: split once, 0 … 30, 32 … 64, then the separator 31
        std::vector<Index> expected = iota(31);
        for (Index v = 32; v < 65; ++v) expected.push_back(v);
        expected.push_back(31);
        EXPECT_EQ(chain_order(65, true), expected);
    }
    {  // all positions equal: one leaf
        const Index n = 100;
        std::vector<Point> pos(n, Point{1, 2, 3});
        std::vector<std::pair<Index, Index>> pairs;
        for (Index v = 0; v + 1 < n; ++v) pairs.push_back({n - 1 - v, n - 2 - v});
        EXPECT_EQ(sparse::nested_dissection(sparse::adjacency(n, pairs), pos), iota(n));
    }
    {  // the chain: 0 … 48, 50 … 99, then the separator 49
        std::vector<Index> expected = iota(49);
        for (Index v = 50; v < 100; ++v) expected.push_back(v);
        expected.push_back(49);
        EXPECT_EQ(chain_order(100, true), expected);
    }
    // halves without crossing edges: no separator, halves in turn
    EXPECT_EQ(chain_order(100, false), iota(100));
    {  // many vertices on the median coordinate: lower takes ≤ m, else one leaf
        const Index n = 100;
        std::vector<Point> pos(n);
        for (Index v = 0; v < n; ++v) pos[v] = {v < 80 ? 0.0 : 1.0, 0, 0};
        const auto order = sparse::nested_dissection(sparse::adjacency(n, {}), pos);
        EXPECT_EQ(order, iota(n));
    }
}

namespace {

// Grid graphs: 5-point (2D, nz = 1) or 7-point (3D) neighbours.
struct GridGraph {
    std::vector<std::pair<Index, Index>> pairs;
    std::vector<Point> pos;
};

GridGraph grid_graph(Index nx, Index ny, Index nz) {
    GridGraph g;
    g.pos.resize(nx * ny * nz);
    for (Index k = 0; k < nz; ++k)
        for (Index j = 0; j < ny; ++j)
            for (Index i = 0; i < nx; ++i) {
                const Index v = i + nx * (j + ny * k);
                g.pos[v] = {static_cast<double>(i), static_cast<double>(j), static_cast<double>(k)};
                if (i + 1 < nx) g.pairs.push_back({v, v + 1});
                if (j + 1 < ny) g.pairs.push_back({v, v + nx});
                if (k + 1 < nz) g.pairs.push_back({v, v + nx * ny});
            }
    return g;
}

// Size of a maximum matching of the edges between the two sides (simple
// augmenting paths, independent of the ordering's own matching).
Index matching_size(const sparse::Adjacency& adj, const std::vector<Index>& lower, const std::vector<int>& side) {
    std::vector<Index> partner(side.size(), Index(-1));
    Index size = 0;
    for (Index u : lower) {
        std::vector<char> seen(side.size(), 0);
        auto augment = [&](auto&& self, Index a) -> bool {
            for (Index e = adj.starts[a]; e < adj.starts[a + 1]; ++e) {
                const Index r = adj.neighbours[e];
                if (side[r] != 2 || seen[r]) continue;
                seen[r] = 1;
                if (partner[r] == Index(-1) || self(self, partner[r])) {
                    partner[r] = a;
                    return true;
                }
            }
            return false;
        };
        if (augment(augment, u)) ++size;
    }
    return size;
}

// Checks that `segment` orders the set `set` as the dissection does: the
// cut at the median of the longest side; the lower half without the
// separator first, then the upper half without it, then the separator,
// which covers every cut edge with as few vertices as a maximum matching
// allows; halves checked in turn; leaves ascending.
void check_dissection(const sparse::Adjacency& adj, std::span<const Point> pos, std::vector<Index> set,
                      std::span<const Index> segment, Index& separators) {
    ASSERT_EQ(segment.size(), set.size());
    std::sort(set.begin(), set.end());
    auto leaf = [&] { EXPECT_TRUE(std::equal(set.begin(), set.end(), segment.begin(), segment.end())); };
    if (set.size() <= 64) return leaf();
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<double>::infinity();
        hi[a] = -lo[a];
        for (Index v : set) lo[a] = std::min(lo[a], pos[v][a]), hi[a] = std::max(hi[a], pos[v][a]);
    }
    int axis = hi[1] - lo[1] >= hi[0] - lo[0] ? 1 : 0;
    if (hi[2] - lo[2] >= hi[axis] - lo[axis]) axis = 2;
    if (!(lo[axis] < hi[axis])) return leaf();
    std::vector<double> coords;
    for (Index v : set) coords.push_back(pos[v][axis]);
    std::nth_element(coords.begin(), coords.begin() + coords.size() / 2, coords.end());
    const double m = coords[coords.size() / 2];
    std::vector<int> side(pos.size(), 0);
    std::vector<Index> lower, upper;
    for (Index v : set) (pos[v][axis] < m ? lower : upper).push_back(v);
    if (lower.empty()) {
        upper.clear();
        for (Index v : set) (pos[v][axis] <= m ? lower : upper).push_back(v);
        if (upper.empty()) return leaf();
    }
    for (Index v : lower) side[v] = 1;
    for (Index v : upper) side[v] = 2;
    const Index k = matching_size(adj, lower, side);
    ASSERT_LE(k, segment.size());
    const auto sep = segment.subspan(segment.size() - k);
    EXPECT_TRUE(std::is_sorted(sep.begin(), sep.end()));
    std::vector<char> in_sep(pos.size(), 0);
    for (Index v : sep) {
        ASSERT_NE(side[v], 0) << "a separator vertex outside the split set";
        in_sep[v] = 1;
    }
    for (Index a : lower)
        for (Index e = adj.starts[a]; e < adj.starts[a + 1]; ++e) {
            const Index b = adj.neighbours[e];
            if (side[b] == 2) { ASSERT_TRUE(in_sep[a] || in_sep[b]) << "cut edge " << a << "-" << b << " uncovered"; }
        }
    std::vector<Index> lower_rest, upper_rest;
    for (Index v : lower)
        if (!in_sep[v]) lower_rest.push_back(v);
    for (Index v : upper)
        if (!in_sep[v]) upper_rest.push_back(v);
    separators += sep.empty() ? 0 : 1;
    check_dissection(adj, pos, lower_rest, segment.subspan(0, lower_rest.size()), separators);
    check_dissection(adj, pos, upper_rest, segment.subspan(lower_rest.size(), upper_rest.size()), separators);
}

}  // namespace

// On 2D and 3D grids the order is the recursive dissection: every separator
// is a minimum cover of its cut, numbered after the two halves it splits.
TEST(NestedDissection, GridSeparatorsCoverTheirCuts) {
    for (const auto& [nx, ny, nz] : {std::tuple<Index, Index, Index>{37, 23, 1}, {64, 64, 1}, {11, 9, 7}}) {
        const GridGraph g = grid_graph(nx, ny, nz);
        const Index n = nx * ny * nz;
        const auto adj = sparse::adjacency(n, g.pairs);
        auto order = sparse::nested_dissection(adj, g.pos);
        ASSERT_EQ(order.size(), n);
        Index separators = 0;
        check_dissection(adj, g.pos, iota(n), order, separators);
        EXPECT_GT(separators, 2u);
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, iota(n));
    }
    // The first cut of a 64 × 64 grid is a full grid line of 64 vertices.
    const GridGraph g = grid_graph(64, 64, 1);
    const auto order = sparse::nested_dissection(sparse::adjacency(64 * 64, g.pairs), g.pos);
    for (Index k = 64 * 64 - 64; k < 64 * 64; ++k) EXPECT_EQ(g.pos[order[k]][1], 31.0) << k;
}

// The cover is a vertex cover of the cut edges of minimum size (checked by
// brute force on small random bipartite cuts).
TEST(MinimumCover, IsAMinimumCover) {
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 60; ++trial) {
        const Index nl = 5, nr = 5, n = nl + nr;
        std::vector<std::pair<Index, Index>> pairs;
        for (Index a = 0; a < nl; ++a)
            for (Index b = nl; b < n; ++b)
                if (rng() % 3 == 0) pairs.push_back({a, b});
        if (trial % 2) pairs.push_back({0, 1});  // an edge inside a half does not count
        const auto adj = sparse::adjacency(n, pairs);
        std::vector<std::uint8_t> labels(n);
        std::vector<Index> lower, upper;
        for (Index v = 0; v < n; ++v) {
            labels[v] = v < nl ? 1 : 2;
            (v < nl ? lower : upper).push_back(v);
        }
        const auto cover = sparse::minimum_cover(adj, lower, upper, labels);
        auto covers = [&](std::uint32_t mask) {
            for (const auto& [a, b] : pairs)
                if (labels[a] != labels[b] && !(mask >> a & 1) && !(mask >> b & 1)) return false;
            return true;
        };
        std::uint32_t mask = 0;
        for (Index v : cover) mask |= 1u << v;
        EXPECT_TRUE(covers(mask));
        int best = 99;
        for (std::uint32_t m = 0; m < (1u << n); ++m)
            if (covers(m)) best = std::min(best, std::popcount(m));
        EXPECT_EQ(static_cast<int>(cover.size()), best);
        // lower members first, then upper members
        EXPECT_TRUE(std::is_partitioned(cover.begin(), cover.end(), [&](Index v) { return v < nl; }));
    }
}
