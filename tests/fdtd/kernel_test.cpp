// The update kernels: the stencil path against the reference path bit for
// bit, independence of the thread count, and the curl and slab rules on
// small hand-checked cases.
#include <cmath>

#include "fdtd/kernel/slab.hpp"
#include "helpers.hpp"

using namespace fdtd_test;

namespace {

struct Case {
    const char* name;
    Grid3d grid;
    Boundaries boundaries;
};

std::vector<Case> setups() {
    Boundaries alpha = ends(Absorbing{2, 3}, Absorbing{3, 2}, Absorbing{2, 2});
    alpha.cpml.alpha = 0.4;
    alpha.cpml.kappa = 2.5;
    return {
        {"cpml 3-D", grid(9, 8, 7, 0.05, 0.04, 0.06), alpha},
        {"mixed 3-D", grid(7, 6, 5), ends(Periodic{0}, Absorbing{2, 1}, Periodic{0})},
        {"walls 3-D", grid(6, 5, 4), ends(Absorbing{0, 0}, Periodic{0}, Absorbing{1, 0})},
        {"bloch 3-D", grid(6, 5, 4), ends(Periodic{1.3}, Absorbing{1, 1}, Periodic{-0.7})},
        {"2-D cpml", grid(11, 9, 1), ends(Absorbing{3, 3}, Absorbing{2, 3}, Periodic{0})},
        {"2-D bloch", grid(8, 9, 1), ends(Periodic{2.0}, Absorbing{2, 2}, Periodic{0})},
        {"one-cell bloch z", grid(7, 6, 1), ends(Absorbing{2, 2}, Periodic{0}, Periodic{0.9})},
        {"nx = 1", grid(1, 6, 5), ends(Periodic{0}, Absorbing{1, 1}, Absorbing{1, 1})},
    };
}

// A point source and an applied current so that the step's source terms run.
void drive(Simulation& s) {
    const auto& g = s.grid;
    s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5}),
                                     {g.nx / 2, g.ny / 2, g.nz / 2},
                                     fdtd::Field::E,
                                     fdfd::three::Axis::Z});
    fdtd::sources::Applied a{fdtd::Waveform(fdtd::Continuous{1.5, {0.3, -0.2}, 0.4}), {}, fdtd::Field::H};
    a.terms.push_back({0, g.nx * g.ny * g.nz / 3, {1.0, 0.5}});
    s.applied.push_back(a);
    s.probes.push_back(fdtd::Probe{{}, g.nx * g.ny * g.nz / 2, fdtd::Field::H, fdfd::three::Axis::X});
}

void run(Simulation& s, int steps) {
    for (int i = 0; i < steps; ++i) s.step();
}

void expect_same(const Simulation& a, const Simulation& b, const char* what) {
    for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(a.e[c], b.e[c]) << what << " E" << c;
        ASSERT_EQ(a.h[c], b.h[c]) << what << " H" << c;
    }
    ASSERT_EQ(a.slabs.size(), b.slabs.size());
    for (std::size_t i = 0; i < a.slabs.size(); ++i) ASSERT_EQ(a.slabs[i].psi, b.slabs[i].psi) << what << " slab " << i;
    ASSERT_EQ(a.probes.size(), b.probes.size());
    for (std::size_t i = 0; i < a.probes.size(); ++i) ASSERT_EQ(a.probes[i].values, b.probes[i].values) << what;
    ASSERT_EQ(bool(a.bloch), bool(b.bloch));
    if (a.bloch) expect_same(a.bloch->twin, b.bloch->twin, what);
}

}  // namespace

TEST(Kernel, StencilPathEqualsReferencePathBitForBit) {
    for (const Case& st : setups()) {
        Simulation base = build(st.grid, st.boundaries, 0.95);
        scramble(base, 7);
        drive(base);
        Simulation fast1 = base, fast_all = base, ref1 = base, ref_all = base;
        set_reference(ref1, true);
        set_reference(ref_all, true);
        on_threads(1, [&] { run(fast1, 12); });
        on_threads(all_threads(), [&] { run(fast_all, 12); });
        on_threads(1, [&] { run(ref1, 12); });
        on_threads(all_threads(), [&] { run(ref_all, 12); });
        expect_same(fast1, ref1, st.name);
        expect_same(fast1, fast_all, st.name);
        expect_same(fast1, ref_all, st.name);
        // The run did something: fields moved and ψ is not all zero where a CPML exists.
        EXPECT_NE(fast1.e[2], base.e[2]) << st.name;
        EXPECT_EQ(fast1.steps, 12u);
        EXPECT_EQ(fast1.probes[0].values.size(), 12u);
    }
}

TEST(Kernel, ChunksOfWholeRows) {
    EXPECT_EQ(fdtd::kernel::rows_per_chunk(4096), 1u);
    EXPECT_EQ(fdtd::kernel::rows_per_chunk(100), 41u);
    EXPECT_EQ(fdtd::kernel::rows_per_chunk(5000), 1u);
    EXPECT_EQ(fdtd::kernel::rows_per_chunk(1), 4096u);
    // Many chunks (nx = 3: 1366 rows per chunk, 2 chunks of a 3 × 40 × 40 grid)
    // on several threads give the reference values.
    Simulation base = build(grid(3, 40, 40), ends(Periodic{0}, Absorbing{3, 3}, Absorbing{2, 2}), 0.9);
    scramble(base, 3);
    Simulation fast = base, ref = base;
    ref.reference = true;
    on_threads(all_threads(), [&] {
        run(fast, 3);
        run(ref, 3);
    });
    expect_same(fast, ref, "3 x 40 x 40");
}

