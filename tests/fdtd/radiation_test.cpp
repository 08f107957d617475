// The power a dipole radiates in vacuum, measured by flux planes around it,
// against the continuum formula P = ω²·|p|²/(12π) (c = ε0 = μ0 = 1), with p
// the transform of the dipole's current moment.
#include <cmath>
#include <numbers>

#include "fdfd/three/lattice.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
using fdfd::three::Axis;
using fdtd::Complex;
using fdtd::Field;

namespace {

// The measured power over the formula's, at 1 c/µm with `per_wavelength`
// cells per wavelength, on a cube of 32 cells with 8-cell absorbers.
double radiated_ratio(double per_wavelength) {
    const std::size_t n = 32, c = 16, lo = c - 5, hi = c + 4;
    const double d = 1.0 / per_wavelength;
    Simulation s = build(grid(n, n, n, d, d, d), ends(Absorbing{8, 8}, Absorbing{8, 8}, Absorbing{8, 8}), 0.99);
    const fdtd::Waveform w(fdtd::Gaussian{1.0, 1.0, 4.0});
    EXPECT_TRUE(s.add_dipole({Field::E, Axis::Z, {c * d, c * d, (c + 0.5) * d}, {1, 0}, w}));
    EXPECT_EQ(s.applied.at(0).terms.size(), 1u);
    const auto f = std::vector<units::Frequency>{*units::Frequency::natural(1.0)};
    std::vector<std::pair<std::size_t, double>> faces;   // handle, sign of the outward normal
    for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t node : {lo, hi}) {
            const fdtd::monitors::FluxPlane plane{std::pair{lo, hi}, std::pair{lo, hi}, node, static_cast<Axis>(a)};
            faces.emplace_back(*s.add_flux(plane, f), node == hi ? 1.0 : -1.0);
        }
    const std::size_t steps = static_cast<std::size_t>(std::ceil(11.5 / s.dt));
    const double omega = 2 * std::numbers::pi;
    Complex moment(0, 0);   // Σ Re(s(t))·e^(iωt)·dt at the E half steps
    for (std::size_t i = 0; i < steps; ++i) {
        const double t = static_cast<double>(i) * s.dt + s.dt / 2;
        moment += w.complex_at(t).real() * std::exp(Complex(0, omega * t)) * s.dt;
        s.step();
    }
    double power = 0;
    for (auto [h, sign] : faces) power += sign * s.flux(h)[0];
    return power / (omega * omega * std::norm(moment) / (12 * std::numbers::pi));
}

}  // namespace

TEST(Radiation, DipoleFluxThroughAClosedBoxMatchesTheContinuum) {
    const double coarse = radiated_ratio(10);
    const double fine = radiated_ratio(20);
    EXPECT_NEAR(fine, 1.0, 0.03);
    EXPECT_LT(std::abs(fine - 1), std::abs(coarse - 1));
    RecordProperty("coarse", std::to_string(coarse));
    RecordProperty("fine", std::to_string(fine));
    std::printf("power ratio: 10 cells/λ %.5f, 20 cells/λ %.5f\n", coarse, fine);
}

// In a slab waveguide (walls across, y invariant, absorbers along z), the
// flux through a plane away from a dipole equals the power of the guided
// field's modes there: Σ |forward amplitude|²·mode power.
TEST(Radiation, WaveguideFluxIsTheSumOfTheModePowers) {
    const double h = 0.05;
    const std::size_t nx = 40, nz = 56, plane = 38;
    const fdfd::three::Grid3d g{nx, 1, nz, h, h, h, -1.0, 0, 0};
    const auto eps = [](double x, double, double) { return std::abs(x) < 0.15 ? 3.476 * 3.476 : 1.444 * 1.444; };
    Simulation s = build(g, ends(Absorbing{0, 0}, Periodic{0}, Absorbing{8, 8}), 0.99, eps);
    const fdfd::three::Boundaries3d b{{fdfd::three::Pml{0, 0}, fdfd::three::Bloch{0}, fdfd::three::Pml{0, 0}}, 1e-8, 3, 0};
    const double wavelength = 1.55;
    auto solver = fdfd::three::Solver3d::setup(g, [&](double x, double y, double z) { return eps(x, y, z); }, b,
                                               wavelength);
    ASSERT_TRUE(solver);
    auto modes = solver->lattice.port_modes(solver->eps, Axis::Z, plane, {0, nx, 0, 1}, 16);
    ASSERT_TRUE(modes);
    std::vector<fdfd::three::ports::PortMode3d> guided;
    for (const auto& m : *modes)
        if (m.power > 0 && m.beta.real() > std::abs(m.beta.imag())) guided.push_back(m);
    ASSERT_GE(guided.size(), 4u);   // every propagating mode of the walled guide
    const std::size_t group = *s.add_mode_monitor(guided);
    const double f = s.monitors.modes[group].dfts[0].frequencies[0];
    const std::size_t flux = *s.add_flux({{}, {}, plane, Axis::Z}, {*units::Frequency::natural(f)});
    const fdtd::Waveform w(fdtd::Gaussian{f, 4.0, 14.0});
    ASSERT_TRUE(s.add_dipole({Field::E, Axis::Y, {0.0, 0.0, 18 * h}, {1, 0}, w}));
    const std::size_t steps = static_cast<std::size_t>(std::ceil(45.0 / s.dt));
    for (std::size_t i = 0; i < steps; ++i) s.step();
    auto amplitudes = s.mode_amplitudes(group, b);
    ASSERT_TRUE(amplitudes) << amplitudes.error().to_text();
    ASSERT_EQ(amplitudes->size(), guided.size());
    double modal = 0, backward = 0;
    for (std::size_t i = 0; i < guided.size(); ++i) {
        modal += std::norm((*amplitudes)[i].first) * guided[i].power;
        backward += std::norm((*amplitudes)[i].second) * guided[i].power;
    }
    const double measured = s.flux(flux)[0];
    std::printf("waveguide flux %.6e, mode powers %.6e (backward %.2e)\n", measured, modal, backward);
    EXPECT_GT(measured, 0);
    EXPECT_NEAR(modal / measured, 1.0, 0.005);
    EXPECT_LT(backward, 0.01 * modal);
}
