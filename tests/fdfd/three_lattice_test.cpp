// The Yee lattice: stretch factors, Bloch phases, walls, the discrete
// identities div(curl) = 0 and curl(grad) = 0 on every kind of end, the
// assembled operator against plane waves of a periodic box and against a
// dense product of the curl matrices, and the problem set-up.
#include <bit>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "fdfd/three/lattice.hpp"
#include "three_helpers.hpp"

namespace {

using namespace fdfd::three;
using three_test::what_reason;
using C = std::complex<double>;

void expect_c(C got, C want, double tol, const std::string& what = "") {
    EXPECT_LE(std::abs(got - want), tol) << what << ": got " << got << ", want " << want;
}

TEST(Lattice, StretchFactorAnchors) {
    const Grid3d g{6, 3, 3, 0.5, 1, 1, 0, 0, 0};
    Boundaries3d b{{Pml{2, 1}, Pml{0, 0}, Bloch{0}}, std::exp(-1.0), 0, 0};
    const Lattice flat = Lattice::make(g, b, 1.0);
    // σ_max = (0 + 1)·1/(2·1·1) = 0.5 everywhere in the 1 µm low PML.
    for (std::size_t i : {0u, 1u}) {
        EXPECT_EQ(flat.whole[0][i], C(1, 0.5));
        EXPECT_EQ(flat.half[0][i], C(1, 0.5));
    }
    EXPECT_EQ(flat.whole[0][2], C(1, 0));  // the inner face: exactly 1
    // The high PML of one cell (0.5 µm, σ_max = 1) starts strictly past
    // x = 2.5: the whole position 5 (x = 2.5) has factor 1, the half position
    // 5 (x = 2.75, depth ½ of the PML, order 0) has 1 + i.
    EXPECT_EQ(flat.whole[0][5], C(1, 0));
    EXPECT_EQ(flat.half[0][5], C(1, 1));
    for (std::size_t q : {1u, 2u})
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(flat.whole[q][i], C(1, 0));

    b.grading.order = 2;
    const Lattice graded = Lattice::make(g, b, 1.0);
    EXPECT_EQ(graded.whole[0][0], C(1, 1.5));
    EXPECT_EQ(graded.whole[0][1], C(1, 0.375));
    EXPECT_EQ(graded.whole[0][2], C(1, 0));

    b.grading.order = 0;
    b.grading.real_stretch = 2;
    EXPECT_EQ(Lattice::make(g, b, 1.0).half[0][1], C(2, 0.5));
}

TEST(Lattice, BlochPhasesAndWalls) {
    const Grid3d g{4, 3, 5, 0.25, 0.5, 0.2, 0, 0, 0};
    const double k = std::numbers::pi / (4 * 0.25);  // k·L = π along x
    const Lattice l = Lattice::make(g, {{Bloch{k}, Bloch{0}, Pml{0, 0}}, 0.5, 0, 0}, 2.0);
    Cell c{3, 1, 2};
    auto up = l.neighbour(Axis::Y, c, Axis::X, +1);
    ASSERT_TRUE(up);
    EXPECT_EQ(c, (Cell{0, 1, 2}));
    EXPECT_EQ(up->index, g.flat(Axis::Y, c));
    expect_c(up->phase, C(-1, 0), 1e-15);
    auto down = l.neighbour(Axis::Y, c, Axis::X, -1);
    ASSERT_TRUE(down);
    EXPECT_EQ(c, (Cell{3, 1, 2}));
    expect_c(down->phase, C(-1, 0), 1e-15);
    // k = 0: phase exactly 1 across the ends.
    c = {1, 0, 2};
    auto wrap = l.neighbour(Axis::X, c, Axis::Y, -1);
    ASSERT_TRUE(wrap);
    EXPECT_EQ(wrap->phase, C(1, 0));
    EXPECT_EQ(c, (Cell{1, 2, 2}));
    // Past a Pml end: nothing, the cell unchanged.
    c = {1, 1, 4};
    EXPECT_FALSE(l.neighbour(Axis::X, c, Axis::Z, +1));
    EXPECT_EQ(c, (Cell{1, 1, 4}));
    // Walls: tangential E at z = 0 and scalar nodes at z = 0; Ez at z = 0 is not.
    EXPECT_TRUE(l.e_wall(Axis::X, {1, 1, 0}));
    EXPECT_FALSE(l.e_wall(Axis::Z, {1, 1, 0}));
    EXPECT_FALSE(l.e_wall(Axis::X, {0, 0, 1}));
    EXPECT_TRUE(l.scalar_wall({1, 1, 0}));
    // curl_h of Ex at z = 0 has no backward neighbour along z: 3 entries.
    EXPECT_EQ(l.curl_h(g.flat(Axis::X, {1, 1, 0})).size(), 3u);
}

TEST(Lattice, OneCellBoxOfWallsIsThreeIdentityRows) {
    const Grid3d g{1, 1, 1, 1, 1, 1, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Pml{}, Pml{}, Pml{}}, 0.5, 0, 0}, 3.0);
    const std::vector<C> eps(3, C(2, 0));
    for (double alpha : {0.0, 1.0}) {
        const auto t = l.assemble_with(eps, alpha);
        ASSERT_EQ(t.size(), 3u);
        for (std::size_t q = 0; q < 3; ++q) {
            EXPECT_EQ(t[q].row, q);
            EXPECT_EQ(t[q].column, q);
            EXPECT_EQ(t[q].value, C(1, 0));
        }
    }
}

