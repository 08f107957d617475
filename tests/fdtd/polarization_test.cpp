// 2-D runs step only the set of components their sources drive (Ex, Ey, Hz
// or Ez, Hx, Hy): every field, probe and transform keeps the bits of the
// reference path, which steps all six, the other set stays +0, and anything
// that couples the sets (a Bloch phase, a value already in the other set)
// steps all six.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>

#include "fdfd/three/ports.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
using fdfd::three::Axis;
using fdtd::Field;
using fdtd::kernel::Polarization;
using Complex = std::complex<double>;

namespace {

namespace blk = fdtd::kernel::blocked;

constexpr std::size_t nx = 40, ny = 36;
constexpr double d = 0.05;
const fdtd::Waveform pulse(fdtd::Gaussian{1.0, 1, 4});

// A dielectric disk in vacuum, CPMLs along x and y, one periodic cell along z
// (or a Bloch phase along x).
Simulation disk(double kx) {
    // Zero picks the absorbing ends rather than a periodic run without phase. A phase needs
    // periodic ends, so these replace the CPMLs along x.
    const fdtd::Ends x = kx == 0 ? fdtd::Ends{Absorbing{8, 8}} : fdtd::Ends{Periodic{kx}};
    return build(grid(nx, ny, 1, d, d, d), ends(x, Absorbing{8, 8}, Periodic{0}), 0.99,
                 [](double x_, double y, double) { return std::hypot(x_ - 1.0, y - 0.9) < 0.2 ? 4.0 : 1.0; });
}

// The default place is 14.6 and 16.2 cells from the origin, so it falls between nodes, and it lies
// outside the disk, 0.285 from a centre with radius 0.2. A failed ASSERT leaves only this helper
// and the calling test runs on; the same holds for the helpers below.
void dipole(Simulation& s, Field field, Axis component, std::array<double, 3> position = {0.73, 0.81, 0}) {
    fdtd::sources::Dipole p;
    p.field = field;
    p.component = component;
    p.position = position;
    p.waveform = pulse;
    ASSERT_TRUE(s.add_dipole(p));
}

// The box keeps clear of the 8-cell CPMLs, which begin at nodes 32 and 28 on the high sides. With
// the direction (2, 1, 0), a polarization of (-1, 2, 0) lies across it in the plane, (0, 0, 1)
// drives the other set, and (-1, 2, 1) drives both.
void plane_wave(Simulation& s, std::array<double, 3> polarization) {
    fdtd::sources::PlaneWave w;
    w.waveform = pulse;
    w.lo = {12, 10, 0};
    w.hi = {28, 26, 1};
    w.direction = {2, 1, 0};
    w.polarization = polarization;
    ASSERT_TRUE(s.add_plane_wave(w));
}

void beam(Simulation& s, fdtd::sources::BeamPolarization polarization) {
    fdtd::sources::GaussianBeam b;
    b.axis = Axis::X;
    b.plane = 10;
    b.centre = {0.9, 0};
    b.waist = 0.4;
    b.angle = 0.2;
    b.polarization = polarization;
    ASSERT_TRUE(s.add_beam(b, pulse));
}

// A port mode of one transverse E entry: E_y (index 18) or E_z (36 + 18).
void mode(Simulation& s, std::size_t entry) {
    // This is not a solved mode: its single nonzero entry makes the launch drive just one
    // component of E.
    fdfd::three::ports::PortMode3d m;
    m.normal = Axis::X;
    m.plane = 12;
    m.nu = ny;
    m.nv = 1;
    m.step = d;
    m.k0 = *s.carrier_wavenumber(pulse, "the mode", std::nullopt);
    m.beta = Complex(m.k0, 0);
    // The first ny entries are Ey and the next ny are Ez, so 18 and 36 + 18 = 54 name the same row
    // in either component.
    m.e_transverse.assign(2 * ny, Complex(0, 0));
    m.e_normal.assign(ny, Complex(0, 0));
    m.e_transverse[entry] = 1;
    ASSERT_TRUE(s.add_mode_source(m, fdfd::ports::Direction::Forward, pulse));
}

// A Lorentz group over Ez and Ex inside the disk.
void dispersive(Simulation& s) {
    // The group holds components of both sets, yet the test still expects a single set to step: a
    // dispersive Ex that nothing drives must not bring in its set.
    fdtd::media::Group g;
    for (std::size_t c : {2u, 0u})
        for (std::size_t m : {20 + nx * 18, 21 + nx * 18, 20 + nx * 19}) g.add(static_cast<unsigned>(c), m);
    // Read after the cells are added, since the arrays below are sized from it.
    const std::size_t n = g.positioned();
    g.weights.assign(n, 0.3);
    g.poles = {{0.4, -0.3, 0.8}};
    g.previous.assign(n, 0.0);
    g.snapshot.assign(n, 0.0);
    g.currents.assign(n, 0.0);
    g.previous_currents.assign(n, 0.0);
    g.coupling = 0.2;
    s.media.groups.push_back(std::move(g));
}

// Compares bytes, so +0 and -0 differ where == would call them equal. The sizes come first, which
// keeps memcmp within both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Fields, CPML memory, probes and transforms of b have a's bits.
void expect_same(const Simulation& a, const Simulation& b, const std::string& what) {
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_TRUE(same_bits(a.e[c], b.e[c])) << what << ": E" << c;
        EXPECT_TRUE(same_bits(a.h[c], b.h[c])) << what << ": H" << c;
    }
    ASSERT_EQ(a.slabs.size(), b.slabs.size());
    for (std::size_t i = 0; i < a.slabs.size(); ++i)
        EXPECT_TRUE(same_bits(a.slabs[i].psi, b.slabs[i].psi)) << what << ": slab " << i;
    ASSERT_EQ(a.probes.size(), b.probes.size());
    for (std::size_t i = 0; i < a.probes.size(); ++i)
        EXPECT_TRUE(same_bits(a.probes[i].values, b.probes[i].values)) << what << ": probe " << i;
    const auto& ta = a.monitors.dfts.at(0);
    const auto& tb = b.monitors.dfts.at(0);
    // Every sum of the transform, and one cell's value of each part.
    ASSERT_EQ(ta.series.size(), tb.series.size());
    for (std::size_t i = 0; i < ta.series.size(); ++i) {
        const auto& va = ta.series[i].values;
        const auto& vb = tb.series[i].values;
        EXPECT_TRUE(va.size() == vb.size() && std::memcmp(va.data(), vb.data(), va.size() * sizeof(Complex)) == 0)
            << what << ": series " << i;
    }
    for (Field f : {Field::E, Field::H})
        for (Axis c : fdfd::three::axes)
            for (std::size_t k = 0; k < 2; ++k) {
                // Reads both frequencies at a cell within the transform's box, (10, 10) to (30,
                // 26). Comparing the bits as integers tells +0 from -0.
                const Complex va = *ta.value(f, c, {15, 17, 0}, k);
                const Complex vb = *tb.value(f, c, {15, 17, 0}, k);
                EXPECT_EQ(std::bit_cast<std::uint64_t>(va.real()), std::bit_cast<std::uint64_t>(vb.real())) << what;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(va.imag()), std::bit_cast<std::uint64_t>(vb.imag())) << what;
            }
}

}  // namespace

