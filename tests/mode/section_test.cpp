// The cross-section's checks, walls, PML and stretched coordinates, the
// graded node lists, and the nine-point operator: its stencil values, the
// solved-for values under walls, mirrored neighbours and complex distances.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <oneapi/tbb/task_arena.h>

#include "helpers.hpp"
#include "mode/vector/operator.hpp"
#include "mode/vector/section.hpp"

namespace {

using namespace mode::vector;
using mode_test::what_reason;
using C = std::complex<double>;

// Nodes are products, not running sums, so rounding doesn't build up; still, 3 × 0.1 lands just
// above 0.3, which matters where a node meets a layer's face.
std::vector<double> range(std::size_t n, double step) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * step;
    return v;
}

// Dereferences the result unchecked, so callers must pass at least 3 nodes per axis and a positive
// step. There is one cell fewer than nodes along each axis.
CrossSection uniform(std::size_t nx, std::size_t ny, C eps, double step = 0.1) {
    return *CrossSection::make(range(nx, step), range(ny, step),
                               std::vector<Permittivity>((nx - 1) * (ny - 1), Permittivity::isotropic(eps)));
}

TEST(CrossSection, Refusals) {
    const auto iso = Permittivity::isotropic(2.0);
    // Each case breaks a single rule: the first two have the right cell count for their nodes (1 ×
    // 2 and 2 × 1), so only the node count can be refused, and the last has good nodes but 5 cells
    // for 3 × 2.
    struct Case {
        std::vector<double> x, y;
        std::size_t cells;
        std::string message;
    } cases[] = {
        {{0, 1}, {0, 1, 2}, 2, "cross-section|needs at least 3 nodes along x, got 2"},
        {{0, 1, 2}, {0, 1}, 2, "cross-section|needs at least 3 nodes along y, got 2"},
        {{0, 1, NAN}, {0, 1, 2}, 4, "cross-section|the x nodes must be finite and strictly increasing"},
        {{0, 1, 2}, {0, 1, 1}, 4, "cross-section|the y nodes must be finite and strictly increasing"},
        {{0, 2, 1}, {0, 1, 2}, 4, "cross-section|the x nodes must be finite and strictly increasing"},
        {{0, 1, 2, 3}, {0, 1, 2}, 5, "cross-section|needs 6 cells, got 5"},
    };
    for (const Case& c : cases) {
        auto s = CrossSection::make(c.x, c.y, std::vector<Permittivity>(c.cells, iso));
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(what_reason(s.error()), c.message);
    }
    // A permittivity is five complex entries, seen here as ten consecutive doubles. Even k puts an
    // infinity in a real part and odd k a NaN in an imaginary part, always in the last cell, so a
    // check that skips an entry or stops early is caught.
    for (int k = 0; k < 10; ++k) {
        std::vector<Permittivity> cells(4, iso);
        double* parts = reinterpret_cast<double*>(&cells[3]);
        parts[k] = k % 2 ? NAN : INFINITY;
        auto s = CrossSection::make({0, 1, 2}, {0, 1, 2}, cells);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(what_reason(s.error()), "cross-section|every permittivity must be finite");
    }
}