// Boundary sets exercising every kind of end: PMLs with stretched cells, bare
// walls, Bloch phases, and one-cell periodic axes.
std::vector<std::pair<std::string, Boundaries3d>> boundary_kinds() {
    return {
        {"pml", {{Pml{2, 1}, Pml{1, 2}, Pml{1, 1}}, 1e-6, 2, 0.5}},
        {"walls", {{Pml{0, 0}, Pml{0, 0}, Pml{0, 0}}, 0.5, 3, 0}},
        {"bloch", {{Bloch{0.7}, Bloch{-1.3}, Bloch{0}}, 0.5, 3, 0}},
        {"mixed", {{Bloch{2.1}, Pml{0, 0}, Pml{2, 1}}, 1e-3, 1, 1}},
    };
}

// Σ over the rows of `outer` of coefficient × rows of `inner`, per row of
// `outer`: the largest |entry| of the composed row relative to the sum of
// moduli of its products.
template <class Outer, class Inner>
double worst_composition(std::size_t rows, Outer outer, Inner inner) {
    double worst = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        std::map<std::size_t, C> sum;
        double scale = 0;
        for (const Entry& a : outer(r))
            for (const Entry& b : inner(a.index)) {
                sum[b.index] += a.value * b.value;
                scale += std::abs(a.value * b.value);
            }
        for (auto& [i, v] : sum)
            if (scale > 0) worst = std::max(worst, std::abs(v) / scale);
    }
    return worst;
}

TEST(Lattice, DivCurlAndCurlGradVanishOnEveryKindOfEnd) {
    const Grid3d g{5, 4, 6, 0.1, 0.15, 0.12, -0.3, 0.2, 1};
    for (const auto& [name, b] : boundary_kinds()) {
        const Lattice l = Lattice::make(g, b, 7.0);
        const double div_curl = worst_composition(
            g.cells(), [&](std::size_t s) { return l.divergence(s); }, [&](std::size_t e) { return l.curl_h(e); });
        const double curl_grad = worst_composition(
            g.entries(), [&](std::size_t h) { return l.curl_e(h); }, [&](std::size_t e) { return l.gradient(e); });
        // Without Bloch phases the terms cancel exactly; with them, to rounding.
        const double tol = name == "bloch" || name == "mixed" ? 1e-15 : 0;
        EXPECT_LE(div_curl, tol) << name;
        EXPECT_LE(curl_grad, tol) << name;
    }
}

