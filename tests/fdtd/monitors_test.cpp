// Probes, running transforms, flux planes, mode monitors and dipoles: the
// refusals, the recorded sums, the capture path, and physics checks.
#include <cmath>
#include <cstdlib>
#include <numbers>

#include <sys/resource.h>

#include "checked/memory.hpp"
#include "fdfd/three/lattice.hpp"
#include "fdfd/three/ports.hpp"
#include "halt/outcome.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
using fdfd::three::Axis;
using fdtd::Complex;
using fdtd::Field;
using fdtd::monitors::FluxPlane;

namespace {

std::vector<units::Frequency> freqs(std::initializer_list<double> fs) {
    std::vector<units::Frequency> out;
    for (double f : fs) out.push_back(*units::Frequency::natural(f));
    return out;
}

template <class R>
std::string message(const R& r) {
    if (r) return "(accepted)";
    const auto* v = r.error().template as<error::InvalidValue>();
    if (!v) return "(other error)";
    return std::string(v->what) + ": " + v->reason;
}

fdfd::three::ports::PortMode3d mode_on(Axis normal, std::size_t plane, std::size_t nu, std::size_t nv, double step,
                                       double k0) {
    fdfd::three::ports::PortMode3d m;
    m.normal = normal;
    m.plane = plane;
    m.nu = nu;
    m.nv = nv;
    m.step = step;
    m.k0 = k0;
    return m;
}

}  // namespace

TEST(Monitors, Refusals) {
    Simulation s = build(grid(6, 5, 4), ends(Absorbing{0, 0}, Absorbing{0, 0}, Absorbing{0, 0}));
    const double nyquist = 0.5 / s.dt;
    const auto ok = freqs({1.0});
    const auto beyond = freqs({1.0, nyquist});
    const std::string f2 = units::Frequency::natural(nyquist)->to_text();
    double k_limit = 2 / s.dt;
    while (k_limit * s.dt / 2 < 1) k_limit = std::nextafter(k_limit, 1e300);
    struct Case {
        std::string got, want;
    };
    const std::vector<Case> cases = {
        {message(s.add_probe(Field::E, Axis::X, {6, 0, 0})), "fdtd: (6, 0, 0) is outside the 6 x 5 x 4 grid"},
        {message(s.add_probe(Field::H, Axis::Z, {0, 0, 4})), "fdtd: (0, 0, 4) is outside the 6 x 5 x 4 grid"},
        {message(s.add_dft({9, 9, 9}, {1, 1, 1}, {})), "fdtd: a monitor needs at least one frequency"},
        {message(s.add_dft({0, 0, 0}, {1, 1, 1}, beyond)), "fdtd: " + f2 + " is beyond the time step's Nyquist frequency"},
        {message(s.add_dft({9, 9, 9}, {6, 1, 1}, ok)), "fdtd: (6, 1, 1) is outside the 6 x 5 x 4 grid"},
        {message(s.add_dft({2, 0, 0}, {1, 4, 3}, ok)),
         "fdtd: a transform's box must run from low to high indices, got [2, 0, 0] to [1, 4, 3]"},
        {message(s.add_flux(FluxPlane{{}, {}, 9, Axis::X}, {})), "fdtd: a monitor needs at least one frequency"},
        {message(s.add_flux(FluxPlane{{}, {}, 0, Axis::X}, beyond)),
         "fdtd: " + f2 + " is beyond the time step's Nyquist frequency"},
        {message(s.add_flux(FluxPlane{{}, {}, 5, Axis::X}, ok)),
         "fdtd: a flux plane after node 5 along X needs node 6 on the grid"},
        {message(s.add_flux(FluxPlane{std::pair{2ul, 2ul}, {}, 1, Axis::Z}, ok)),
         "fdtd: a flux plane's window along X must run from one half-plane to a later one on the grid, got 2 to 2 of 6"},
        {message(s.add_flux(FluxPlane{{}, std::pair{0ul, 5ul}, 1, Axis::Z}, ok)),
         "fdtd: a flux plane's window along Y must run from one half-plane to a later one on the grid, got 0 to 5 of 5"},
        {message(s.add_mode_monitor({})), "fdtd: a mode monitor needs at least one mode"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 5, 5, 4, 0.05, 1.0)})),
         "fdtd: a mode's plane and the next must be this grid's: solve it with FDFD on the same grid"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 1, 4, 5, 0.05, 1.0)})),
         "fdtd: a mode's plane and the next must be this grid's: solve it with FDFD on the same grid"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 1, 5, 4, 0.0500001, 1.0)})),
         "fdtd: a mode's plane and the next must be this grid's: solve it with FDFD on the same grid"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 1, 5, 4, 0.05, 0.0)})),
         "fdtd: the mode's k0 = 0 rad/µm is beyond the time step's Nyquist frequency"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 1, 5, 4, 0.05, 1.0), mode_on(Axis::Y, 1, 4, 6, 0.05, k_limit)})),
         "fdtd: the mode's k0 = " + text::num(k_limit) + " rad/µm is beyond the time step's Nyquist frequency"},
        {message(s.add_mode_monitor({mode_on(Axis::X, 1, 5, 4, 0.05, std::nan(""))})),
         "fdtd: the mode's k0 = NaN rad/µm is beyond the time step's Nyquist frequency"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
    // Nothing was added by any refusal.
    EXPECT_TRUE(s.probes.empty());
    EXPECT_TRUE(s.monitors.empty());
    // The edges that pass.
    EXPECT_EQ(*s.add_probe(Field::E, Axis::X, {5, 4, 3}), 0u);
    EXPECT_EQ(*s.add_flux(FluxPlane{std::pair{0ul, 5ul}, {}, 2, Axis::Z}, ok), 0u);
    EXPECT_EQ(*s.add_flux(FluxPlane{{}, {}, 4, Axis::X}, ok), 1u);
    auto mm = s.add_mode_monitor({mode_on(Axis::X, 4, 5, 4, 0.05, 1.0), mode_on(Axis::Z, 2, 6, 5, 0.05, 3.0)});
    ASSERT_TRUE(mm);
    const auto& group = s.monitors.modes[*mm];
    ASSERT_EQ(group.modes.size(), 2u);
    ASSERT_EQ(group.dfts.size(), 2u);  // two planes
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& dft = group.dfts[group.modes[i].dft];
        const double f = dft.frequencies[group.modes[i].k];
        EXPECT_NEAR(2 / s.dt * std::sin(std::numbers::pi * f * s.dt), i == 0 ? 1.0 : 3.0, 1e-12);
        EXPECT_EQ(dft.series.size(), 3u);
    }
    // A mode without field lists reads its whole plane.
    EXPECT_EQ(group.dfts[0].series[0].volume(), 2u * 5 * 4);
}