TEST(CrossSection, WallsNeedNoTransverseCouplingBesideThem) {
    const std::array<Wall, 4> zero{Wall::Zero, Wall::Zero, Wall::Zero, Wall::Zero};
    for (std::size_t edge = 0; edge < 4; ++edge) {
        // 4 × 4 nodes, 3 × 3 cells; the coupled cell touches only this edge.
        std::vector<Permittivity> cells(9, Permittivity::isotropic(2.0));
        // Cells are stored with the x index outermost, at i × 3 + j. In the order west, east,
        // south, north these are the middle cells of the four sides: (0, 1), (2, 1), (1, 0) and
        // (1, 2). A corner cell would touch two edges and blur which one is refused.
        const std::size_t at[] = {0 * 3 + 1, 2 * 3 + 1, 1 * 3 + 0, 1 * 3 + 2};
        // Only one off-diagonal entry is set, and to a tiny value: the check is an exact
        // comparison with zero on both entries, without a tolerance.
        cells[at[edge]].yx = 1e-300;
        CrossSection s = *CrossSection::make(range(4, 1), range(4, 1), cells);
        for (std::size_t other = 0; other < 4; ++other) {
            std::array<Wall, 4> walls = zero;
            // West and south get an electric wall, east and north a magnetic one, so both kinds
            // meet the refusal.
            walls[other] = other % 2 ? Wall::Magnetic : Wall::Electric;
            auto r = CrossSection::with_boundaries(s, walls);
            if (other == edge) {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(what_reason(r.error()), std::string("cross-section|a wall on the ") + edge_name(edge) +
                                                      " edge needs the cells beside it to have ε_xy = ε_yx = 0");
            } else {
                EXPECT_TRUE(r.has_value()) << edge << " " << other;
            }
        }
        // Zero walls mirror nothing and therefore accept coupling in the cells beside them.
        EXPECT_TRUE(CrossSection::with_boundaries(s, zero).has_value());
    }
    // The interior cell of a 4 × 4 node section touches no edge.
    std::vector<Permittivity> cells(9, Permittivity::isotropic(2.0));
    cells[4].xy = C(0, 1);
    CrossSection s = *CrossSection::make(range(4, 1), range(4, 1), cells);
    EXPECT_TRUE(CrossSection::with_boundaries(s, {Wall::Electric, Wall::Electric, Wall::Magnetic, Wall::Magnetic}));
}

TEST(CrossSection, PmlChecks) {
    const CrossSection s = *CrossSection::make({0, 1, 2}, {0, 0.5, 1, 1.5, 2}, std::vector<Permittivity>(8, Permittivity::isotropic(1.0)));
    const std::string bad = "PML|thicknesses and strength must be finite and not negative";
    EXPECT_EQ(what_reason(CrossSection::with_pml(s, -0.1, 0, 0, 0, 1).error()), bad);
    EXPECT_EQ(what_reason(CrossSection::with_pml(s, 0, 0, 0, 0, NAN).error()), bad);
    EXPECT_EQ(what_reason(CrossSection::with_pml(s, 0, INFINITY, 0, 0, 1).error()), bad);
    // Negative zero passes because it doesn't compare less than zero.
    EXPECT_TRUE(CrossSection::with_pml(s, -0.0, 0, 0, 0, 1).has_value());
    // The window is 2 wide in both directions. Layers that add up to exactly 2 are refused, as no
    // unstretched part would remain; 0.99 + 1 leaves 0.01 and is accepted.
    EXPECT_EQ(what_reason(CrossSection::with_pml(s, 1, 1, 0, 0, 1).error()), "PML|the layers are thicker than the window");
    EXPECT_EQ(what_reason(CrossSection::with_pml(s, 0, 0, 1.5, 0.5, 1).error()), "PML|the layers are thicker than the window");
    EXPECT_TRUE(CrossSection::with_pml(s, 0.99, 1, 0, 0, 1).has_value());
    const CrossSection walled = *CrossSection::with_boundaries(s, {Wall::Zero, Wall::Zero, Wall::Magnetic, Wall::Zero});
    EXPECT_EQ(what_reason(CrossSection::with_pml(walled, 0, 0, 0.5, 0, 1).error()),
              "PML|the south edge has a mirror wall; a PML needs it open");
    // The mirror wall only rules out a layer on its own edge: with a south thickness of 0 the
    // other three edges may still have theirs.
    auto ok = CrossSection::with_pml(walled, 0.5, 0.5, 0, 0.5, 2);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->pml().north, 0.5);
    EXPECT_EQ(ok->pml().strength, 2);
}