// The operator on a plane wave of a Bloch-periodic box of uniform ε: a
// transverse wave sees k0²ε − |K|², a longitudinal one k0²ε + α|K|², with K
// the lattice wavevector (2/d)·sin(k·d/2) per axis.
TEST(Lattice, PlaneWavesOfAPeriodicBox) {
    const Grid3d g{4, 5, 3, 0.1, 0.08, 0.12, 0.3, -0.1, 0};
    const std::array<double, 3> k{1.1, -2.3, 0.6};  // rad/µm
    const Lattice l = Lattice::make(g, {{Bloch{k[0]}, Bloch{k[1]}, Bloch{k[2]}}, 0.5, 3, 0}, 4.0);
    const C eps(2.5, 0);
    const std::vector<C> eps_list(g.entries(), eps);
    std::array<double, 3> kl{};
    double k2 = 0;
    for (std::size_t q = 0; q < 3; ++q) {
        const double d = g.steps()[q];
        kl[q] = 2 / d * std::sin(k[q] * d / 2);
        k2 += kl[q] * kl[q];
    }
    // A polarization across K (K × an axis) and one along K.
    const std::array<double, 3> across{kl[1] * 0 - kl[2] * 1, kl[2] * 0 - kl[0] * 0, kl[0] * 1 - kl[1] * 0};
    const std::array<double, 3> along = kl;
    const double alpha = 0.7;
    for (auto [pol, factor] : {std::pair{across, 16.0 * eps - k2}, std::pair{along, 16.0 * eps + alpha * k2}}) {
        std::vector<C> e(g.entries());
        for (std::size_t f = 0; f < e.size(); ++f) {
            const auto [c, cell] = g.at(f);
            const auto p = g.e_position(c, cell);
            e[f] = pol[index(c)] * std::exp(C(0, k[0] * p[0] + k[1] * p[1] + k[2] * p[2]));
        }
        std::vector<C> ae(g.entries(), C(0, 0));
        for (const auto& t : l.assemble_with(eps_list, alpha)) ae[t.row] += t.value * e[t.column];
        for (std::size_t f = 0; f < e.size(); ++f) expect_c(ae[f], factor * e[f], 1e-10 * k2, "row " + std::to_string(f));
    }
}

// Against the dense product of the curl matrices on a small box: A = k0²ε −
// Ch·Ce on non-wall rows and columns, identity rows at walls; a periodic
// lossless box is symmetric.
TEST(Lattice, AssemblyMatchesTheCurlProductAndIsSymmetricWhenLossless) {
    const Grid3d g{3, 4, 3, 0.2, 0.25, 0.3, 0, 0, 0};
    std::vector<C> eps(g.entries());
    for (std::size_t f = 0; f < eps.size(); ++f) eps[f] = C(1 + 0.1 * static_cast<double>(f % 7), 0.01 * (f % 3));
    for (const auto& [name, b] : boundary_kinds()) {
        const Lattice l = Lattice::make(g, b, 5.0);
        const std::size_t m = g.entries();
        std::vector<C> ce(m * m), ch(m * m), want(m * m, C(0, 0));
        for (std::size_t h = 0; h < m; ++h)
            for (const Entry& e : l.curl_e(h)) ce[h * m + e.index] += e.value;
        for (std::size_t e = 0; e < m; ++e)
            for (const Entry& h : l.curl_h(e)) ch[e * m + h.index] += h.value;
        for (std::size_t r = 0; r < m; ++r) {
            if (l.e_wall(r)) {
                want[r * m + r] = 1;
                continue;
            }
            want[r * m + r] += 25.0 * eps[r];
            for (std::size_t h = 0; h < m; ++h) {
                if (ch[r * m + h] == C(0, 0)) continue;
                for (std::size_t c = 0; c < m; ++c)
                    if (!l.e_wall(c)) want[r * m + c] -= ch[r * m + h] * ce[h * m + c];
            }
        }
        std::vector<C> got(m * m, C(0, 0));
        std::size_t last_row = 0, last_col = 0;
        bool ordered = true;
        for (const auto& t : l.assemble_with(eps, 0.0)) {
            if (t.row < last_row || (t.row == last_row && t.column <= last_col && !(t.row == 0 && t.column == 0)))
                ordered = false;
            last_row = t.row;
            last_col = t.column;
            got[t.row * m + t.column] += t.value;
        }
        EXPECT_TRUE(ordered) << name;
        double worst = 0;
        for (std::size_t i = 0; i < m * m; ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-9) << name;
    }
    // Lossless periodic box with k = 0 and bare walls: symmetric.
    for (Boundaries3d b : {Boundaries3d{{Bloch{0}, Bloch{0}, Bloch{0}}, 0.5, 3, 0},
                           Boundaries3d{{Pml{0, 0}, Bloch{0}, Pml{0, 0}}, 0.5, 3, 0}}) {
        std::vector<C> real_eps(g.entries());
        for (std::size_t f = 0; f < real_eps.size(); ++f) real_eps[f] = 1 + 0.1 * static_cast<double>(f % 5);
        std::map<std::pair<std::size_t, std::size_t>, C> a;
        for (const auto& t : Lattice::make(g, b, 5.0).assemble_with(real_eps, 0.0)) a[{t.row, t.column}] += t.value;
        for (const auto& [rc, v] : a) {
            auto it = a.find({rc.second, rc.first});
            ASSERT_NE(it, a.end());
            EXPECT_EQ(it->second, v);
        }
    }
}