TEST(Monitors, OneStepSumsAndLookup) {
    Simulation s = build(grid(5, 4, 3), ends(Periodic{0}, Periodic{0}, Periodic{0}));
    const auto f = freqs({0.7, 2.3});
    const std::size_t d = *s.add_dft({1, 1, 0}, {3, 2, 2}, f);
    const auto& dft = s.monitors.dfts[d];
    ASSERT_EQ(dft.series.size(), 6u);
    EXPECT_EQ(dft.series[0].values.size(), 3u * 2 * 3 * 2);
    // A field that stays zero reads exactly zero.
    s.step();
    for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(*dft.value(Field::H, Axis::Y, {2, 2, 1}, k), Complex(0, 0));
    // One recorded step of set values: E at t = n·dt, H at n·dt − dt/2.
    Simulation t = build(grid(5, 4, 3), ends(Periodic{0}, Periodic{0}, Periodic{0}));
    const std::size_t d2 = *t.add_dft({1, 1, 0}, {3, 2, 2}, f);
    const std::size_t cell = 2 + 5 * (1 + 4 * 2);
    t.e[1][cell] = 0.75;
    t.h[2][cell] = -1.5;
    t.finish_step();
    const double dt = t.dt;
    for (std::size_t k = 0; k < 2; ++k) {
        const double w = 2 * std::numbers::pi * f[k].natural();
        const Complex pe(std::cos(w * dt) * dt, std::sin(w * dt) * dt);
        const Complex ph(std::cos(w * dt / 2) * dt, std::sin(w * dt / 2) * dt);
        EXPECT_EQ(*t.monitors.dfts[d2].value(Field::E, Axis::Y, {2, 1, 2}, k), 0.75 * pe);
        EXPECT_EQ(*t.monitors.dfts[d2].value(Field::H, Axis::Z, {2, 1, 2}, k), -1.5 * ph);
        EXPECT_EQ(*t.monitors.dfts[d2].value(Field::E, Axis::X, {2, 1, 2}, k), Complex(0, 0));
    }
    EXPECT_FALSE(t.monitors.dfts[d2].value(Field::E, Axis::Y, {0, 1, 2}, 0));
    EXPECT_FALSE(t.monitors.dfts[d2].value(Field::E, Axis::Y, {2, 3, 2}, 0));
    // With two series of one component, the first answers.
    fdtd::monitors::Dft two;
    two.frequencies = {1.0};
    two.series.push_back({{Complex(1, 0)}, 0, 1, 0, 1, 0, 1, Field::E, Axis::X, {}, {}});
    two.series.push_back({{Complex(2, 0)}, 0, 1, 0, 1, 0, 1, Field::E, Axis::X, {}, {}});
    EXPECT_EQ(*two.value(Field::E, Axis::X, {0, 0, 0}, 0), Complex(1, 0));
    EXPECT_FALSE(two.value(Field::H, Axis::X, {0, 0, 0}, 0));
}

TEST(Monitors, ProbesCountFromTheirAddition) {
    Simulation s = build(grid(6, 6, 1), ends(Periodic{0}, Periodic{0}, Periodic{0}));
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.1, 0.1, 0}, {1, 0}, fdtd::Waveform(fdtd::Gaussian{1.0, 0.3, 0.5})}));
    s.step();
    s.step();
    const std::size_t p = *s.add_probe(Field::E, Axis::Z, {2, 2, 0});
    for (int i = 0; i < 3; ++i) s.step();
    ASSERT_EQ(s.probes[p].values.size(), 3u);
    const auto c = s.probe_complex(p);
    ASSERT_EQ(c.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i], Complex(s.probes[p].values[i], 0));
    EXPECT_EQ(c.back().real(), s.e[2][2 + 6 * 2]);
}

// The capture path gives the plain path's sums bit for bit, with an empty
// series skipped on both; the sums do not depend on the thread count, also
// for a box wider than one chunk.
TEST(Monitors, CapturedEqualsPlainOnAnyThreads) {
    const std::size_t nx = 4100, ny = 2, nz = 2;
    Simulation s = build(grid(nx, ny, nz), ends(Periodic{0}, Periodic{0}, Periodic{0}));
    scramble(s, 5);
    ASSERT_TRUE(s.add_dft({0, 0, 0}, {nx - 1, 1, 1}, freqs({0.3, 1.1, 2.0})));
    ASSERT_TRUE(s.add_dft({7, 1, 0}, {9, 1, 1}, freqs({0.5})));
    ASSERT_TRUE(s.add_flux(FluxPlane{std::pair{3ul, 40ul}, {}, 0, Axis::Z}, freqs({0.8})));
    // A hand-made series with an inverted box counts zero values.
    s.monitors.dfts[1].series.push_back({{}, 5, 2, 0, 1, 0, 1, Field::E, Axis::Y, {}, {}});
    const auto record_plain = [&](fdtd::monitors::Monitors m) {
        for (int n = 1; n <= 2; ++n)
            m.record({nx, ny, nz}, s.e, s.h, nullptr, nullptr, n * s.dt, n * s.dt - s.dt / 2, s.dt);
        m.fold();
        return m;
    };
    fdtd::monitors::Monitors one, many;
    on_threads(1, [&] { one = record_plain(s.monitors); });
    on_threads(all_threads(), [&] { many = record_plain(s.monitors); });
    // The capture buffer: each tap's box, x fastest.
    std::vector<double> buffer;
    const auto taps = s.monitors.all();
    EXPECT_EQ(taps.size(), 6u + 7u + 4u);
    for (int n = 1; n <= 2; ++n)
        for (const auto& tap : taps) {
            const auto& f = tap.field == Field::E ? s.e : s.h;
            for (std::size_t z = tap.z0; z < tap.z1; ++z)
                for (std::size_t y = tap.y0; y < tap.y1; ++y)
                    for (std::size_t x = tap.x0; x < tap.x1; ++x) buffer.push_back(f[tap.component][x + nx * (y + ny * z)]);
        }
    fdtd::monitors::Monitors captured = s.monitors;
    std::span<const double> slice(buffer);
    for (int n = 1; n <= 2; ++n) captured.record_captured(slice, n * s.dt, n * s.dt - s.dt / 2, s.dt);
    captured.fold();
    EXPECT_TRUE(slice.empty());
    std::size_t compared = 0;
    one.each([&](const fdtd::monitors::Dft&) {});
    std::vector<const fdtd::monitors::Dft*> a, b, c;
    one.each([&](const fdtd::monitors::Dft& d) { a.push_back(&d); });
    many.each([&](const fdtd::monitors::Dft& d) { b.push_back(&d); });
    captured.each([&](const fdtd::monitors::Dft& d) { c.push_back(&d); });
    ASSERT_EQ(a.size(), 3u);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < a[i]->series.size(); ++j) {
            EXPECT_EQ(a[i]->series[j].values, b[i]->series[j].values);
            EXPECT_EQ(a[i]->series[j].values, c[i]->series[j].values);
            compared += a[i]->series[j].values.size();
        }
    EXPECT_GT(compared, 6u * 4100 * 4 * 3);
    EXPECT_NE(a[0]->series[0].values[4099], Complex(0, 0));
}