TEST(CrossSection, CellsClampAndCoordinatesStretch) {
    std::vector<Permittivity> cells(6);
    // Values 1 to 6 identify the cells: cell (i, j) is number 2i + j and holds 2i + j + 1. An
    // index outside the section is clamped to the nearest cell along its own axis, so (−3, 8)
    // becomes (0, 1) with value 2, and (7, −1) becomes (2, 0) with value 5.
    for (std::size_t k = 0; k < 6; ++k) cells[k] = Permittivity::isotropic(static_cast<double>(k + 1));
    const CrossSection s = *CrossSection::make({0, 1, 2, 3}, {0, 1, 2}, cells);  // 3 × 2 cells
    EXPECT_EQ(s.cell(-3, 3 + 5).xx, C(2, 0));   // cell (0, ny − 2)
    EXPECT_EQ(s.cell(7, -1).xx, C(5, 0));       // cell (2, 0)
    EXPECT_EQ(s.cell(1, 1).xx, C(4, 0));

    const CrossSection plain = *CrossSection::make(range(11, 0.1), range(5, 0.1), std::vector<Permittivity>(40, Permittivity::isotropic(1.0)));
    for (bool y : {false, true})
        for (C z : plain.stretched(y)) EXPECT_EQ(z.imag(), 0);
    const CrossSection p = *CrossSection::with_pml(plain, 0.3, 0.2, 0, 0, 2.0);
    const auto xs = p.stretched(false);
    // The imaginary shift at the outer end is strength × thickness / 3: 2 × 0.3 / 3 = 0.2 in the
    // west and 2 × 0.2 / 3 ≈ 0.133 in the east. Its sign follows the outward direction, negative
    // at the west end and positive at the east end, while the real part keeps the node's position.
    EXPECT_NEAR(xs[0].imag(), -2.0 * 0.3 / 3, 1e-15);
    EXPECT_EQ(xs[0].real(), 0);
    EXPECT_EQ(xs[3].imag(), 0);  // on the inner face (x = 0.3 up to rounding)
    // Nodes 4 to 7 lie strictly between the layers. Node 8, at 0.8, sits on the east layer's face,
    // where rounding decides its side, so it isn't asserted.
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(xs[i].imag(), 0);
    EXPECT_GT(xs[10].imag(), 0);
    EXPECT_NEAR(xs[10].imag(), 2.0 * 0.2 / 3, 1e-12);
}

TEST(GradedNodes, Examples) {
    auto expect = [](const error::Result<std::vector<double>>& got, std::vector<double> want) {
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*got)[i], want[i], 1e-12) << i;
    };
    // Steps of 0.3 reach 0.6. The 0.4 left is 1.33 steps, and it is split into two equal halves
    // rather than a full step and a sliver of 0.1.
    expect(graded_nodes({}, 0, 1, 0, 1, 0.3, 0, 0.3), {0, 0.3, 0.6, 0.8, 1});
    // Outside the box the spacing is h + growth × distance to the box, capped at the maximum. At
    // −2 that is 0.25 + 1.5, capped to 1, giving −1; there 0.75 is allowed, more than the 0.5
    // left, so the box edge −0.5 comes next. Past the box the steps are 0.25, then 0.25 + 0.25 =
    // 0.5, and the last 0.75 fits in one. The 1.5 steps left at −2 aren't halved, unlike the 1.33
    // above.
    expect(graded_nodes({}, -2, 2, -0.5, 0.5, 0.25, 1, 1), {-2, -1, -0.5, -0.25, 0, 0.25, 0.5, 0.75, 1.25, 2});
    // Of a fixed point and a box edge closer than 1e-12, only the smaller stays.
    const std::vector<double> near{0.5 + 1e-13};
    auto g = graded_nodes(near, 0, 1, 0.5, 1, 0.25, 0, 0.25);
    ASSERT_TRUE(g.has_value());
    // Counted by exact equality, because the two candidates differ by less than the 1e-12
    // tolerance used in expect.
    EXPECT_EQ(std::count(g->begin(), g->end(), 0.5), 1);
    EXPECT_EQ(std::count(g->begin(), g->end(), 0.5 + 1e-13), 0);
    // Fixed points on or beyond the ends are ignored; the one inside is a node.
    const std::vector<double> fixed{0.0, 1.0, -3.0, 7.0, 0.35};
    // The fixed point cuts the line into two stretches, each stepped on its own. From 0 to 0.35 is
    // 1.4 steps and is halved at 0.175. From 0.35 a step gives 0.6, where 0.4 is 1.6 steps, so a
    // full step to 0.85 follows and 0.15 remains.
    expect(graded_nodes(fixed, 0, 1, 0, 1, 0.25, 0, 0.25), {0, 0.175, 0.35, 0.6, 0.85, 1});
}

