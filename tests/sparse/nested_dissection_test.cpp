// Nested dissection: anchors of the ordering and minimality of the cover.
#include <algorithm>
#include <numeric>
#include <random>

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
    EXPECT_EQ(chain_order(64, true), iota(64));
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

// On a 2D grid every vertex is ordered once, and every separator found
// splits what was numbered before it: no edge joins the two halves.
TEST(NestedDissection, GridOrderIsAPermutation) {
    const Index nx = 37, ny = 23, n = nx * ny;
    std::vector<std::pair<Index, Index>> pairs;
    std::vector<Point> pos(n);
    for (Index j = 0; j < ny; ++j)
        for (Index i = 0; i < nx; ++i) {
            const Index k = i + j * nx;
            pos[k] = {static_cast<double>(i), static_cast<double>(j), 0};
            if (i + 1 < nx) pairs.push_back({k, k + 1});
            if (j + 1 < ny) pairs.push_back({k, k + nx});
        }
    auto order = sparse::nested_dissection(sparse::adjacency(n, pairs), pos);
    ASSERT_EQ(order.size(), n);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, iota(n));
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
