// Mode sources: a port mode of a silicon strip launched in one direction,
// measured by projecting the DFT at the carrier onto the mode downstream and
// behind the source, its flux against the mode's power; the carrier's
// leapfrog wavenumber; every refusal.
#include <cmath>
#include <numbers>
#include <optional>
#include <set>

#include "dft.hpp"
#include "fdfd/three/lattice.hpp"
#include "fdfd/three/ports.hpp"
#include "helpers.hpp"
#include "text/text.hpp"

using namespace fdtd_test;
using fdfd::ports::Direction;
using fdfd::three::Axis;
using fdfd::three::ports::PortMode3d;
using Complex = std::complex<double>;

namespace {

constexpr double pi = std::numbers::pi;

// A 2-D strip: 0.5 µm of silicon in silica, along x, z one periodic cell.
struct Strip {
    static constexpr double d = 0.04;
    static constexpr std::size_t nx = 100, ny = 64;
    Simulation sim;
    fdfd::three::Lattice lattice;
    std::vector<Complex> eps;

    explicit Strip(double k) {
        const double yc = d * ny / 2;
        sim = build(grid(nx, ny, 1, d, d, d), ends(Absorbing{10, 10}, Absorbing{10, 10}, Periodic{0}), 0.99,
                    [yc](double, double y, double) { return std::abs(y - yc) < 0.25 ? 12.11 : 2.085; });
        lattice = fdfd::three::Lattice::make(sim.grid, fdtd::lattice_boundaries(sim.boundaries), k);
        // The FDTD grid's own permittivities, so that both see one lattice.
        const std::size_t n = sim.cells();
        eps.assign(3 * n, Complex(1, 0));
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t m = 0; m < n; ++m)
                if (sim.e_coefficients[c][m] != 0) eps[c * n + m] = sim.dt / sim.e_coefficients[c][m];
    }
    PortMode3d mode(std::size_t plane) const {
        auto modes = lattice.port_modes(eps, Axis::X, plane, {0, ny, 0, 1}, 1);
        EXPECT_TRUE(modes && !modes->empty());
        return modes->front();
    }
};

}  // namespace

TEST(ModeSource, CarrierWavenumberOfTheLeapfrog) {
    Simulation s = build(grid(20, 20, 1), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    s.dt = 0.5;
    auto beyond = s.carrier_wavenumber(fdtd::Waveform(fdtd::Gaussian{1.0, 1, 4}), "the mode", std::nullopt);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().to_text(), "invalid fdtd: 1 c/um is beyond the time step's Nyquist frequency");
    auto k = s.carrier_wavenumber(fdtd::Waveform(fdtd::Continuous{0.99, {1, 0}, 0}), "the mode", std::nullopt);
    ASSERT_TRUE(k);
    EXPECT_DOUBLE_EQ(*k, 4 * std::sin(0.99 * pi / 2));
    // Within 1e-9·k of a solved k0 passes, beyond it is refused.
    EXPECT_TRUE(s.carrier_wavenumber(fdtd::Waveform(fdtd::Gaussian{0.99, 1, 4}), "the mode", *k * (1 + 5e-10)));
    auto off = s.carrier_wavenumber(fdtd::Waveform(fdtd::Gaussian{0.99, 1, 4}), "the mode", 2 * pi * 0.99);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().to_text(),
              text::fmt("invalid fdtd: the mode was solved at k0 = {} rad/um, but the waveform's carrier runs at the "
                        "leapfrog's {}: solve it at Simulation::fdfd_wavelength(0.99 c/um)",
                        2 * pi * 0.99, *k));
}