TEST(GradedNodes, RefusesBrokenArguments) {
    struct Case {
        double a, b, lo, hi, h, growth, maximum;
        std::vector<double> fixed;
        std::string message;
    } cases[] = {
        {1, 1, 0, 1, 0.1, 0, 0.1, {}, "cross-section|graded_nodes needs finite ends a < b, got 1 and 1"},
        {0, INFINITY, 0, 1, 0.1, 0, 0.1, {}, "cross-section|graded_nodes needs finite ends a < b, got 0 and inf"},
        {0, 1, 0, 1, 0, 0, 0.1, {}, "cross-section|graded_nodes needs a positive, finite spacing h and a finite growth of at least 0, got h = 0 and growth = 0"},
        {0, 1, 0, 1, 0.1, -1, 0.1, {}, "cross-section|graded_nodes needs a positive, finite spacing h and a finite growth of at least 0, got h = 0.1 and growth = -1"},
        {0, 1, NAN, 1, 0.1, 0, 0.1, {}, "cross-section|graded_nodes needs a maximum, a box and fixed points that are numbers"},
        {0, 1, 0, 1, 0.1, 0, 0.1, {NAN}, "cross-section|graded_nodes needs a maximum, a box and fixed points that are numbers"},
        {0, 1, 0, 1, 1e-12, 0, 0.1, {}, "cross-section|graded_nodes would make more than 16777216 nodes from 0 to 1 with h = 0.000000000001"},
        {1e17, 1e17 + 1e5, 0, 1, 1, 0, 1, {}, "cross-section|graded_nodes can't step from 100000000000000000 by h = 1 in double precision"},
    };
    for (const Case& c : cases) {
        // In the last two cases the numbers are valid but the walk isn't feasible. A spacing of
        // 1e-12 over a length of 1 needs about 10^12 nodes, against a limit of 2^24. Near 1e17
        // neighbouring doubles are 16 apart, so adding 1 leaves the position unchanged and the
        // walk would make no progress.
        auto g = graded_nodes(c.fixed, c.a, c.b, c.lo, c.hi, c.h, c.growth, c.maximum);
        ASSERT_FALSE(g.has_value()) << c.message;
        EXPECT_EQ(what_reason(g.error()), c.message);
    }
    // Infinite box ends and maximum are numbers.
    EXPECT_TRUE(graded_nodes({}, 0, 1, -INFINITY, INFINITY, 0.1, 0, INFINITY).has_value());
}

// ---- the operator ----

// Sums the triplets of one row by column.
std::map<std::size_t, C> row_of(const std::vector<eigen::Triplet>& t, std::size_t row) {
    // Adding up matters: a mirrored neighbour can give a second triplet for a position that
    // already has one. A column without triplets has no key, so at() on it throws and fails the
    // test.
    std::map<std::size_t, C> m;
    for (const auto& e : t)
        if (e.row == row) m[e.column] += e.value;
    return m;
}

TEST(Operator, AssemblyAsksTheStopByNodes) {
    // 64 × 160 nodes: a question after each 4096th node, two in all; a stop
    // at the first ends the assembly there, and questions answered no leave
    // the triplets of an assembly that asks nothing, made on one thread.
    const CrossSection s = uniform(64, 160, C(2.0, 0));
    std::vector<eigen::Triplet> plain;
    // A one-thread arena fixes the reference, so the exact comparisons below also require the
    // order and the values not to depend on the number of threads.
    oneapi::tbb::task_arena(1).execute([&] { plain = *assemble(s, 10); });
    for (const int stop_at : {0, 1, 2}) {
        int asked = 0;
        // The count starts at 1, so stop_at = 0 never matches and the assembly runs through. The
        // counter is a plain int, which relies on the questions coming one at a time.
        auto a = assemble(s, 10, [&] { return ++asked == stop_at; });
        if (stop_at == 0) {
            EXPECT_EQ(asked, 64 * 160 / static_cast<int>(kAssemblyPollNodes));
            ASSERT_TRUE(a.done());
            ASSERT_EQ(a->size(), plain.size());
            for (std::size_t k = 0; k < plain.size(); ++k) {
                EXPECT_EQ((*a)[k].row, plain[k].row);
                EXPECT_EQ((*a)[k].column, plain[k].column);
                EXPECT_EQ((*a)[k].value, plain[k].value);
            }
        } else {
            // No question may follow the one answered yes.
            EXPECT_EQ(asked, stop_at);
            EXPECT_TRUE(a.stopped());
        }
    }
}