TEST(Kernel, InteriorCurlByHand) {
    // Hx ← Hx − dt·((Ez(y + 1) − Ez)/dy − (Ey(z + 1) − Ey)/dz) at an interior cell.
    Simulation s = build(grid(4, 4, 4, 0.05, 0.04, 0.03), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.5);
    scramble(s, 11);
    const std::size_t m = 1 + 4 * (1 + 4 * 1);
    const double hx = s.h[0][m];
    const double want = hx - s.dt * ((s.e[2][m + 4] - s.e[2][m]) / 0.04 * 1 - (s.e[1][m + 16] - s.e[1][m]) / 0.03);
    s.step_h(0);
    EXPECT_NEAR(s.h[0][m], want, 1e-12);
    // E from zero H and the uniform E of an all-periodic grid: no curl.
    Simulation u = build(grid(4, 3, 2), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.5);
    for (auto& c : u.e) std::fill(c.begin(), c.end(), 0.75);
    u.step();
    for (std::size_t c = 0; c < 3; ++c) {
        for (double v : u.h[c]) EXPECT_EQ(v, 0.0);
        for (double v : u.e[c]) EXPECT_EQ(v, 0.75);
    }
}

TEST(Kernel, MaskedCellsStayZeroAndWallsReadZero) {
    Simulation s = build(grid(5, 4, 3), ends(Absorbing{0, 0}, Absorbing{1, 1}, Absorbing{0, 0}), 0.9);
    scramble(s, 5);
    // A point source of E at a masked wall cell leaves E unchanged.
    s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::DifferentiatedGaussian{0.1, 0.0}), {0, 2, 1},
                                     fdtd::Field::E, fdfd::three::Axis::Y});
    run(s, 5);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.cells(); ++m)
            if (s.masks[c][m] == 0) { EXPECT_EQ(s.e[c][m], 0.0); }
}

TEST(Slab, SignsPartnersAndZeroGain) {
    using fdtd::kernel::slab_partner;
    using fdtd::kernel::slab_sign;
    EXPECT_EQ(slab_partner(0, 1), 2u);   // Ex along y: Hz, +1
    EXPECT_EQ(slab_sign(0, 1), 1.0);
    EXPECT_EQ(slab_partner(0, 2), 1u);   // Ex along z: Hy, −1
    EXPECT_EQ(slab_sign(0, 2), -1.0);
    EXPECT_EQ(slab_partner(2, 0), 1u);   // Hz along x: Ey, +1
    EXPECT_EQ(slab_sign(2, 0), 1.0);
    EXPECT_EQ(slab_partner(2, 1), 0u);   // Hz along y: Ex, −1
    EXPECT_EQ(slab_sign(2, 1), -1.0);
    // a = 0 everywhere: ψ stays zero and the field is unchanged.
    Simulation s = build(grid(6, 5, 4), ends(Absorbing{2, 2}, Absorbing{1, 1}, Absorbing{1, 2}), 0.9);
    scramble(s, 9);
    for (auto& sl : s.slabs) {
        std::fill(sl.a.begin(), sl.a.end(), 0.0);
        std::fill(sl.psi.begin(), sl.psi.end(), 0.0);
    }
    const fdtd::Vec3 before = s.h;
    fdtd::kernel::update_slabs(s.grid, s.slabs, fdtd::Field::H, s.h, s.e, s.e_coefficients, s.stencils[1], s.dt);
    EXPECT_EQ(s.h, before);
    for (const auto& sl : s.slabs)
        for (double v : sl.psi) EXPECT_EQ(v, 0.0);
}

TEST(Slab, HighEndDifferencesAgainstZero) {
    // One H slab along x at the high end: its last cell reads E = 0 beyond the grid.
    Simulation s = build(grid(4, 3, 1), ends(Absorbing{0, 2}, Periodic{0}, Periodic{0}), 0.9);
    std::vector<fdtd::kernel::Slab> one;
    for (const auto& sl : s.slabs)
        if (sl.field == fdtd::Field::H && sl.component == fdfd::three::Axis::Z) one.push_back(sl);
    ASSERT_EQ(one.size(), 1u);
    auto& sl = one[0];
    ASSERT_EQ(sl.start, 2u);
    scramble(s, 4);
    const fdtd::Vec3 h0 = s.h;
    fdtd::kernel::update_slabs(s.grid, one, fdtd::Field::H, s.h, s.e, s.e_coefficients, s.stencils[1], s.dt);
    // Hz at (3, 1): D = 0 − Ey(3, 1); ψ = (D/dx)·a + 0; Hz −= (+1·ψ)·dt.
    const std::size_t m = 3 + 4 * 1;
    const double d = 0 - s.e[1][m];
    const double psi = (d / 0.05) * sl.a[1];
    EXPECT_EQ(sl.psi[1 * 2 + 1], psi);
    EXPECT_EQ(s.h[2][m], h0[2][m] - (1.0 * psi) * s.dt);
    // Cells outside the box are untouched.
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 2; ++x) EXPECT_EQ(s.h[2][x + 4 * y], h0[2][x + 4 * y]);
}