TEST(Monitors, FluxPlaneWeightsAndSign) {
    const Grid3d g = grid(6, 5, 4, 0.1, 0.2, 0.3);
    const std::array<std::size_t, 3> counts{6, 5, 4};
    // Normal Z: t1 = X, t2 = Y. E_x and H_y in phase give +½·E·H per node.
    const struct {
        fdtd::monitors::Window first;
        double weight_sum;   // Σ w over the plane for E along t1, H along t2
    } cases[] = {{{}, 6.0 * 5}, {std::pair{1ul, 2ul}, 1.0 * 5}, {std::pair{0ul, 5ul}, 5.0 * 5}};
    for (const auto& c : cases) {
        FluxPlane plane{c.first, {}, 1, Axis::Z};
        ASSERT_TRUE(plane.check(counts));
        fdtd::monitors::Dft dft{{1.0}, plane.series(counts, 1), 0, {}};
        ASSERT_EQ(dft.series.size(), 4u);
        EXPECT_EQ(dft.series[0].z1 - dft.series[0].z0, 2u);
        EXPECT_EQ(dft.series[2].z1 - dft.series[2].z0, 1u);
        for (auto& v : dft.series[0].values) v = Complex(2, 1);   // E_x
        for (auto& v : dft.series[3].values) v = Complex(3, -1);  // H_y
        const double want = 0.5 * (2 * 3 + 1 * -1) * c.weight_sum * 0.1 * 0.2;
        EXPECT_NEAR(plane.flux(g, dft, 0), want, 1e-14);
        for (auto& v : dft.series[3].values) v = -v;
        EXPECT_NEAR(plane.flux(g, dft, 0), -want, 1e-14);
        // E_y with H_x in phase counts negatively; with a window along X the
        // whole positions skip the low end.
        for (auto& v : dft.series[0].values) v = 0;
        for (auto& v : dft.series[1].values) v = Complex(1, 0);
        for (auto& v : dft.series[2].values) v = Complex(1, 0);
        const double whole = c.first ? static_cast<double>(c.first->second - c.first->first) : 6.0;
        EXPECT_NEAR(plane.flux(g, dft, 0), -0.5 * whole * 5 * 0.1 * 0.2, 1e-14);
    }
}

TEST(Dipoles, RefusalsAndSpreading) {
    Simulation s = build(grid(6, 5, 4, 0.1, 0.1, 0.1), ends(Absorbing{0, 0}, Periodic{0}, Absorbing{0, 0}));
    const fdtd::Waveform w(fdtd::Gaussian{1.0, 0.3, 0.5});
    using fdtd::sources::Dipole;
    const double nan = std::nan("");
    const double huge = 1e300;
    struct Case {
        Dipole d;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{Field::E, Axis::Z, {0.1, 0.1, 0.1}, {1, nan}, w},
         "fdtd: a dipole must be finite, got Dipole { field: E, component: Z, position: [0.1, 0.1, 0.1], amplitude: "
         "Complex { re: 1.0, im: NaN }, waveform: " + w.debug() + " }"},
        {{Field::H, Axis::X, {0.1, std::numeric_limits<double>::infinity(), 0.1}, {1, 0}, w},
         "fdtd: a dipole must be finite, got Dipole { field: H, component: X, position: [0.1, inf, 0.1], amplitude: "
         "Complex { re: 1.0, im: 0.0 }, waveform: " + w.debug() + " }"},
        {{Field::E, Axis::Z, {0.5001, 0.1, 0.1}, {1, 0}, w},
         "fdtd: the dipole at [0.5001, 0.1, 0.1] is outside its component's values along X"},
        {{Field::E, Axis::X, {0.5501, 0.1, 0.1}, {1, 0}, w},
         "fdtd: the dipole at [0.5501, 0.1, 0.1] is outside its component's values along X"},
        {{Field::E, Axis::Z, {-0.01, 0.1, 0.1}, {1, 0}, w},
         "fdtd: the dipole at [-0.01, 0.1, 0.1] is outside its component's values along X"},
        {{Field::E, Axis::X, {0.1, 0.1, 0.3001}, {1, 0}, w},
         "fdtd: the dipole at [0.1, 0.1, 0.3001] is outside its component's values along Z"},
        // A periodic coordinate too large to split into node and fraction.
        {{Field::E, Axis::Z, {0.1, huge, 0.1}, {1, 0}, w},
         "fdtd: the dipole at [0.1, " + text::num(huge) + ", 0.1] is outside its component's values along Y"},
    };
    for (const Case& c : cases) EXPECT_EQ(message(s.add_dipole(c.d)), c.want);
    EXPECT_TRUE(s.applied.empty());
    // The last nodes along an absorbing axis are accepted: Ez at x = 0.5, Ex
    // half a step further.
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.5, 0.1, 0.25}, {2, 0}, w}));
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::X, {0.55, 0.1, 0.3}, {1, 0}, w}));
    ASSERT_EQ(s.applied.size(), 2u);
    ASSERT_EQ(s.applied[0].terms.size(), 1u);
    EXPECT_EQ(s.applied[0].terms[0].cell, 5u + 6 * (1 + 5 * 2));
    EXPECT_NEAR(s.applied[0].terms[0].amplitude.real(), 2 / 1e-3, 1e-6);
    // Between nodes: eight trilinear terms. An Hz dipole sits half a step
    // off along x and y (not z); on the periodic y axis f = −0.25 reaches the
    // last node (weight 0.25) and node 0 (weight 0.75).
    ASSERT_TRUE(s.add_dipole({Field::H, Axis::Z, {0.2, 0.025, 0.12}, {1, 0}, w}));
    const auto& t = s.applied[2].terms;
    ASSERT_EQ(t.size(), 8u);
    double total = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        total += t[i].amplitude.real();
        EXPECT_EQ(t[i].component, 2u);
        if (i > 0) { EXPECT_LT(t[i - 1].cell, t[i].cell); }
    }
    EXPECT_NEAR(total, 1000, 1e-9);
    const auto at = [&](std::size_t x, std::size_t y, std::size_t z) {
        for (const auto& term : t)
            if (term.cell == x + 6 * (y + 5 * z)) return term.amplitude.real();
        return -1.0;
    };
    EXPECT_NEAR(at(1, 4, 1), 0.5 * 0.25 * 0.8 * 1000, 1e-9);
    EXPECT_NEAR(at(2, 0, 2), 0.5 * 0.75 * 0.2 * 1000, 1e-9);
}

TEST(Dipoles, TwoDimensionsAndTheTwin) {
    // z of one periodic cell: ignored, V = dx·dy, four terms.
    Simulation s = build(grid(6, 6, 1, 0.1, 0.1, 0.1), ends(Periodic{0}, Periodic{2.0}, Periodic{0}));
    ASSERT_TRUE(s.bloch);
    const fdtd::Waveform w(fdtd::Gaussian{1.0, 0.3, 0.5});
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.15, -0.025, 77.0}, {1, 0}, w}));
    ASSERT_EQ(s.applied.size(), 1u);
    ASSERT_EQ(s.bloch->twin.applied.size(), 1u);
    const auto& t = s.applied[0].terms;
    const auto& u = s.bloch->twin.applied[0].terms;
    ASSERT_EQ(t.size(), 4u);
    ASSERT_EQ(u.size(), 4u);
    double total = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(u[i].cell, t[i].cell);
        EXPECT_EQ(u[i].amplitude, Complex(t[i].amplitude.imag(), -t[i].amplitude.real()));
    }
    // The image across the low y end carries the Bloch phase of one period.
    const Complex phase = s.bloch->image(Axis::Y, -1);
    for (const auto& term : t) {
        const std::size_t y = term.cell / 6;
        const double wx = 0.5;
        const Complex want = y == 5 ? wx * 0.25 * phase * 100.0 : Complex(wx * 0.75 * 100.0, 0);
        EXPECT_NEAR(std::abs(term.amplitude - want), 0, 1e-9) << term.cell;
        total += std::abs(term.amplitude);
    }
    EXPECT_NEAR(total, 100, 1e-9);
}