TEST(Operator, UniformIsotropicStencil) {
    const auto c = Permittivity::isotropic(4.0);
    const C d(0.1, 0);
    // The last argument enters as k₀² itself, not as k₀. With d = 0.1 the centre is 10 × 4 − 4 /
    // 0.01 = −360, and the four direct neighbours get 1 / 0.01 = 100.
    const Stencil st = coefficients(c, c, c, c, d, d, d, d, 10);
    EXPECT_NEAR(st.same[0].real(), -360, 1e-9);
    for (std::size_t k = 1; k < 5; ++k) EXPECT_NEAR(st.same[k].real(), 100, 1e-12 * 100) << k;
    // Entries 5 to 8 are the diagonal neighbours. They, and the coupling to the other component,
    // vanish when all four cells are alike and isotropic.
    for (std::size_t k = 5; k < 9; ++k) EXPECT_EQ(st.same[k], C(0, 0));
    for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(std::abs(st.cross[k]), 0) << k;
}

TEST(Operator, StepAcrossXAtTheCentreNode) {
    // 3 × 3 nodes 0.1 apart; the west cells ε = 2.25, the east ones ε = 4.
    std::vector<Permittivity> cells{Permittivity::isotropic(2.25), Permittivity::isotropic(2.25),
                                    Permittivity::isotropic(4.0), Permittivity::isotropic(4.0)};
    const CrossSection s = *CrossSection::make({0, 0.1, 0.2}, {0, 0.1, 0.2}, cells);
    const Numbering nb = Numbering::make(s);
    // Zero walls keep both components at all 9 nodes, the boundary included. Hx takes the numbers
    // 0 to 8 and Hy the rest, which the column check below relies on.
    ASSERT_EQ(nb.list.size(), 18u);
    const auto t = *assemble(s, 10);
    const std::size_t centre = 1 * 3 + 1;
    auto node = [](int i, int j) { return static_cast<std::size_t>(i * 3 + j); };
    auto hx = [&](int i, int j) { return nb.hx[node(i, j)]; };
    auto hy = [&](int i, int j) { return nb.hy[node(i, j)]; };
    // The tolerance is relative for large values and an absolute 1e-9 for those below 1.
    auto near = [](C a, double want) { return std::abs(a - want) <= 1e-9 * std::max(1.0, std::fabs(want)); };

    const auto rx = row_of(t, nb.hx[centre]);
    // Hx sees the arithmetic mean of the two permittivities: 10 × (2.25 + 4) / 2 − 400 = −368.75.
    EXPECT_TRUE(near(rx.at(hx(1, 1)), -368.75)) << rx.at(hx(1, 1));
    for (auto [i, j] : {std::pair{1, 2}, {1, 0}, {2, 1}, {0, 1}}) EXPECT_TRUE(near(rx.at(hx(i, j)), 100)) << i << j;
    for (const auto& [col, v] : rx) EXPECT_LT(col, 9u);  // no coupling to Hy
    // Exactly five entries: vanishing corner and cross coefficients leave no triplets in this row.
    EXPECT_EQ(rx.size(), 5u);

    const auto ry = row_of(t, nb.hy[centre]);
    // Hy sees the harmonic mean, 2 × 2.25 × 4 / 6.25 = 2.88, so the centre is 28.8 − 400 = −371.2.
    // Each x neighbour is weighted by the permittivity on the opposite side: 100 × 2 × 2.25 / 6.25
    // = 72 to the east and 100 × 2 × 4 / 6.25 = 128 to the west. Their sum is still 200, as in a
    // uniform section.
    EXPECT_TRUE(near(ry.at(hy(1, 1)), -371.2)) << ry.at(hy(1, 1));
    EXPECT_TRUE(near(ry.at(hy(2, 1)), 72)) << ry.at(hy(2, 1));
    EXPECT_TRUE(near(ry.at(hy(0, 1)), 128)) << ry.at(hy(0, 1));
    EXPECT_TRUE(near(ry.at(hy(1, 2)), 100));
    EXPECT_TRUE(near(ry.at(hy(1, 0)), 100));
    // The step couples Hy to the Hx nodes above and below with opposite signs: 100 × (4 − 2.25) /
    // 6.25 = 28, a difference along y.
    EXPECT_TRUE(near(ry.at(hx(1, 2)), 28)) << ry.at(hx(1, 2));
    EXPECT_TRUE(near(ry.at(hx(1, 0)), -28)) << ry.at(hx(1, 0));
    for (const auto& [col, v] : ry) {
        const bool expected = col == hy(1, 1) || col == hy(2, 1) || col == hy(0, 1) || col == hy(1, 2) ||
                              col == hy(1, 0) || col == hx(1, 2) || col == hx(1, 0);
        // Other positions may appear in this row, but only as rounding residue.
        EXPECT_TRUE(expected || std::abs(v) < 1e-9) << col << " " << v;
    }
}