// Each case sets up one base run and advances copies of it by different kernels; the copy on the
// reference path steps all six components and is the standard for the others. Skipping a set is
// right only if stepping it would have left it at +0, and the bitwise comparison checks just that.
TEST(Polarization, StepsOnlyTheDrivenSetWithTheBitsOfAllSix) {
    using BP = fdtd::sources::BeamPolarization;
    struct Case {
        const char* name;
        double kx;
        std::function<void(Simulation&)> drive;
        Polarization expected;
        bool tiled;   // the tiled kernel takes it (no plane waves, no twin)
    };
    const Case cases[] = {
        {"Ez dipole", 0, [](Simulation& s) { dipole(s, Field::E, Axis::Z); }, Polarization::OutOfPlane, true},
        {"Hx dipole", 0, [](Simulation& s) { dipole(s, Field::H, Axis::X); }, Polarization::OutOfPlane, true},
        {"Ey dipole", 0, [](Simulation& s) { dipole(s, Field::E, Axis::Y); }, Polarization::InPlane, true},
        {"Hz dipole", 0, [](Simulation& s) { dipole(s, Field::H, Axis::Z); }, Polarization::InPlane, true},
        // H sources in rows of vacuum, right of the middle and left of it.
        {"Hz dipole, right", 0, [](Simulation& s) { dipole(s, Field::H, Axis::Z, {1.23, 0.52, 0}); },
         Polarization::InPlane, true},
        {"Hy dipole, right", 0, [](Simulation& s) { dipole(s, Field::H, Axis::Y, {1.23, 0.52, 0}); },
         Polarization::OutOfPlane, true},
        {"Hy dipole, left", 0, [](Simulation& s) { dipole(s, Field::H, Axis::Y, {0.53, 0.52, 0}); },
         Polarization::OutOfPlane, true},
        {"Ey and Hz dipoles, one row", 0,
         [](Simulation& s) {
             // y = 0.52 is 10.4 cells up, below the disk, which begins at 0.7. The two sources are
             // 2 cells apart in x, so they act on the same stretch of vacuum.
             dipole(s, Field::E, Axis::Y, {0.61, 0.52, 0});
             dipole(s, Field::H, Axis::Z, {0.71, 0.52, 0});
         },
         Polarization::InPlane, true},
        {"Ez and Hz dipoles", 0,
         [](Simulation& s) {
             dipole(s, Field::E, Axis::Z);
             dipole(s, Field::H, Axis::Z);
         },
         Polarization::Both, true},
        {"plane wave, E along z", 0, [](Simulation& s) { plane_wave(s, {0, 0, 1}); }, Polarization::OutOfPlane,
         false},
        {"plane wave, E in the plane", 0, [](Simulation& s) { plane_wave(s, {-1, 2, 0}); }, Polarization::InPlane,
         false},
        {"plane wave, E across both", 0, [](Simulation& s) { plane_wave(s, {-1, 2, 1}); }, Polarization::Both, false},
        {"beam, E along z", 0, [](Simulation& s) { beam(s, BP::Perpendicular); }, Polarization::OutOfPlane, true},
        {"beam, E in the plane", 0, [](Simulation& s) { beam(s, BP::Parallel); }, Polarization::InPlane, true},
        {"mode, E along y", 0, [](Simulation& s) { mode(s, 18); }, Polarization::InPlane, true},
        {"mode, E along z", 0, [](Simulation& s) { mode(s, ny + 18); }, Polarization::OutOfPlane, true},
        {"Ez dipole, dispersive Ez and Ex", 0,
         [](Simulation& s) {
             dipole(s, Field::E, Axis::Z);
             dispersive(s);
         },
         Polarization::OutOfPlane, true},
        {"Ez dipole, a value of Hz", 0,
         [](Simulation& s) {
             dipole(s, Field::E, Axis::Z);
             // Index 300 = 20 + 40 * 7 is cell (20, 7). No source drives Hz, but a value there
             // spreads to Ex and Ey, so that set can't be skipped.
             s.h[2][300] = 1e-3;
         },
         Polarization::Both, true},
        {"Ez dipole, a -0 in Ex", 0,
         [](Simulation& s) {
             dipole(s, Field::E, Axis::Z);
             // -0 equals 0 under ==, but adding +0 to it gives +0, so a skipped Ex could keep bits
             // that a full update changes. The choice of set has to notice the sign.
             s.e[0][300] = -0.0;
         },
         Polarization::Both, true},
        {"Ez dipole, Bloch phase along x", 1.3, [](Simulation& s) { dipole(s, Field::E, Axis::Z); },
         Polarization::Both, false},
    };
    const std::vector<units::Frequency> f{*units::Frequency::natural(0.9), *units::Frequency::natural(1.1)};
    for (const Case& c : cases) {
        Simulation base = disk(c.kx);
        base.kernel = fdtd::KernelRows{};
        c.drive(base);
        // The probes take one component from either set, so in a single-set run one of them
        // records a component that is not stepped.
        ASSERT_TRUE(base.add_probe(Field::E, Axis::Z, {15, 17, 0}));
        ASSERT_TRUE(base.add_probe(Field::H, Axis::Z, {16, 12, 0}));
        ASSERT_TRUE(base.add_dft({10, 10, 0}, {30, 26, 0}, f));
        Simulation all = base;
        set_reference(all, true);
        ASSERT_EQ(base.polarization(), c.expected) << c.name;
        EXPECT_EQ(all.polarization(), Polarization::Both) << c.name;

        // 48 is a multiple of 4, so the 12 batches below end at the same step as the single steps.
        constexpr std::size_t steps = 48;
        Simulation rows = base;
        for (std::size_t k = 0; k < steps; ++k) {
            rows.step();
            all.step();
        }
        EXPECT_EQ(rows.polarization(), c.expected) << c.name;
        expect_same(all, rows, std::string(c.name) + " (rows)");
        // The set not stepped holds +0 everywhere.
        for (std::size_t m = 0; m < 3; ++m) {
            // m < 2 means in the plane for E but out of it for H, as the in-plane set is Ex, Ey
            // and Hz. The || lets stepped components pass whatever they hold; for InPlane this
            // leaves Ez, Hx and Hy to match zeros, bit for bit.
            const bool in_plane_e = m < 2;
            const std::vector<double> zeros(rows.cells(), 0.0);
            if (c.expected == Polarization::InPlane) {
                EXPECT_TRUE(same_bits(rows.e[m], zeros) || in_plane_e) << c.name;
                EXPECT_TRUE(same_bits(rows.h[m], zeros) || !in_plane_e) << c.name;
            }
            if (c.expected == Polarization::OutOfPlane) {
                EXPECT_TRUE(same_bits(rows.e[m], zeros) || !in_plane_e) << c.name;
                EXPECT_TRUE(same_bits(rows.h[m], zeros) || in_plane_e) << c.name;
            }
        }
        if (!c.tiled) continue;
        // The tiled kernel, one step at a time and in batches, on one thread
        // and on several.
        for (const int threads : {1, 3}) {
            Simulation single = base;
            single.kernel = fdtd::KernelTiled{4, true};
            Simulation batches = base;
            on_threads(threads, [&] {
                for (std::size_t k = 0; k < steps; ++k) single.step();
                // The last Blocking flag is true on one thread and false on three, so both values
                // are run. A failed ASSERT here leaves only the lambda.
                for (std::size_t k = 0; k < steps; k += 4)
                    ASSERT_TRUE(batches.step_tiled(blk::Blocking{3, 2, threads == 1}, 4));
            });
            expect_same(all, single, std::string(c.name) + " (tiled steps)");
            expect_same(all, batches, std::string(c.name) + " (tiled batches)");
        }
    }
}