// A probe on a Bloch-periodic axis reads the complex field: its real part is
// the field of a real supercell of two periods driven by the pair of images
// (+a, −a at the next period for a phase of −1 per period), its imaginary
// part the supercell driven by −i·a and +i·a.
TEST(Monitors, ProbeOnABlochAxisGivesTheComplexField) {
    const std::size_t n = 8;
    const double d = 0.1;
    const double k = std::numbers::pi / (n * d);
    const fdtd::Waveform w(fdtd::Gaussian{1.2, 0.4, 1.0});
    Simulation bloch = build(grid(n, 1, 1, d, d, d), ends(Periodic{k}, Periodic{0}, Periodic{0}), 0.5);
    ASSERT_TRUE(bloch.add_dipole({Field::E, Axis::Z, {0.2, 0, 0}, {1, 0}, w}));
    const std::size_t p = *bloch.add_probe(Field::E, Axis::Z, {5, 0, 0});
    const auto super = [&](Complex a) {
        Simulation s = build(grid(2 * n, 1, 1, d, d, d), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.5);
        s.dt = bloch.dt;
        for (auto& c : s.e_coefficients)
            for (double& v : c) v = bloch.e_coefficients[0][0];
        s.build_stencils();
        EXPECT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.2, 0, 0}, a, w}));
        EXPECT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.2 + n * d, 0, 0}, -a, w}));
        const std::size_t q = *s.add_probe(Field::E, Axis::Z, {5, 0, 0});
        for (int i = 0; i < 60; ++i) s.step();
        return s.probes[q].values;
    };
    for (int i = 0; i < 60; ++i) bloch.step();
    const auto re = super({1, 0});
    const auto im = super({0, -1});
    const auto c = bloch.probe_complex(p);
    ASSERT_EQ(c.size(), 60u);
    double peak = 0;
    for (std::size_t i = 0; i < 60; ++i) {
        EXPECT_NEAR(c[i].real(), re[i], 1e-9 * (1 + std::abs(re[i])));
        EXPECT_NEAR(c[i].imag(), im[i], 1e-9 * (1 + std::abs(im[i])));
        peak = std::max(peak, std::abs(c[i].imag()));
    }
    EXPECT_GT(peak, 1e-3);
}