TEST(Lattice, PeriodicCubeRowsHaveTheLaplacianStencil) {
    const double d = 0.2;
    const Grid3d g{3, 4, 3, d, d, d, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Bloch{0}, Bloch{0}, Bloch{0}}, 0.5, 3, 0}, 2.0);
    const std::vector<C> eps(g.entries(), C(3, 0));
    std::vector<std::size_t> lengths(g.entries(), 0);
    for (const auto& t : l.assemble_with(eps, 0.0)) {
        ++lengths[t.row];
        if (t.row == t.column)
            EXPECT_NEAR(std::abs(t.value - (4.0 * 3.0 - 4 / (d * d))), 0, 1e-12);
        else
            EXPECT_NEAR(std::abs(t.value), 1 / (d * d), 1e-12);
    }
    for (std::size_t n : lengths) EXPECT_EQ(n, 13u);
}

// Periodic cubes of uniform permittivity whose rows fill one chunk of the
// assembly but for a few, and spill a few rows into a second: every row, in
// order, holds the thirteen entries of the Laplacian's stencil with the
// curl-curl's values, columns ascending.
TEST(Lattice, AssemblyOnEitherSideOfItsChunksHasTheLaplacianStencil) {
    const double d = 0.2;
    for (const Grid3d& g : {Grid3d{13, 14, 15, d, d, d, 0, 0, 0}, Grid3d{14, 14, 14, d, d, d, 0, 0, 0}}) {
        const std::size_t m = g.entries();
        EXPECT_EQ(m < Lattice::kAssemblyRows, g.nx == 13) << m;
        const Lattice l = Lattice::make(g, {{Bloch{0}, Bloch{0}, Bloch{0}}, 0.5, 3, 0}, 2.0);
        const std::vector<C> eps(m, C(3, 0));
        std::vector<std::size_t> lengths(m, 0);
        std::size_t last_row = 0, last_col = 0;
        bool ordered = true, stencil = true;
        for (const auto& t : l.assemble_with(eps, 0.0)) {
            if (t.row < last_row || (t.row == last_row && lengths[t.row] > 0 && t.column <= last_col)) ordered = false;
            last_row = t.row;
            last_col = t.column;
            ++lengths[t.row];
            const double gap = t.row == t.column ? std::abs(t.value - (4.0 * 3.0 - 4 / (d * d)))
                                                 : std::abs(std::abs(t.value) - 1 / (d * d));
            stencil = stencil && gap < 1e-12;
        }
        EXPECT_TRUE(ordered) << m;
        EXPECT_TRUE(stencil) << m;
        EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 13u), static_cast<std::ptrdiff_t>(m)) << m;
    }
}

TEST(Lattice, AssemblyDoesNotDependOnTheThreadCount) {
    const Grid3d g{20, 20, 16, 0.1, 0.1, 0.1, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Pml{3, 3}, Bloch{0.4}, Pml{0, 2}}, 1e-6, 3, 0}, 6.0);
    std::vector<C> eps(g.entries());
    for (std::size_t f = 0; f < eps.size(); ++f) eps[f] = C(1 + static_cast<double>(f % 11) / 3, 0);
    const auto many = l.assemble_with(eps, 0.5);
    std::vector<eigen::Triplet> one;
    oneapi::tbb::task_arena(1).execute([&] { one = l.assemble_with(eps, 0.5); });
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(one[i].row, many[i].row);
        ASSERT_EQ(one[i].column, many[i].column);
        ASSERT_EQ(one[i].value, many[i].value);
    }
}

