// Physics of the engine: energy conservation with periodic walls, CPML
// reflection against a larger grid, Bloch phases, and the numerical
// dispersion of the Yee scheme.
#include <cmath>
#include <numbers>

#include "helpers.hpp"

using namespace fdtd_test;

namespace {

constexpr double pi = std::numbers::pi;

double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

}  // namespace

TEST(Physics, PeriodicVacuumKeepsItsEnergy) {
    // The leapfrog's invariant: Σ E^n·E^n/… + Σ H^(n−½)·H^(n+½), with ε = 1
    // (e_coefficients = dt). A smooth pulse on an all-periodic 3-D grid.
    Simulation s = build(grid(12, 10, 8, 0.05, 0.06, 0.07), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.95);
    for (std::size_t m = 0; m < s.cells(); ++m) {
        const double x = static_cast<double>(m % 12) - 6, y = static_cast<double>((m / 12) % 10) - 5;
        const double z = static_cast<double>(m / 120) - 4;
        const double g = std::exp(-(x * x + y * y + z * z) / 4);
        s.e[2][m] = g;
        s.e[0][m] = 0.5 * g * y;
    }
    auto energy = [&](const fdtd::Vec3& h_old) {
        double w = 0;
        for (std::size_t c = 0; c < 3; ++c) w += dot(s.e[c], s.e[c]) + dot(h_old[c], s.h[c]);
        return w;
    };
    double first = 0;
    for (int n = 0; n < 300; ++n) {
        const fdtd::Vec3 h_old = s.h;
        s.step_h(0);
        const double w = energy(h_old);
        if (n == 0) first = w;
        EXPECT_NEAR(w, first, 1e-12 * first) << "step " << n;
        s.step_e(0);
        s.finish_step();
    }
    EXPECT_GT(first, 1.0);
}

TEST(Physics, CpmlReflectionBelowMinus40Db) {
    // A dipole pulse in a 2-D vacuum: the fields at a probe two cells from the
    // CPML against those of a grid large enough that nothing returns in time.
    const double d = 0.05;
    auto run = [&](std::size_t n, std::size_t layers) {
        Simulation s = build(grid(n, n, 1, d, d, d), ends(Absorbing{layers, layers}, Absorbing{layers, layers}, Periodic{0}),
                             0.99);
        const std::size_t c = n / 2;
        s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{1.0, 0.6, 2.4}), {c, c, 0}, fdtd::Field::E,
                                         fdfd::three::Axis::Z});
        s.probes.push_back(fdtd::Probe{{}, (c + 8) + n * (c + 4), fdtd::Field::E, fdfd::three::Axis::Z});
        s.probes.push_back(fdtd::Probe{{}, (c + 8) + n * c, fdtd::Field::E, fdfd::three::Axis::Z});
        for (int i = 0; i < 300; ++i) s.step();
        return s;
    };
    const Simulation small = run(40, 10);   // interior 20 cells: probes 2 cells from the layer
    const Simulation large = run(240, 10);  // nothing returns within 300 steps
    for (std::size_t p = 0; p < 2; ++p) {
        double peak = 0, diff = 0;
        for (std::size_t i = 0; i < small.probes[p].values.size(); ++i) {
            peak = std::max(peak, std::fabs(large.probes[p].values[i]));
            diff = std::max(diff, std::fabs(small.probes[p].values[i] - large.probes[p].values[i]));
        }
        EXPECT_GT(peak, 0.0);
        EXPECT_LT(20 * std::log10(diff / peak), -40.0) << "probe " << p;
    }
}

TEST(Physics, BlochPhaseOfOneTurnEqualsPlainPeriodicity) {
    const std::size_t nx = 10;
    const double dx = 0.05;
    const double k = 2 * pi / (static_cast<double>(nx) * dx);
    Simulation plain = build(grid(nx, 8, 1, dx), ends(Periodic{0}, Absorbing{2, 2}, Periodic{0}), 0.9);
    Simulation bloch = build(grid(nx, 8, 1, dx), ends(Periodic{k}, Absorbing{2, 2}, Periodic{0}), 0.9);
    ASSERT_TRUE(bloch.bloch);
    EXPECT_NEAR(std::abs(bloch.bloch->phases[0] - fdtd::Complex(1, 0)), 0.0, 1e-15);
    scramble(plain, 21);
    scramble(bloch, 21);
    for (auto& c : bloch.bloch->twin.e) std::fill(c.begin(), c.end(), 0.0);
    for (auto& c : bloch.bloch->twin.h) std::fill(c.begin(), c.end(), 0.0);
    for (auto& sl : bloch.bloch->twin.slabs) std::fill(sl.psi.begin(), sl.psi.end(), 0.0);
    for (int i = 0; i < 40; ++i) {
        plain.step();
        bloch.step();
    }
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < plain.cells(); ++m) {
            EXPECT_NEAR(bloch.e[c][m], plain.e[c][m], 1e-12);
            EXPECT_NEAR(bloch.h[c][m], plain.h[c][m], 1e-12);
            EXPECT_NEAR(bloch.bloch->twin.e[c][m], 0.0, 1e-12);
        }
}