// A transform is counted before it is allocated, with what the simulation
// holds: the count grows by exactly the transform's bytes once it records,
// and one larger than any machine (or than can be counted) is refused with
// both amounts.
TEST(Monitors, TransformsCountedBeforeAllocating) {
    Simulation s = build(grid(10, 8, 1), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    const std::uint64_t grid_bytes = s.bytes();
    EXPECT_GE(grid_bytes, 12u * 80 * sizeof(double));
    const auto f = freqs({0.5, 0.7, 0.9});
    ASSERT_TRUE(s.add_dft({1, 1, 0}, {4, 5, 0}, f, {{Field::E, Axis::X}, {Field::E, Axis::Y}}));
    ASSERT_EQ(s.monitors.dfts[0].series.size(), 2u);
    EXPECT_EQ(s.monitors.dfts[0].series[1].component, Axis::Y);
    s.step();
    const std::uint64_t phasors = fdtd::monitors::held_steps(3) * 2 * 3 * sizeof(Complex);
    EXPECT_EQ(s.bytes() - grid_bytes, *fdtd::monitors::transform_bytes(2, 4 * 5, 3, false) + phasors);
    // 20 cells' samples sit 24 apart (three 64-byte lines), 8 steps of them.
    EXPECT_EQ(*fdtd::monitors::transform_bytes(2, 4 * 5, 3, true), 2u * (20 * 3 * 16 + 8 * 24 * 16));
    EXPECT_FALSE(fdtd::monitors::transform_bytes(6, std::size_t{1} << 40, std::size_t{1} << 40, false));
    const auto refused = [&](std::size_t volume, std::size_t frequencies) {
        const auto r = s.check_room("a transform", 6, volume, frequencies);
        return r ? std::string("accepted") : r.error().to_text();
    };
    EXPECT_EQ(refused(80, 3), "accepted");
    const std::string huge = refused(10000, 1000000000000);
    EXPECT_TRUE(huge.starts_with("invalid fdtd: a transform of 10000 cells at 1000000000000 frequencies needs 960.0 PB, "
                                 "with the "))
        << huge;
    EXPECT_NE(huge.find(" the simulation holds: more than the machine's "), std::string::npos) << huge;
    const std::string uncountable = refused(std::size_t{1} << 40, std::size_t{1} << 40);
    EXPECT_NE(uncountable.find("needs more than can be counted"), std::string::npos) << uncountable;
    // Counted beforehand by its caller: the room is not asked again, and only
    // a transform that can't be counted is refused.
    s.room_counted = true;
    EXPECT_EQ(refused(10000, 1000000000000), "accepted");
    EXPECT_EQ(refused(std::size_t{1} << 40, std::size_t{1} << 40), uncountable);
}

// Under an address-space limit the room is what the limit leaves beside
// what the process maps, the simulation included: a transform is counted
// alone against it, so that a room holding the transform but not the
// transform and the simulation again takes it. (In a child process, whose
// limit goes with it; nothing is allocated under the limit.)
TEST(MonitorsDeathTest, UnderAnAddressSpaceLimitTheSimulationIsNotCountedTwice) {
    Simulation s = build(grid(500, 500, 1), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    const std::uint64_t held = s.bytes();
    const auto f = freqs({0.5});
    const std::uint64_t needed = *fdtd::monitors::transform_bytes(2, 500 * 500, 1, false);
    ASSERT_GT(held, 4u << 20);
    ASSERT_LT(needed, checked::physical_memory() / 4);
    const auto child = [&] {
        const auto mapped = checked::mapped_bytes();
        if (!mapped) std::_Exit(2);
        const rlimit cap{static_cast<rlim_t>(*mapped + needed + held / 2), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
        const bool taken = s.check_room("a transform", 2, 500 * 500, f.size()).has_value();
        std::_Exit(taken ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A transform of some components on a part of a plane gives, bit for bit,
// the values of the full six-component transform of the whole plane there.
TEST(Monitors, ChosenComponentsOnAPartAreThoseOfTheWhole) {
    Simulation s = build(grid(12, 10, 1), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::X, {0.31, 0.27, 0}, {1, 0},
                              fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5})}));
    const auto f = freqs({1.5, 2.5});
    const std::size_t whole = *s.add_dft({0, 0, 0}, {11, 9, 0}, f);
    const std::size_t part = *s.add_dft({2, 3, 0}, {9, 6, 0}, f, {{Field::E, Axis::Y}, {Field::E, Axis::X}});
    for (int n = 0; n < 21; ++n) s.step();
    const auto& a = s.monitors.dfts[whole];
    const auto& b = s.monitors.dfts[part];
    EXPECT_FALSE(b.value(Field::H, Axis::Z, {4, 4, 0}, 0));
    EXPECT_FALSE(b.value(Field::E, Axis::Y, {1, 4, 0}, 0));
    double largest = 0;
    for (std::size_t y = 3; y <= 6; ++y)
        for (std::size_t x = 2; x <= 9; ++x)
            for (std::size_t k = 0; k < 2; ++k)
                for (const Axis c : {Axis::X, Axis::Y}) {
                    const Complex v = *b.value(Field::E, c, {x, y, 0}, k);
                    EXPECT_EQ(v, *a.value(Field::E, c, {x, y, 0}, k));
                    largest = std::max(largest, std::abs(v));
                }
    EXPECT_GT(largest, 0.0);
}

// The sums with steps held give, read before and after they are folded in,
// the bits of adding each step's terms at once (written out here from the
// fields after every step), for E and H, with and without a Bloch twin, for
// a transform holding 8 steps and one holding 32 (many frequencies).
TEST(Monitors, HeldStepsGiveTheSumsOfEachStep) {
    const fdtd::Waveform w(fdtd::Gaussian{1.2, 0.4, 1.0});
    // 5, 63, 64 and 65 frequencies on 5 x 3 x 2 cells: whole register
    // blocks and the ones left over, across both; the steps fold once or
    // more and leave some held (8 steps held at most, and 32 from 64
    // frequencies on).
    struct Case {
        std::size_t nf;
        int steps;
        std::size_t held;
    };
    for (const auto& [nf, steps, held] : {Case{5, 13, 5}, Case{63, 45, 5}, Case{64, 45, 13}, Case{65, 45, 13}}) {
        for (const double k : {0.0, 2.0}) {
            Simulation s = build(grid(6, 5, 4, 0.1, 0.1, 0.1), ends(Periodic{k}, Absorbing{1, 1}, Periodic{0}), 0.6);
            ASSERT_TRUE(s.add_dipole({Field::E, Axis::Z, {0.21, 0.23, 0.17}, {1, 0.3}, w}));
            std::vector<units::Frequency> f;
            for (std::size_t j = 0; j < nf; ++j) f.push_back(*units::Frequency::natural(0.9 + 0.03 * static_cast<double>(j)));
            const std::size_t d = *s.add_dft({0, 1, 1}, {4, 3, 2}, f);
            const std::array<std::size_t, 3> cells[] = {{0, 1, 1}, {3, 2, 2}, {4, 3, 2}};
            std::vector<Complex> want(2 * 3 * 3 * nf, Complex(0, 0));
            for (int n = 1; n <= steps; ++n) {
                s.step();
                const Simulation* twin = s.bloch ? &s.bloch->twin : nullptr;
                for (std::size_t q = 0; q < 2; ++q)
                    for (std::size_t c = 0; c < 3; ++c)
                        for (std::size_t i = 0; i < 3; ++i)
                            for (std::size_t j = 0; j < nf; ++j) {
                                const double t = n * s.dt - (q == 1 ? s.dt / 2 : 0.0);
                                const double phase = 2 * std::numbers::pi * f[j].natural() * t;
                                const Complex p(std::cos(phase) * s.dt, std::sin(phase) * s.dt);
                                const std::size_t m = s.grid.cell_index(cells[i]);
                                const double a = (q == 0 ? s.e : s.h)[c][m];
                                const double b = twin ? (q == 0 ? twin->e : twin->h)[c][m] : 0.0;
                                Complex& out = want[((q * 3 + c) * 3 + i) * nf + j];
                                out += twin ? Complex(a * p.real() - b * p.imag(), a * p.imag() + b * p.real())
                                            : Complex(a * p.real(), a * p.imag());
                            }
            }
            for (const bool folded : {false, true}) {
                if (folded) s.monitors.fold();
                const auto& dft = s.monitors.dfts[d];
                EXPECT_EQ(dft.held, folded ? 0u : held);
                double largest = 0;
                for (std::size_t q = 0; q < 2; ++q)
                    for (std::size_t c = 0; c < 3; ++c)
                        for (std::size_t i = 0; i < 3; ++i)
                            for (std::size_t j = 0; j < nf; ++j) {
                                const Complex v = *dft.value(q == 0 ? Field::E : Field::H, fdfd::three::axis_of(c), cells[i], j);
                                const Complex expect = want[((q * 3 + c) * 3 + i) * nf + j];
                                EXPECT_EQ(v, expect) << k << " " << q << c << i << j;
                                largest = std::max(largest, std::abs(expect.imag()));
                            }
                EXPECT_GT(largest, 0.0);
            }
        }
    }
}

// The fold of the held steps asked by work gives the plain fold's sums bit
// for bit, with a twin and without: asked between parts of a pool chunk or
// more (several times per series at one term a part), never at one part of
// every term; stopped at any of its questions, it answers false there and
// asks no more.
TEST(Monitors, FoldAskedByWorkGivesThePlainSums) {
    for (const double k : {0.0, 2.0}) {
        Simulation s = build(grid(60, 50, 1), ends(Periodic{k}, Absorbing{4, 4}, Periodic{0}), 0.6);
        scramble(s, 5);
        const std::size_t d = *s.add_dft({0, 0, 0}, {59, 49, 0}, freqs({0.9, 0.95, 1.0, 1.05, 1.1}));
        for (int n = 0; n < 5; ++n) s.step();
        ASSERT_EQ(s.monitors.dfts[d].held, 5u);
        Simulation plain = s;
        plain.monitors.fold();
        const auto sums = [&](const Simulation& t) {
            std::vector<Complex> out;
            for (const auto& series : t.monitors.dfts[d].series) out.insert(out.end(), series.values.begin(), series.values.end());
            return out;
        };
        for (const std::uint64_t terms : {std::uint64_t{1}, std::uint64_t{1} << 40}) {
            Simulation c = s;
            std::size_t asked = 0;
            EXPECT_TRUE(c.monitors.fold_until([&] { return ++asked, false; }, terms).done());
            EXPECT_EQ(c.monitors.dfts[d].held, 0u);
            EXPECT_TRUE(sums(c) == sums(plain)) << k << " " << terms;
            if (terms > 1) {
                EXPECT_EQ(asked, 0u) << k;
                continue;
            }
            EXPECT_GT(asked, 2 * s.monitors.dfts[d].series.size()) << k;
            for (const std::size_t stop : {std::size_t{1}, asked / 2, asked}) {
                Simulation cut = s;
                std::size_t n = 0;
                EXPECT_TRUE(cut.monitors.fold_until([&] { return ++n == stop; }, terms).stopped()) << k << " " << stop;
                EXPECT_EQ(n, stop) << k;
            }
        }
    }
}

// Batches of the time-blocked kernel record the same transforms and probes
// as the row kernel, from the kernel's captures or straight into the sums,
// in 3-D and on one plane (whose rows the kernel steps in waves), with seams
// in the next tiles or in a phase of their own, and one tile over the whole
// grid.
TEST(Monitors, TiledBatchesRecordAsThePlainPath) {
    const fdtd::Blocking blockings[] = {{4, 2, true}, {3, 5, false}, {20, 4, true}};
    for (const std::size_t nz : {5ul, 1ul}) {
        for (const fdtd::Blocking& blocking : blockings) {
            const std::size_t top = nz - 1;
            const fdtd::Ends z_ends = nz == 1 ? fdtd::Ends(Periodic{0}) : fdtd::Ends(Absorbing{1, 1});
            Simulation rows = build(grid(7, 20, nz), ends(Absorbing{2, 2}, Absorbing{3, 3}, z_ends));
            const double z = nz == 1 ? 0.0 : 0.11;
            ASSERT_TRUE(rows.add_dipole({Field::E, Axis::Y, {0.13, 0.47, z}, {1, 0.5}, fdtd::Waveform(fdtd::Gaussian{2.0, 0.1, 0.3})}));
            ASSERT_TRUE(rows.add_probe(Field::H, Axis::X, {3, 9, std::min<std::size_t>(2, top)}));
            ASSERT_TRUE(rows.add_dft({1, 2, 0}, {5, 17, std::min<std::size_t>(4, top)}, freqs({1.5, 3.0})));
            // A window along z (3-D) or x (one plane).
            const fdtd::monitors::Window window = std::pair{1ul, 3ul};
            const FluxPlane plane = nz == 1 ? FluxPlane{{}, window, 12, Axis::Y} : FluxPlane{window, {}, 12, Axis::Y};
            ASSERT_TRUE(rows.add_flux(plane, freqs({2.0})));
            // Many frequencies: held steps rather than straight from the captures.
            ASSERT_TRUE(rows.add_dft({0, 5, std::min<std::size_t>(1, top)}, {6, 9, std::min<std::size_t>(3, top)},
                                     freqs({1.0, 2.5, 3.5}), {{Field::E, Axis::Y}, {Field::H, Axis::Z}}));
            // Enough frequencies to hold 32 steps.
            std::vector<units::Frequency> many;
            for (int j = 0; j < 65; ++j) many.push_back(*units::Frequency::natural(0.5 + 0.04 * j));
            ASSERT_TRUE(rows.add_dft({2, 3, std::min<std::size_t>(1, top)}, {4, 16, std::min<std::size_t>(3, top)}, many,
                                     {{Field::E, Axis::X}, {Field::H, Axis::Y}}));
            rows.kernel = fdtd::KernelRows{};
            Simulation tiled = rows;
            for (int round = 0; round < 2; ++round) {
                ASSERT_TRUE(tiled.step_tiled(blocking, 5).has_value());
                for (int i = 0; i < 5; ++i) rows.step();
            }
            // A step held by the plain path, then a batch longer than the steps a
            // transform holds.
            tiled.step();
            ASSERT_TRUE(tiled.step_tiled(blocking, 11).has_value());
            for (int i = 0; i < 12; ++i) rows.step();
            EXPECT_EQ(tiled.steps, rows.steps);
            EXPECT_EQ(tiled.probes[0].values, rows.probes[0].values);
            rows.monitors.fold();
            tiled.monitors.fold();
            std::vector<const fdtd::monitors::Dft*> a, b;
            rows.monitors.each([&](const fdtd::monitors::Dft& d) { a.push_back(&d); });
            tiled.monitors.each([&](const fdtd::monitors::Dft& d) { b.push_back(&d); });
            ASSERT_EQ(a.size(), 4u);
            for (std::size_t i = 0; i < a.size(); ++i) {
                double largest = 0;
                for (std::size_t j = 0; j < a[i]->series.size(); ++j)
                    for (std::size_t v = 0; v < a[i]->series[j].values.size(); ++v) {
                        EXPECT_EQ(a[i]->series[j].values[v], b[i]->series[j].values[v]) << "nz " << nz << " depth " << blocking.depth << " transform " << i;
                        largest = std::max(largest, std::abs(a[i]->series[j].values[v]));
                    }
                EXPECT_GT(largest, 0.0) << "nz " << nz << " transform " << i;
            }
            EXPECT_EQ(tiled.flux(0), rows.flux(0));
        }
    }
}

// On a one-cell z axis the E rows of the stepped set add a transform's terms
// as they write the new values, except where slabs and sources change them
// afterwards: whole-plane transforms of either set, with a source inside,
// CPML or a periodic x axis, and a second transform of two frequencies of
// the same component (added by the rows where it comes first), give the row
// kernel's sums bit for bit; so do the one-frequency transform's sums kept
// planar while they are added to (by the tiled rows from the start, and by
// the plain path from a later step), read through `value` as they are and
// in place once put back.
TEST(Monitors, TiledRowsAddingTheirTermsGiveThePlainSums) {
    struct Case {
        Axis source;
        fdtd::Ends x;
        bool two_first;
        std::size_t ny = 16;
        bool planar = false;
    };
    // 40 rows: enough for the Ex rows to read shared copies too, so that TE
    // rows run both halves in one pass (pairs of steps adding their terms
    // together included).
    const Case cases[] = {{Axis::Y, Absorbing{3, 3}, false}, {Axis::Z, Absorbing{3, 3}, false},
                          {Axis::X, Periodic{0}, false},     {Axis::Y, Absorbing{3, 3}, true},
                          {Axis::Z, Absorbing{3, 3}, true},  {Axis::Y, Absorbing{3, 3}, false, 40},
                          {Axis::X, Absorbing{3, 3}, false, 40}, {Axis::Z, Absorbing{3, 3}, false, 40},
                          {Axis::Y, Absorbing{3, 3}, false, 40, true}, {Axis::Z, Absorbing{3, 3}, false, 40, true},
                          {Axis::X, Periodic{0}, false, 16, true},     {Axis::Y, Absorbing{3, 3}, true, 40, true}};
    for (const Case& c : cases) {
        Simulation rows = build(grid(23, c.ny, 1), ends(c.x, Absorbing{3, 3}, Periodic{0}));
        ASSERT_TRUE(rows.add_dipole({Field::E, c.source, {0.52, 0.41, 0}, {1, 0.5},
                                     fdtd::Waveform(fdtd::Gaussian{2.0, 0.1, 0.3})}));
        std::vector<std::pair<Field, Axis>> set{{Field::E, Axis::Z}};
        if (c.source != Axis::Z) set = {{Field::E, Axis::X}, {Field::E, Axis::Y}};
        const auto add_two = [&] { ASSERT_TRUE(rows.add_dft({2, 4, 0}, {20, 12, 0}, freqs({1.5, 3.0}), {set.back()})); };
        if (c.two_first) add_two();
        ASSERT_TRUE(rows.add_dft({0, 0, 0}, {22, c.ny - 1, 0}, freqs({1.7}), set));
        if (!c.two_first) add_two();
        rows.kernel = fdtd::KernelRows{};
        Simulation tiled = rows;
        const std::size_t one = c.two_first ? 1 : 0;   // the transform of one frequency
        Simulation plain = tiled;   // the row kernel again, planar from its fifth step on
        if (c.planar) tiled.monitors.dfts[one].planar_from_zero();
        ASSERT_TRUE(tiled.step_tiled({4, 3, true}, 9).has_value());
        ASSERT_TRUE(tiled.step_tiled({5, 4, false}, 8).has_value());
        for (int i = 0; i < 17; ++i) {
            if (c.planar && i == 5) {   // sums and held steps moved
                ASSERT_TRUE(halt::unstopped(plain.monitors.dfts[one].set_planar_until(true, {})));
            }
            rows.step();
            plain.step();
        }
        rows.monitors.fold();
        tiled.monitors.fold();
        plain.monitors.fold();
        if (c.planar) {
            std::size_t read = 0;
            for (const Simulation* s : {&tiled, &plain})
                for (const auto& series : rows.monitors.dfts[one].series)
                    for (std::size_t y = 0; y < c.ny; ++y)
                        for (std::size_t x = 0; x < 23; ++x, ++read)
                            ASSERT_EQ(s->monitors.dfts[one].value(series.field, series.component, {x, y, 0}, 0),
                                      rows.monitors.dfts[one].value(series.field, series.component, {x, y, 0}, 0));
            EXPECT_EQ(read, 2 * set.size() * 23 * c.ny);
            EXPECT_NE(tiled.monitors.dfts[one].series[0].values, rows.monitors.dfts[one].series[0].values);
            // Moving them back asks a stop first: a stop then moves nothing.
            EXPECT_TRUE(tiled.monitors.unplanar_until([] { return true; }).stopped());
            EXPECT_TRUE(tiled.monitors.dfts[one].series[0].planar);
            std::size_t asked = 0;
            EXPECT_TRUE(tiled.monitors.unplanar_until([&] { return ++asked, false; }).done());
            EXPECT_GE(asked, 1u);
            ASSERT_TRUE(halt::unstopped(plain.monitors.unplanar_until({})));
        }
        for (std::size_t d = 0; d < 2; ++d)
            for (std::size_t j = 0; j < rows.monitors.dfts[d].series.size(); ++j)
                EXPECT_EQ(plain.monitors.dfts[d].series[j].values, rows.monitors.dfts[d].series[j].values);
        for (std::size_t d = 0; d < 2; ++d) {
            const auto& a = rows.monitors.dfts[d].series;
            const auto& b = tiled.monitors.dfts[d].series;
            ASSERT_EQ(a.size(), (d == 0) != c.two_first ? set.size() : 1u);
            for (std::size_t j = 0; j < a.size(); ++j) {
                EXPECT_EQ(a[j].values, b[j].values) << "source " << static_cast<int>(c.source) << " transform " << d;
                double largest = 0;
                for (const Complex& v : a[j].values) largest = std::max(largest, std::abs(v));
                EXPECT_GT(largest, 0.0);
            }
        }
    }
}

// A row's E update adds a transform's terms itself, but for the cells that
// sources inject into afterwards, up to four of them; a row with a fifth
// leaves its terms to the captures. Four and five sources on one row, on
// nodes (one cell each), give the row kernel's fields and sums bit for bit.
TEST(Monitors, RowsOfFourAndFiveInjectedCellsGiveThePlainSums) {
    for (const std::size_t injected : {4, 5}) {
        Simulation rows = build(grid(23, 16, 1, 0.125, 0.125, 0.125), ends(Absorbing{3, 3}, Absorbing{3, 3}, Periodic{0}));
        for (std::size_t i = 0; i < injected; ++i)
            ASSERT_TRUE(rows.add_dipole({Field::E, Axis::Z, {0.125 * static_cast<double>(6 + 2 * i), 1.0, 0},
                                         {1, 0.5 * static_cast<double>(i)}, fdtd::Waveform(fdtd::Gaussian{2.0, 0.1, 0.3})}));
        for (const auto& a : rows.applied) ASSERT_EQ(a.terms.size(), 1u);
        const std::size_t d = *rows.add_dft({0, 0, 0}, {22, 15, 0}, freqs({1.7, 2.3}), {{Field::E, Axis::Z}});
        rows.kernel = fdtd::KernelRows{};
        Simulation tiled = rows;
        ASSERT_TRUE(tiled.step_tiled({4, 3, true}, 9).has_value());
        for (int i = 0; i < 9; ++i) rows.step();
        rows.monitors.fold();
        tiled.monitors.fold();
        expect_same_fields(rows, tiled, std::to_string(injected) + " injected cells");
        const auto& a = rows.monitors.dfts[d].series;
        const auto& b = tiled.monitors.dfts[d].series;
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t j = 0; j < a.size(); ++j) EXPECT_TRUE(a[j].values == b[j].values) << injected << " " << j;
        EXPECT_NE(a[0].values[8 * 23 + 10], Complex(0, 0));
    }
}

// A transform whose frequencies another transform recorded in the same pass
// copies that step's phasors: its sums are the bits of computing them, when
// it was added later (another held slot) and whatever fields each records.
TEST(Monitors, SharedPhasorsGiveTheSumsOfOwnOnes) {
    using Components = std::vector<std::pair<Field, Axis>>;
    const Components e{{Field::E, Axis::X}, {Field::E, Axis::Z}};
    const Components eh{{Field::E, Axis::Y}, {Field::H, Axis::X}};
    const auto f = freqs({0.9, 1.7, 2.2});
    const auto g = freqs({0.9, 1.7, 2.3});
    for (const auto& [first, second] : {std::pair{e, eh}, std::pair{eh, e}, std::pair{eh, eh}}) {
        std::vector<std::vector<Complex>> sums;
        for (const auto* firsts : {&f, &g}) {
            Simulation s = build(grid(6, 5, 4), ends(Absorbing{1, 1}, Absorbing{1, 1}, Absorbing{1, 1}));
            scramble(s, 9);
            ASSERT_TRUE(s.add_dft({0, 0, 0}, {5, 4, 3}, *firsts, first));
            for (int n = 0; n < 3; ++n) s.step();
            const std::size_t d = *s.add_dft({1, 1, 1}, {4, 3, 2}, f, second);
            for (int n = 0; n < 10; ++n) s.step();
            s.monitors.fold();
            std::vector<Complex> all;
            for (const auto& series : s.monitors.dfts[d].series)
                all.insert(all.end(), series.values.begin(), series.values.end());
            sums.push_back(std::move(all));
        }
        EXPECT_EQ(sums[0], sums[1]);
        EXPECT_NE(sums[0][0], Complex(0, 0));
    }
}

// A mode group records one transform per plane, at its modes' frequencies
// (each once), over the cells its projections read: the amplitudes are the
// bits of projecting transforms of E over the whole plane and the next, for
// modes normal to x and to z, inside the plane and at its edge, at frequencies
// shared and not.
TEST(Monitors, ModeGroupReadsWhatItsProjectionsNeed) {
    const std::array<std::size_t, 3> counts{12, 11, 10};
    Simulation s = build(grid(counts[0], counts[1], counts[2]), ends(Absorbing{2, 2}, Absorbing{2, 2}, Absorbing{2, 2}));
    scramble(s, 3);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    // Random values on a window [a0, a1) × [b0, b1) of the plane, zero elsewhere.
    const auto mode = [&](Axis normal, std::size_t plane, std::array<std::size_t, 4> w, double k0) {
        fdfd::three::ports::PortMode3d m;
        const std::size_t a = fdfd::three::index(normal);
        m.normal = normal;
        m.plane = plane;
        m.nu = counts[(a + 1) % 3];
        m.nv = counts[(a + 2) % 3];
        m.step = 0.05;
        m.k0 = k0;
        m.beta = Complex(1.3 * k0, 0.01);
        const std::size_t cells = m.nu * m.nv;
        m.e_transverse.assign(2 * cells, Complex(0, 0));
        m.e_normal.assign(cells, Complex(0, 0));
        for (std::size_t b = w[2]; b < w[3]; ++b)
            for (std::size_t i = w[0]; i < w[1]; ++i) {
                const std::size_t at = i + m.nu * b;
                m.e_transverse[at] = Complex(u(rng), u(rng));
                m.e_transverse[cells + at] = Complex(u(rng), u(rng));
                m.e_normal[at] = Complex(u(rng), u(rng));
            }
        return m;
    };
    const std::vector<fdfd::three::ports::PortMode3d> modes = {
        mode(Axis::X, 5, {3, 8, 2, 6}, 10), mode(Axis::X, 5, {4, 9, 3, 7}, 14), mode(Axis::X, 5, {2, 5, 0, 4}, 10),
        mode(Axis::Z, 4, {1, 10, 5, 9}, 20)};
    const std::size_t handle = *s.add_mode_monitor(modes);
    const auto& group = s.monitors.modes[handle];
    ASSERT_EQ(group.dfts.size(), 2u);
    EXPECT_EQ(group.dfts[0].frequencies.size(), 2u);
    // Across x: along y the modes' cells 2 to 8 and one more each side, along
    // z the whole axis (the third mode reaches its end).
    EXPECT_EQ(group.dfts[0].series[0].volume(), 2u * 9 * 10);
    EXPECT_EQ(group.dfts[1].series[0].volume(), 2u * 11 * 6);
    std::vector<std::size_t> whole;
    for (const auto& m : group.modes) {
        const double f = group.dfts[m.dft].frequencies[m.k];
        const std::size_t a = fdfd::three::index(m.mode.normal);
        std::array<std::size_t, 3> lo{0, 0, 0}, hi{counts[0] - 1, counts[1] - 1, counts[2] - 1};
        lo[a] = m.mode.plane;
        hi[a] = m.mode.plane + 1;
        whole.push_back(*s.add_dft(lo, hi, {*units::Frequency::natural(f)},
                                   {{Field::E, Axis::X}, {Field::E, Axis::Y}, {Field::E, Axis::Z}}));
    }
    for (int n = 0; n < 13; ++n) s.step();
    const fdfd::three::Boundaries3d b{{fdfd::three::Pml{2, 2}, fdfd::three::Pml{2, 2}, fdfd::three::Pml{2, 2}}, 1e-8, 3, 0};
    const auto got = s.mode_amplitudes(handle, b);
    ASSERT_TRUE(got) << got.error().to_text();
    ASSERT_EQ(got->size(), modes.size());
    for (std::size_t i = 0; i < modes.size(); ++i) {
        const auto lattice = fdfd::three::Lattice::make(s.grid, b, modes[i].k0);
        const auto& dft = s.monitors.dfts[whole[i]];
        const fdfd::three::ports::Reader reader = [&](Axis c, const fdfd::three::Cell& cell) {
            return dft.value(Field::E, c, cell, 0);
        };
        const auto want = fdfd::three::ports::mode_amplitudes_of(lattice, modes[i], reader);
        ASSERT_TRUE(want) << want.error().to_text();
        EXPECT_EQ((*got)[i], *want) << i;
        EXPECT_GT(std::abs(want->first), 0.0);
    }
}

// In a 2-D TE run Ez stays zero: a mode group told so records Ex and Ey only
// and gives the bits of projecting transforms of all three components.
TEST(Monitors, ModeGroupOfATeRunRecordsItsComponents) {
    Simulation s = build(grid(16, 14, 1), ends(Absorbing{3, 3}, Absorbing{3, 3}, Periodic{0}));
    ASSERT_TRUE(s.add_dipole({Field::H, Axis::Z, {0.22, 0.31, 0}, {1, 0}, fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5})}));
    fdfd::three::ports::PortMode3d m;
    m.normal = Axis::X;
    m.plane = 9;
    m.nu = 14;
    m.nv = 1;
    m.step = 0.05;
    m.k0 = 12;
    m.beta = Complex(15, 0.02);
    m.e_transverse.assign(28, Complex(0, 0));
    m.e_normal.assign(14, Complex(0, 0));
    for (std::size_t a = 4; a < 10; ++a) {
        m.e_transverse[a] = Complex(1.0 + 0.1 * static_cast<double>(a), 0.3);      // Ey
        m.e_normal[a] = Complex(0.2, -0.05 * static_cast<double>(a));               // Ex
    }
    const std::size_t handle = *s.add_mode_monitor({m}, {Axis::X, Axis::Y});
    const auto& dft = s.monitors.modes[handle].dfts[0];
    ASSERT_EQ(dft.series.size(), 2u);
    EXPECT_EQ(dft.series[0].component, Axis::Y);
    EXPECT_EQ(dft.series[1].component, Axis::X);
    const std::size_t whole = *s.add_dft({9, 0, 0}, {10, 13, 0}, {*units::Frequency::natural(dft.frequencies[0])},
                                         {{Field::E, Axis::X}, {Field::E, Axis::Y}, {Field::E, Axis::Z}});
    for (int n = 0; n < 30; ++n) s.step();
    const fdfd::three::Boundaries3d b{{fdfd::three::Pml{3, 3}, fdfd::three::Pml{3, 3}, fdfd::three::Bloch{0}}, 1e-8, 3, 0};
    const auto got = s.mode_amplitudes(handle, b);
    ASSERT_TRUE(got) << got.error().to_text();
    const auto lattice = fdfd::three::Lattice::make(s.grid, b, m.k0);
    const fdfd::three::ports::Reader reader = [&](Axis c, const fdfd::three::Cell& cell) {
        return s.monitors.dfts[whole].value(Field::E, c, cell, 0);
    };
    const auto want = fdfd::three::ports::mode_amplitudes_of(lattice, m, reader);
    ASSERT_TRUE(want) << want.error().to_text();
    EXPECT_EQ(got->front(), *want);
    EXPECT_GT(std::abs(want->first), 0.0);
}