TEST(Operator, WallsLeaveValuesOutAndMirrorNeighbours) {
    const CrossSection s = uniform(3, 3, 2.0);
    EXPECT_EQ(unknowns(s).size(), 18u);
    EXPECT_EQ(s.unknowns(), 18u);
    // An electric wall removes the component normal to it and a magnetic wall the tangential one.
    // With four electric walls Hx is gone from the west and east columns and Hy from the south and
    // north rows; four magnetic walls swap these roles, leaving 6 unknowns again.
    const CrossSection e = *CrossSection::with_boundaries(s, {Wall::Electric, Wall::Electric, Wall::Electric, Wall::Electric});
    const auto list = unknowns(e);
    std::size_t nhx = 0, nhy = 0;
    for (const auto& u : list) (u.component == Component::Hx ? nhx : nhy) += 1;
    EXPECT_EQ(nhx, 3u);  // 3·3 − 6: the west and east columns are out
    EXPECT_EQ(nhy, 3u);
    const CrossSection m = *CrossSection::with_boundaries(s, {Wall::Magnetic, Wall::Magnetic, Wall::Magnetic, Wall::Magnetic});
    EXPECT_EQ(unknowns(m).size(), 6u);

    // An electric west wall: no Hx row on it; the Hy row's west entry lands
    // on the east neighbour with sign +1 and adds to its east entry.
    const CrossSection w = *CrossSection::with_boundaries(uniform(4, 4, 2.0), {Wall::Electric, Wall::Zero, Wall::Zero, Wall::Zero});
    const Numbering nb = Numbering::make(w);
    // Node (0, 1) lies on the west wall but not on a corner, so no second wall affects its row.
    const std::size_t on_wall = 0 * 4 + 1;
    EXPECT_EQ(nb.hx[on_wall], Numbering::kAbsent);
    const auto ry = row_of(*assemble(w, 10), nb.hy[on_wall]);
    EXPECT_NEAR(ry.at(nb.hy[1 * 4 + 1]).real(), 200, 1e-9);  // 1/d² twice
    // A magnetic west wall mirrors Hx evenly and drops Hy on the wall.
    const CrossSection mw = *CrossSection::with_boundaries(uniform(4, 4, 2.0), {Wall::Magnetic, Wall::Zero, Wall::Zero, Wall::Zero});
    const Numbering nm = Numbering::make(mw);
    EXPECT_EQ(nm.hy[on_wall], Numbering::kAbsent);
    EXPECT_NEAR(row_of(*assemble(mw, 10), nm.hx[on_wall]).at(nm.hx[1 * 4 + 1]).real(), 200, 1e-9);
    // A zero wall just drops the coupling beyond the edge.
    const Numbering nz = Numbering::make(uniform(4, 4, 2.0));
    // This is the baseline for the two doubled values above: with nothing mirrored, the east entry
    // is the single 1/d² = 100.
    EXPECT_NEAR(row_of(*assemble(uniform(4, 4, 2.0), 10), nz.hy[on_wall]).at(nz.hy[1 * 4 + 1]).real(), 100, 1e-9);
}

TEST(Operator, PmlMakesDistancesComplexOnlyInItsLayer) {
    const CrossSection s = uniform(11, 5, 2.0);
    const auto plain = *assemble(s, 10);
    for (const auto& t : plain) EXPECT_EQ(t.value.imag(), 0);
    // A layer of strength 0 must leave the arithmetic real, whatever its thickness.
    const auto none = *assemble(*CrossSection::with_pml(s, 0, 0.3, 0, 0, 0.0), 10);
    for (const auto& t : none) EXPECT_EQ(t.value.imag(), 0);
    const CrossSection east = *CrossSection::with_pml(s, 0, 0.3, 0, 0, 2.0);
    const Numbering nb = Numbering::make(east);
    const auto stretched = *assemble(east, 10);
    bool complex = false;
    for (const auto& t : stretched) {
        // There are 5 nodes along y, so dividing the node number by 5 gives the x index. A row
        // reaches one node to each side: row 5 ends at node 6, before the layer, while row 6
        // touches node 7 on its face and is left unchecked.
        const std::size_t i = nb.list[t.row].node / 5;
        if (i <= 5) {
            EXPECT_EQ(t.value.imag(), 0) << i;  // the layer starts at node 7
        }
        complex = complex || t.value.imag() != 0;
    }
    // Without this, an assembly that ignored the layer would pass the loop.
    EXPECT_TRUE(complex);
}

