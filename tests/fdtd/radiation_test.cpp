// The power a dipole radiates in vacuum, measured by flux planes around it,
// against the continuum formula P = ω²·|p|²/(12π) (c = ε0 = μ0 = 1), with p
// the transform of the dipole's current moment.
#include <cmath>
#include <numbers>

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