// After add_dipole the new choice is expected without a recheck, so adding a source has to refresh
// it by itself. A field written directly is followed by recheck() before the choice is read.
TEST(Polarization, ChecksAgainWhenTheSourcesOrTheFieldsChange) {
    Simulation s = disk(0);
    s.kernel = fdtd::KernelRows{};
    dipole(s, Field::E, Axis::Z);
    EXPECT_EQ(s.polarization(), Polarization::OutOfPlane);
    Simulation all = s;
    set_reference(all, true);
    for (int k = 0; k < 10; ++k) {
        s.step();
        all.step();
    }
    // A source of the other set joins mid-run: both sets step from then on.
    dipole(s, Field::H, Axis::Z);
    // The reference gets the same source at the same step, or the runs would part. The set of Hz
    // was skipped in s for 10 steps, yet it must join with the same +0 values that the reference
    // reached by stepping it.
    dipole(all, Field::H, Axis::Z);
    EXPECT_EQ(s.polarization(), Polarization::Both);
    // A field written by hand between steps, once told.
    Simulation t = disk(0);
    dipole(t, Field::E, Axis::Z);
    // The step comes first so that t has already run with one set when Ey is written at index 400,
    // cell (0, 10). An earlier choice must not outlive the recheck.
    t.step();
    t.e[1][400] = 0.5;
    t.recheck();
    EXPECT_EQ(t.polarization(), Polarization::Both);
    for (int k = 0; k < 10; ++k) {
        s.step();
        all.step();
    }
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_TRUE(same_bits(s.e[c], all.e[c])) << c;
        EXPECT_TRUE(same_bits(s.h[c], all.h[c])) << c;
    }
}
