// Fill of the nested-dissection order on regular grids, against the
// reference graph partitioner's order of the same pattern: the exact number
// of entries of the Cholesky factor of the symmetric pattern, counted by the
// symbolic analysis for each order, and the entries the fronts hold.
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include <cholmod.h>

#include "problems.hpp"
#include "sparse/multifrontal.hpp"
#include "sparse/nested_dissection.hpp"

using sparse::Index;
using sparse::Point;

namespace {

struct Grid {
    Index n = 0;
    std::vector<std::pair<Index, Index>> pairs;
    std::vector<Point> pos;
};

Grid grid(Index nx, Index ny, Index nz) {
    Grid g;
    g.n = nx * ny * nz;
    g.pos.resize(g.n);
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

// Entries of the Cholesky factor (diagonal included) of the pattern in the
// given order (position k holds the vertex eliminated k-th).
double factor_entries(const sparse::Adjacency& adj, const std::vector<Index>& order) {
    const Index n = adj.vertices();
    std::vector<SuiteSparse_long> starts(n + 1, 0), rows;
    for (Index v = 0; v < n; ++v) {
        for (Index e = adj.starts[v]; e < adj.starts[v + 1]; ++e)
            if (adj.neighbours[e] < v) rows.push_back(static_cast<SuiteSparse_long>(adj.neighbours[e]));
        rows.push_back(static_cast<SuiteSparse_long>(v));
        starts[v + 1] = static_cast<SuiteSparse_long>(rows.size());
    }
    cholmod_common cc;
    cholmod_l_start(&cc);
    cc.nmethods = 1;
    cc.method[0].ordering = CHOLMOD_GIVEN;
    cc.postorder = 1;
    cc.supernodal = CHOLMOD_SIMPLICIAL;
    cc.print = 0;
    cholmod_sparse a{};
    a.nrow = a.ncol = n;
    a.nzmax = rows.size();
    a.p = starts.data();
    a.i = rows.data();
    a.stype = 1;
    a.itype = CHOLMOD_LONG;
    a.xtype = CHOLMOD_PATTERN;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;
    std::vector<SuiteSparse_long> perm(order.begin(), order.end());
    cholmod_factor* l = cholmod_l_analyze_p(&a, perm.data(), nullptr, 0, &cc);
    EXPECT_NE(l, nullptr);
    const double lnz = cc.lnz;
    cholmod_l_free_factor(&l, &cc);
    cholmod_l_finish(&cc);
    return lnz;
}

// The dissection with another leaf size, leaves ordered ascending or by the
// library's minimum degree (a diagnostic of what the leaves cost).
std::vector<Index> dissection_with(const sparse::Adjacency& adj, std::span<const Point> pos, Index leaf_size) {
    const Index n = adj.vertices();
    std::vector<std::uint8_t> labels(n, 0);
    std::vector<Index> out;
    std::vector<std::pair<bool, std::vector<Index>>> stack;
    std::vector<Index> all(n);
    std::iota(all.begin(), all.end(), 0);
    stack.push_back({false, all});
    while (!stack.empty()) {
        auto [emit, list] = std::move(stack.back());
        stack.pop_back();
        auto leaf = [&] {
            std::sort(list.begin(), list.end());
            out.insert(out.end(), list.begin(), list.end());
        };
        if (emit || list.size() <= leaf_size) {
            leaf();
            continue;
        }
        double lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = 1e300, hi[a] = -1e300;
            for (Index v : list) lo[a] = std::min(lo[a], pos[v][a]), hi[a] = std::max(hi[a], pos[v][a]);
        }
        int axis = hi[1] - lo[1] >= hi[0] - lo[0] ? 1 : 0;
        if (hi[2] - lo[2] >= hi[axis] - lo[axis]) axis = 2;
        if (!(lo[axis] < hi[axis])) {
            leaf();
            continue;
        }
        std::vector<double> cs;
        for (Index v : list) cs.push_back(pos[v][axis]);
        std::nth_element(cs.begin(), cs.begin() + cs.size() / 2, cs.end());
        const double m = cs[cs.size() / 2];
        std::vector<Index> lower, upper;
        for (Index v : list) (pos[v][axis] < m ? lower : upper).push_back(v);
        for (Index v : lower) labels[v] = 1;
        for (Index v : upper) labels[v] = 2;
        std::vector<Index> sep = sparse::minimum_cover(adj, lower, upper, labels);
        for (Index v : sep) labels[v] = 3;
        std::vector<Index> l2, u2;
        for (Index v : lower)
            if (labels[v] == 1) l2.push_back(v);
        for (Index v : upper)
            if (labels[v] == 2) u2.push_back(v);
        for (Index v : list) labels[v] = 0;
        std::sort(sep.begin(), sep.end());
        stack.push_back({true, sep});
        stack.push_back({false, u2});
        stack.push_back({false, l2});
    }
    return out;
}

}  // namespace