TEST(ModeSource, LaunchesOneModeOneWay) {
    const double f = 1 / 1.55;
    const fdtd::Waveform w(fdtd::Gaussian{f, 2.0, 8.0});
    Simulation probe = build(grid(Strip::nx, Strip::ny, 1, Strip::d, Strip::d, Strip::d),
                             ends(Absorbing{10, 10}, Absorbing{10, 10}, Periodic{0}));
    const double k = *probe.carrier_wavenumber(w, "the mode", std::nullopt);
    struct Case {
        const char* name;
        Direction direction;
        std::size_t source, ahead, behind;
    };
    const Case cases[] = {{"forward", Direction::Forward, 25, 65, 16},
                          {"backward", Direction::Backward, 70, 30, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strip strip(k);
        Simulation& s = strip.sim;
        const PortMode3d mode = strip.mode(c.source);
        ASSERT_GT(mode.beta.real(), 2.4 * k);   // guided in silicon
        auto added = s.add_mode_source(mode, c.direction, w);
        ASSERT_TRUE(added) << added.error().to_text();
        EXPECT_EQ(s.applied.size(), 2u);
        RunningDft dft(s, f, w);
        const auto steps = static_cast<int>(45 / s.dt);
        for (int i = 0; i < steps; ++i) {
            s.step();
            dft.add(s);
        }
        auto reader = [&](Axis a, const fdfd::three::Cell& cell) {
            return dft.E(static_cast<unsigned>(fdfd::three::index(a)), s.grid.cell_index(cell));
        };
        const PortMode3d there = strip.mode(c.ahead);
        auto ahead = strip.lattice.mode_amplitudes(there, reader);
        ASSERT_TRUE(ahead) << ahead.error().to_text();
        auto behind = strip.lattice.mode_amplitudes(strip.mode(c.behind), reader);
        ASSERT_TRUE(behind);
        const bool fwd = c.direction == Direction::Forward;
        const Complex launched = fwd ? ahead->first : ahead->second;
        const Complex wrong = fwd ? ahead->second : ahead->first;
        EXPECT_NEAR(std::abs(launched), 1.0, 0.01);
        EXPECT_LT(std::abs(wrong), 1e-3);
        EXPECT_LT(std::abs(behind->first), 1e-3);
        EXPECT_LT(std::abs(behind->second), 1e-3);
        // The flux through the plane after `ahead` from the DFT'd E (mean of
        // the two planes) and H (the half-plane between) against the mode's
        // power carried by the launched amplitude.
        double flux = 0;
        const std::size_t i = c.ahead;
        for (std::size_t j = 0; j < Strip::ny; ++j) {
            const std::size_t m = i + Strip::nx * j;
            const Complex ey = (dft.E(1, m) + dft.E(1, m + 1)) / 2.0, ez = (dft.E(2, m) + dft.E(2, m + 1)) / 2.0;
            flux += 0.5 * (ey * std::conj(dft.H(2, m)) - ez * std::conj(dft.H(1, m))).real() * Strip::d * Strip::d;
        }
        EXPECT_NEAR(flux, (fwd ? 1 : -1) * std::norm(launched) * there.power, 0.01 * there.power);
    }
}

TEST(ModeSource, RefusesBadModes) {
    const auto g = grid(100, 40, 1);
    Simulation s = build(g, ends(Absorbing{10, 10}, Absorbing{5, 5}, Periodic{0}));
    const fdtd::Waveform good(fdtd::Gaussian{1.0, 1, 4});
    const double k = *s.carrier_wavenumber(good, "the mode", std::nullopt);
    PortMode3d ok;
    ok.normal = Axis::X;
    ok.plane = 20;
    ok.nu = 40;
    ok.nv = 1;
    ok.step = 0.05;
    ok.k0 = k;
    ok.beta = Complex(k, 0);
    ok.e_transverse.assign(80, Complex(0, 0));
    ok.e_normal.assign(40, Complex(0, 0));
    ok.e_transverse[20] = 1;
    auto with = [](PortMode3d m, auto edit) {
        edit(m);
        return m;
    };
    Simulation periodic_normal = build(grid(10, 10, 30), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    PortMode3d along_z = ok;
    along_z.normal = Axis::Z;
    along_z.nu = 10;
    along_z.nv = 10;
    along_z.plane = 5;
    along_z.e_transverse.assign(200, Complex(0, 0));
    along_z.e_normal.assign(100, Complex(0, 0));
    struct Case {
        const char* name;
        PortMode3d mode;
        fdtd::Waveform waveform;
        const Simulation* sim;
        std::string message;
    };
    const Case cases[] = {
        {"other grid", with(ok, [](PortMode3d& m) { m.nu = 39; }), good, &s,
         "the mode's plane must be this grid's: solve it with FDFD on the same grid"},
        {"other step", with(ok, [](PortMode3d& m) { m.step = std::nan(""); }), good, &s,
         "the mode's plane must be this grid's: solve it with FDFD on the same grid"},
        {"periodic normal", along_z, good, &periodic_normal,
         "a mode source normal to Z needs ends along it, not periodic ones"},
        {"plane on the CPML", with(ok, [](PortMode3d& m) { m.plane = 10; }), good, &s,
         "the mode's plane 10 and the next must be clear of the CPMLs (10 and 10 cells) and the ends of 100 cells "
         "along X"},
        {"plane near the end", with(ok, [](PortMode3d& m) { m.plane = 89; }), good, &s,
         "the mode's plane 89 and the next must be clear of the CPMLs (10 and 10 cells) and the ends of 100 cells "
         "along X"},
        {"no carrier", ok, fdtd::Waveform(fdtd::DifferentiatedGaussian{1, 4}), &s,
         "the mode needs a waveform with a carrier (a Gaussian or a continuous wave)"},
        {"NaN carrier", ok, fdtd::Waveform(fdtd::Continuous{std::nan(""), {1, 0}, 0}), &s,
         "the mode needs a carrier frequency that is positive and finite, got NaN"},
        {"zero carrier", ok, fdtd::Waveform(fdtd::Gaussian{0.0, 1, 4}), &s,
         "the mode needs a carrier frequency that is positive and finite, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation copy = *c.sim;
        auto r = copy.add_mode_source(c.mode, Direction::Forward, c.waveform);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_text(), "invalid fdtd: " + c.message);
        EXPECT_TRUE(copy.applied.empty());
    }
    // The edges: plane L + 1 and p + H + 2 = n are accepted.
    for (std::size_t p : {11u, 88u}) {
        Simulation copy = s;
        EXPECT_TRUE(copy.add_mode_source(with(ok, [p](PortMode3d& m) { m.plane = p; }), Direction::Forward, good)) << p;
        // E links at node p (E_y, E_z across x), H links at p − ½.
        for (const auto& a : copy.applied)
            for (const auto& t : a.terms) EXPECT_EQ(t.cell % 100, a.field == fdtd::Field::E ? p : p - 1);
    }
    Simulation bloch = build(g, ends(Absorbing{10, 10}, Periodic{1.0}, Periodic{0}));
    auto r = bloch.add_mode_source(ok, Direction::Forward, good);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "invalid fdtd: a mode source needs real fields: with a Bloch phase, launch a Current with it instead");
}

TEST(Surface, LinksUniformAndCancellingTerms) {
    Simulation s = build(grid(12, 10, 1), ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0}));
    const auto side = fdtd::sources::Side::half_space(0, 5, true);
    EXPECT_TRUE(s.links({{{3, 3}, {0, 10}, {0, 1}}}, side).empty());
    EXPECT_TRUE(s.uniform({}, 7.0));
    const auto links = s.links({{{4, 8}, {0, 10}, {0, 1}}}, side);
    ASSERT_FALSE(links.empty());
    for (const auto& l : links) {
        // E targets at node 5 read H at 4½; H targets at 4½ read E at node 5.
        EXPECT_EQ(l.cell % 12, l.target_field == fdtd::Field::E ? 5u : 4u);
        EXPECT_EQ(l.at[0], l.target_field == fdtd::Field::E ? 4u : 5u);
        EXPECT_NE(l.source_field, l.target_field);
    }
    EXPECT_TRUE(s.uniform(links, 1.0));
    EXPECT_FALSE(s.uniform(links, 1.0 + 1e-9));
    // Two links of one target whose terms cancel exactly leave no entry, so
    // a surface with only H terms gives one current.
    fdtd::sources::Link a{1, 5, 2.0, {4, 0, 0}, Axis::Z, fdtd::Field::E, fdtd::Field::H};
    fdtd::sources::Link b = a;
    b.coefficient = -2.0;
    fdtd::sources::Link c{1, 4, 0.5, {5, 0, 0}, Axis::Z, fdtd::Field::H, fdtd::Field::E};
    const auto one = [](Axis, const fdfd::three::Cell&) { return Complex(1, 2); };
    const auto currents = s.phasor_surface({a, b, c}, one, one, fdtd::Waveform(fdtd::Gaussian{1, 1, 1}));
    ASSERT_EQ(currents.size(), 1u);
    EXPECT_EQ(currents[0].field, fdtd::Field::H);
    ASSERT_EQ(currents[0].terms.size(), 1u);
    EXPECT_EQ(currents[0].terms[0].amplitude, Complex(0.5, 1));
}