TEST(Physics, BlochModeTurnsWithItsPhase) {
    // A Bloch wave e^(i·k·x)·E0 on a one-cell x axis with phase: all cells of
    // a 2-D grid hold the same complex field, so the one-cell wrap alone must
    // produce the Yee dispersion of wavenumber k along x.
    const double dx = 0.05, dy = 0.05;
    const double k = 9.0;
    Simulation s = build(grid(1, 6, 1, dx, dy, 0.05), ends(Periodic{k}, Periodic{0}, Periodic{0}), 0.8);
    for (auto& v : s.e[2]) v = 1.0;   // Ez uniform: only the x derivative acts
    std::vector<double> re;
    for (int i = 0; i < 60; ++i) {
        s.step();
        re.push_back(s.e[2][0]);
    }
    const double want = 1 - 2 * std::pow(s.dt / dx * std::sin(k * dx / 2), 2);
    for (std::size_t n = 1; n + 1 < re.size(); ++n)
        if (std::fabs(re[n]) > 0.2) EXPECT_NEAR((re[n + 1] + re[n - 1]) / (2 * re[n]), want, 1e-9) << n;
}

TEST(Physics, PlaneWaveFollowsTheYeeDispersion) {
    // Ez = cos(kx·x + ky·y) on a periodic grid: every sample obeys
    // E^(n+1) + E^(n−1) = 2·cos(ω·dt)·E^n with
    // sin²(ω·dt/2)/dt² = sin²(kx·dx/2)/dx² + sin²(ky·dy/2)/dy².
    const std::size_t nx = 16, ny = 12;
    const double dx = 0.05, dy = 0.07;
    const double kx = 2 * pi * 3 / (nx * dx), ky = 2 * pi * 2 / (ny * dy);
    Simulation s = build(grid(nx, ny, 1, dx, dy, 0.05), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.9);
    for (std::size_t m = 0; m < s.cells(); ++m)
        s.e[2][m] = std::cos(kx * dx * static_cast<double>(m % nx) + ky * dy * static_cast<double>(m / nx));
    const std::size_t probe = 1 + nx * 2;
    std::vector<double> v{s.e[2][probe]};
    for (int i = 0; i < 80; ++i) {
        s.step();
        v.push_back(s.e[2][probe]);
    }
    const double sx = std::sin(kx * dx / 2) / dx, sy = std::sin(ky * dy / 2) / dy;
    const double want = 1 - 2 * s.dt * s.dt * (sx * sx + sy * sy);
    int checked = 0;
    for (std::size_t n = 1; n + 1 < v.size(); ++n)
        if (std::fabs(v[n]) > 0.1) {
            EXPECT_NEAR((v[n + 1] + v[n - 1]) / (2 * v[n]), want, 1e-10) << n;
            ++checked;
        }
    EXPECT_GT(checked, 40);
    // The continuum value differs: the test tells the schemes apart.
    EXPECT_GT(std::fabs(std::cos(s.dt * std::hypot(kx, ky)) - want), 1e-4);
}

TEST(Physics, BlochWaveOnAPeriodOfManyCellsFollowsTheYeeDispersion) {
    // Ez = e^(i·k·x) with the Bloch wavenumber k itself (not a multiple of
    // 2π/L): the real part in the main simulation, the imaginary part in the
    // twin. Only the wrap supplies the phase across the period.
    const std::size_t nx = 8;
    const double dx = 0.05, k = 3.7;
    Simulation s = build(grid(nx, 3, 1, dx, 0.05, 0.05), ends(Periodic{k}, Periodic{0}, Periodic{0}), 0.9);
    ASSERT_TRUE(s.bloch);
    for (std::size_t m = 0; m < s.cells(); ++m) {
        const double x = dx * static_cast<double>(m % nx);
        s.e[2][m] = std::cos(k * x);
        s.bloch->twin.e[2][m] = std::sin(k * x);
    }
    std::vector<double> re, im;
    for (int i = 0; i < 60; ++i) {
        s.step();
        re.push_back(s.e[2][nx - 1]);
        im.push_back(s.bloch->twin.e[2][0]);
    }
    const double want = 1 - 2 * std::pow(s.dt / dx * std::sin(k * dx / 2), 2);
    int checked = 0;
    for (const auto* v : {&re, &im})
        for (std::size_t n = 1; n + 1 < v->size(); ++n)
            if (std::fabs((*v)[n]) > 0.2) {
                EXPECT_NEAR(((*v)[n + 1] + (*v)[n - 1]) / (2 * (*v)[n]), want, 1e-9) << n;
                ++checked;
            }
    EXPECT_GT(checked, 20);
}