// The geometric order of a plain grid is a nested dissection by grid lines
// (planes in 3D) with leaves of 64 unknowns in ascending order. Measured
// here, its Cholesky factor holds about 1.6 times the partitioner's (whose
// separators are refined and whose small parts are ordered by minimum
// degree); the bound guards that figure in 2D and 3D.
TEST(Fill, GeometricOrderAgainstThePartitioner) {
    const struct {
        Index nx, ny, nz;
        double ratio;  // largest own / partitioner factor entries
    } cases[] = {{100, 100, 1, 1.75}, {160, 90, 1, 1.75}, {24, 24, 24, 1.75}};
    for (const auto& c : cases) {
        const Grid g = grid(c.nx, c.ny, c.nz);
        const auto adj = sparse::adjacency(g.n, g.pairs);
        const double own = factor_entries(adj, sparse::nested_dissection(adj, g.pos));
        const auto metis = problems::metis_order(adj);
        ASSERT_EQ(metis.size(), g.n) << "the partitioner orders every vertex";
        const double reference = factor_entries(adj, metis);
        std::printf("grid %zu×%zu×%zu: own %.0f, partitioner %.0f entries (%.3f)\n", c.nx, c.ny, c.nz, own, reference,
                    own / reference);
        EXPECT_LE(own, c.ratio * reference) << c.nx << "×" << c.ny << "×" << c.nz;
    }
}

// On a Helmholtz grid with its PML (TAV_FILL_SIDE sets the side, 60 by
// default): the order is the dissection rebuilt here from its description;
// smaller leaves only lower the fill; the relaxed fronts hold at least the
// factor's entries. Prints the figures.
TEST(Fill, HelmholtzLeavesAndFronts) {
    const char* side = std::getenv("TAV_FILL_SIDE");
    const Index s = side ? static_cast<Index>(std::atoi(side)) : 60;
    const auto p = problems::helmholtz(s, s);
    const auto& a = p.matrix;
    const auto adj = problems::adjacency_of(a);
    const auto order = sparse::nested_dissection(adj, p.positions);
    EXPECT_EQ(order, dissection_with(adj, p.positions, 64));
    const double own = factor_entries(adj, order);
    const auto metis = problems::metis_order(adj);
    ASSERT_EQ(metis.size(), a.cols) << "the partitioner orders every vertex";
    const double reference = factor_entries(adj, metis);
    double previous = own;
    for (Index leaf : {Index{16}, Index{4}, Index{1}}) {
        const double fill = factor_entries(adj, dissection_with(adj, p.positions, leaf));
        std::printf("  leaves of %zu: Cholesky %.0f (%.3f of the partitioner's)\n", leaf, fill, fill / reference);
        EXPECT_LE(fill, previous);
        previous = fill;
    }
    auto an = sparse::multifrontal::Analysis::make(a.view(), std::span<const Point>(p.positions));
    ASSERT_TRUE(an);
    const double lu = 2 * own - static_cast<double>(a.cols);
    std::printf("helmholtz %zu²: Cholesky own %.0f, partitioner %.0f (%.3f); LU 2L−n %.0f; relaxed fronts %zu (%.3f)\n",
                s, own, reference, own / reference, lu, an->entries, static_cast<double>(an->entries) / lu);
    EXPECT_GE(static_cast<double>(an->entries), lu);
    EXPECT_LE(own, 1.75 * reference);
}