// What the dry run reads of a surface without building the simulation: the
// same E values the built simulation's `uniform` reads (walls and periodic
// ends included), each with the bits the construction gives it, and the same
// verdict, for a plane wave's box and for each direction of a beam; a stop
// gives nothing.
TEST(Surface, LinkMediaAreWhatTheBuiltSimulationReads) {
    const Grid3d g = grid(14, 12, 9);
    const Boundaries b = ends(Absorbing{2, 2}, Absorbing{0, 0}, Periodic{0});
    // A sliver on x = 0.25 (node 5), off every cell centre, in y < 0.3.
    const fdtd::Permittivity eps = [](double x, double y, double) {
        return std::abs(x - 0.25) < 0.004 && y < 0.3 ? 4.0 : 2.0;
    };
    fdtd::Sampling sampling;
    sampling.uniform = [](const std::array<double, 3>& lo, const std::array<double, 3>& hi) -> std::optional<double> {
        if (hi[0] < 0.2 || lo[0] > 0.3 || lo[1] > 0.35) return 2.0;
        return std::nullopt;
    };
    auto built = Simulation::new_parallel_until(g, eps, b, 0.9, sampling);
    ASSERT_TRUE(built.done());
    const Simulation& s = *built;
    fdtd::sources::PlaneWave wave;
    wave.lo = {5, 1, 0};
    wave.hi = {9, 8, 9};
    fdtd::sources::GaussianBeam forward, backward;
    forward.plane = backward.plane = 5;
    backward.direction = Direction::Backward;
    const std::vector<fdtd::sources::Surface> surfaces = {Simulation::plane_wave_surface(g, b, wave),
                                                          Simulation::beam_surface(g, b, forward),
                                                          Simulation::beam_surface(g, b, backward)};
    for (std::size_t k = 0; k < surfaces.size(); ++k) {
        SCOPED_TRACE(k);
        const auto links = s.links(surfaces[k].box, surfaces[k].side);
        std::set<std::pair<std::size_t, std::size_t>> read;
        for (const auto& l : links)
            read.emplace(l.target_field == fdtd::Field::E ? std::pair{std::size_t{l.component}, l.cell}
                                                          : std::pair{fdfd::three::index(l.source_component),
                                                                      l.at[0] + 14 * (l.at[1] + 12 * l.at[2])});
        std::set<std::pair<std::size_t, std::size_t>> dry;
        bool plain = true;
        const auto media = Simulation::link_media(g, eps, sampling, b, surfaces[k]);
        ASSERT_TRUE(media);
        for (const auto& n : *media) {
            const std::size_t m = n.cell[0] + 14 * (n.cell[1] + 12 * n.cell[2]);
            dry.emplace(n.component, m);
            EXPECT_EQ(s.e_coefficients[n.component][m], s.dt / n.permittivity);
            plain = plain && Simulation::plain(s.dt / n.permittivity, 2.0, s.dt);
        }
        EXPECT_EQ(dry, read);
        EXPECT_FALSE(read.empty());
        EXPECT_EQ(plain, s.uniform(links, 2.0));
    }
    // The sliver lies on the plane wave's low face and the beams' plane.
    EXPECT_FALSE(s.uniform(s.links(surfaces[0].box, surfaces[0].side), 2.0));
    // A stop at any question, while the links are found or the nodes
    // sampled, gives nothing, and is the last question.
    std::size_t polls = 0;
    sampling.until = [&] {
        ++polls;
        return false;
    };
    ASSERT_TRUE(Simulation::link_media(g, eps, sampling, b, surfaces[0]));
    const std::size_t all = polls;
    ASSERT_GE(all, 2u);
    for (const std::size_t at : {std::size_t{1}, all}) {
        polls = 0;
        sampling.until = [&] { return ++polls >= at; };
        EXPECT_TRUE(Simulation::link_media(g, eps, sampling, b, surfaces[0]).stopped()) << at;
        EXPECT_EQ(polls, at);
    }
}