// A real section is assembled in real arithmetic: the same real parts as
// the complex arithmetic gives, here made to run by a 1e-300i in one corner
// cell (far below any rounding of the other parts). Anisotropic cells on an
// uneven grid reach every term of the stencil.
TEST(Operator, TripletsComeByRow) {
    // Every row present, in ascending order, whatever the walls mirror into
    // a row (its duplicates then follow one another in the row).
    using W = Wall;
    // Between them the second and third sets put both mirror kinds on all four edges, and the
    // first has no mirroring to compare with.
    const std::array<std::array<Wall, 4>, 3> cases = {{{W::Zero, W::Zero, W::Zero, W::Zero},
                                                       {W::Electric, W::Magnetic, W::Electric, W::Magnetic},
                                                       {W::Magnetic, W::Electric, W::Magnetic, W::Electric}}};
    for (const auto& walls : cases) {
        const CrossSection s = *CrossSection::with_boundaries(uniform(5, 4, C(2.0, 0.1)), walls);
        const auto t = *assemble(s, 10);
        ASSERT_FALSE(t.empty());
        EXPECT_EQ(t.front().row, 0u);
        EXPECT_EQ(t.back().row + 1, unknowns(s).size());
        // Rows that start at 0, end at the last unknown, never fall and rise by at most 1 can't
        // skip any row.
        for (std::size_t k = 1; k < t.size(); ++k) {
            EXPECT_LE(t[k - 1].row, t[k].row) << k;
            EXPECT_LE(t[k].row, t[k - 1].row + 1) << k;
        }
    }
}

TEST(Operator, RealSectionGivesTheRealPartsOfTheComplexAssembly) {
    std::vector<double> x = {0, 0.07, 0.15, 0.26, 0.3, 0.41, 0.5}, y = {0, 0.1, 0.13, 0.25, 0.32, 0.4};
    std::vector<Permittivity> cells;
    // 7 × 6 nodes make 30 cells. The periods 7 and 3 vary the diagonal and the off-diagonal
    // entries independently, from 2 to 4.22 and from −0.2 to 0.2, so neighbouring cells differ and
    // terms don't cancel.
    for (std::size_t c = 0; c < 30; ++c) {
        const double a = 2 + 0.37 * static_cast<double>(c % 7), b = 0.2 * static_cast<double>(c % 3) - 0.2;
        cells.push_back(Permittivity{C(a, 0), C(b, 0), C(b, 0), C(a + 0.5, 0), C(a + 1.1, 0)});
    }
    const auto real = *assemble(*CrossSection::make(x, y, cells), 37.0);
    // One imaginary part in one cell switches the whole assembly to complex arithmetic.
    cells[0].zz += C(0, 1e-300);
    const auto complex = *assemble(*CrossSection::make(x, y, cells), 37.0);
    // Sums per position in entry order; a position only the complex list
    // has must have a zero real part.
    auto sums = [](const auto& list) {
        std::map<std::pair<std::size_t, std::size_t>, double> m;
        // Floating-point addition depends on order, so the sums follow the entry order of the
        // lists; the exact comparison below needs that.
        for (const auto& t : list) m[{t.row, t.column}] += t.value.real();
        return m;
    };
    const auto r = sums(real), c = sums(complex);
    bool imaginary = false;
    for (const auto& t : complex) imaginary = imaginary || t.value.imag() != 0;
    EXPECT_TRUE(imaginary);
    for (const auto& t : real) EXPECT_EQ(t.value.imag(), 0);
    for (const auto& [at, v] : c) {
        const auto it = r.find(at);
        EXPECT_EQ(it == r.end() ? 0.0 : it->second, v) << at.first << ", " << at.second;
    }
    // The loop above walks the complex list's positions, so this bound is what notices a real list
    // with more of them.
    EXPECT_LE(r.size(), c.size());
}

}  // namespace