TEST(Solver3d, SetupChecksAndSamples) {
    const Grid3d g{4, 3, 2, 0.1, 0.1, 0.2, 0, 0, 0};
    const Boundaries3d b{{Pml{1, 1}, Bloch{0}, Pml{0, 0}}, 1e-6, 3, 0};
    auto eps = [](double x, double, double) { return x < 0.2 ? 2.0 : 4.0; };
    auto bad_grid = Solver3d::setup({0, 3, 2, 0.1, 0.1, 0.2, 0, 0, 0}, eps, b, 1.55);
    ASSERT_FALSE(bad_grid);
    EXPECT_EQ(what_reason(bad_grid.error()),
              "fdfd grid|needs cells and positive steps, got 0 x 3 x 2 cells of 0.1 x 0.1 x 0.2 um");
    auto bad_boundaries = Solver3d::setup(g, eps, {{Pml{2, 2}, Bloch{0}, Pml{0, 0}}, 1e-6, 3, 0}, 1.55);
    ASSERT_FALSE(bad_boundaries);
    EXPECT_EQ(what_reason(bad_boundaries.error()), "fdfd boundaries|PMLs of 2 and 2 cells leave nothing of 4 cells");
    auto bad_wavelength = Solver3d::setup(g, eps, b, 0.0);
    ASSERT_FALSE(bad_wavelength);
    EXPECT_EQ(what_reason(bad_wavelength.error()), "fdfd|the wavelength must be positive and finite, got 0 um");

    auto s = Solver3d::setup(g, eps, b, 1.55);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lattice.k0, 6.283185307179586 / 1.55);
    ASSERT_EQ(s->eps.size(), g.entries());
    // The interface x = 0.2 is the whole position 2: Ey and Ez there see the
    // arithmetic mean, Ex at half positions sees one side only.
    EXPECT_NEAR(s->eps[g.flat(Axis::Y, {2, 1, 1})].real(), 3.0, 1e-14);
    EXPECT_NEAR(s->eps[g.flat(Axis::Z, {2, 0, 0})].real(), 3.0, 1e-14);
    EXPECT_EQ(s->eps[g.flat(Axis::X, {1, 0, 0})], C(2, 0));
    EXPECT_EQ(s->eps[g.flat(Axis::X, {2, 0, 0})], C(4, 0));
    EXPECT_EQ(s->eps[g.flat(Axis::Y, {3, 2, 1})], C(4, 0));
    // A callback said not to depend on z, asked by sample columns (an
    // eighth as often), with and without a box query that knows the cells
    // away from the interface: the same bits.
    std::atomic<std::size_t> calls = 0;
    const Permittivity counted = [&](double x, double y, double z) {
        ++calls;
        return eps(x, y, z);
    };
    const Solver3d::Uniform none = [](const std::array<double, 3>&, const std::array<double, 3>&) {
        return std::optional<double>();
    };
    const Solver3d::Uniform sides = [](const std::array<double, 3>& lo,
                                       const std::array<double, 3>& hi) -> std::optional<double> {
        if (hi[0] < 0.2) return 2.0;
        if (lo[0] >= 0.2) return 4.0;
        return std::nullopt;
    };
    ASSERT_TRUE(Solver3d::setup(g, counted, b, 1.55));
    const std::size_t all_calls = calls.exchange(0);
    for (const auto& uniform : {none, sides}) {
        auto planar = Solver3d::setup_until(g, counted, b, 1.55, [] { return false; }, uniform, true);
        ASSERT_TRUE(planar);
        EXPECT_LE(calls.exchange(0), all_calls / 8);
        for (std::size_t f = 0; f < g.entries(); ++f) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(planar->eps[f].real()),
                      std::bit_cast<std::uint64_t>(s->eps[f].real()))
                << f;
            ASSERT_EQ(planar->eps[f].imag(), 0.0) << f;
        }
    }
}

}  // namespace
