// tests/job/fdtd_port_modes_test.cpp — the port mode of a 3-D strip is the
// guide's own: its index settles as the window grows, it agrees with the
// full-vector mode solver's on the same cross-section, a wide strip's TM mode
// is found past its TE modes, and the solve answers a stop.
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/run.hpp"
#include "mode/vector/modes.hpp"

namespace {

using fdfd::three::Axis;

constexpr double core_eps = 12.085, cladding_eps = 2.085;
constexpr double thickness = 0.22;

// A silicon strip 220 nm thick (550 nm wide unless given) along x in
// silica, its faces on the grid's cell faces (the step divides half the
// width and 220 nm), under a window clear of the CPML of 2·half across y and
// about 1.6·half across z, at a wavelength.
struct Strip {
    fdfd::three::Grid3d grid;
    fdtd::Boundaries ends;
    std::size_t cpml;
    double wavelength;
    double width;

    Strip(double h, double half, std::size_t cpml_cells, double wavelength_um, double width_um = 0.55)
        : cpml(cpml_cells), wavelength(wavelength_um), width(width_um) {
        const std::size_t ny = 2 * static_cast<std::size_t>(std::lround(half / h)) + 2 * cpml;
        const std::size_t nz = 2 * static_cast<std::size_t>(std::lround(0.8 * half / h)) + 2 * cpml;
        const double y0 = -h * static_cast<double>(ny / 2);
        const double z0 = -h * static_cast<double>(nz / 2) + h * std::round(thickness / h / 2);
        grid = fdfd::three::Grid3d{20, ny, nz, h, h, h, 0, y0, z0};
        ends.x = fdtd::Absorbing{4, 4};
        ends.y = fdtd::Absorbing{cpml, cpml};
        ends.z = fdtd::Absorbing{cpml, cpml};
    }

    fdfd::three::Permittivity eps() const {
        return [w = width](double, double y, double z) {
            return std::abs(y) < w / 2 && z > 0 && z < thickness ? core_eps : cladding_eps;
        };
    }

    // The job's port mode over the whole grid (its default window, CPML
    // included).
    halt::Outcome<fdfd::three::ports::PortMode3d> port(bool te, const halt::Ask& until = {}) const {
        const std::array<job::fdtd::Range, 2> window{job::fdtd::Range{0, grid.ny}, job::fdtd::Range{0, grid.nz}};
        return job::fdtd::port_mode(grid, grid.dx / 2, eps(), ends, Axis::X, 1 / wavelength, 10, window, te, nullptr,
                                    fdtd::Sampling{{}, until});
    }

    // The port mode's index, the eigenvalue's β = (2/d)·sin(K·d/2) over k0,
    // and its k0.
    std::pair<double, double> port_index(bool te) const {
        auto m = port(te);
        EXPECT_TRUE(m.done()) << (m.stopped() ? "stopped" : m.error().to_text());
        if (!m) return {0, 0};
        const auto& mode = *m;
        return {((2.0 / mode.step) * std::sin(mode.beta * (mode.step / 2))).real() / mode.k0, mode.k0};
    }

    // The vector solver's TE0 and TM0 indices on the cross-section clear of
    // the CPML, between electric walls (as the port's window), one
    // permittivity per cell, at the port's own wavelength 2π/k0.
    std::array<double, 2> vector_indices(double k0) const {
        std::vector<double> ys, zs;
        for (std::size_t a = cpml; a + cpml <= grid.ny; ++a) ys.push_back(grid.y0 + static_cast<double>(a) * grid.dy);
        for (std::size_t b = cpml; b + cpml <= grid.nz; ++b) zs.push_back(grid.z0 + static_cast<double>(b) * grid.dz);
        const fdfd::three::Permittivity at = eps();
        std::vector<mode::vector::Permittivity> cells;
        for (std::size_t i = 0; i + 1 < ys.size(); ++i)
            for (std::size_t j = 0; j + 1 < zs.size(); ++j)
                cells.push_back(
                    mode::vector::Permittivity::isotropic(at(0, (ys[i] + ys[i + 1]) / 2, (zs[j] + zs[j + 1]) / 2)));
        auto section = mode::vector::CrossSection::make(ys, zs, cells);
        EXPECT_TRUE(section);
        using mode::vector::Wall;
        auto walled = mode::vector::CrossSection::with_boundaries(
            *section, {Wall::Electric, Wall::Electric, Wall::Electric, Wall::Electric});
        EXPECT_TRUE(walled);
        auto modes = mode::vector::modes_until(*walled, 4, std::nullopt, [] { return false; }, 2 * std::numbers::pi / k0);
        EXPECT_TRUE(modes);
        std::array<double, 2> out{0, 0};
        // Highest index first: the first TE-like and the first TM-like.
        for (const auto& m : *modes) {
            double& slot = out[m.te_fraction() > 0.5 ? 0 : 1];
            slot = std::max(slot, m.effective_index().real());
        }
        return out;
    }
};

}  // namespace

// A weakly confined TM mode (a 220 nm core at 1.7 um) under 12 cells of
// CPML: the port once took a mode of the absorbing layers, whose index moved
// with the window (1.79 to 1.71) and which no window confined. The guided
// mode's index settles as the window widens, in either polarization.
TEST(FdtdPortModes, StripIndexSettlesAsTheWindowWidens) {
    for (const bool te : {true, false}) {
        std::vector<double> n;
        for (const double half : {1.2, 1.5, 1.8}) n.push_back(Strip(0.055, half, 12, 1.7).port_index(te).first);
        // Measured: TE 2.357766, 2.357770, 2.357770; TM 1.684648, 1.683662,
        // 1.683483.
        EXPECT_NEAR(n[0], n[2], 2e-3) << te;
        EXPECT_NEAR(n[1], n[2], 3e-4) << te;
        EXPECT_LE(std::abs(n[1] - n[2]), std::abs(n[0] - n[2])) << te;
        EXPECT_GT(n[2], te ? 2.3 : 1.6) << te;
    }
}

// A wide strip guides several TE modes above its TM mode, nearer the
// solve's shift (the core's permittivity): the TM port still finds its mode,
// between the cladding's index and the TE mode's.
TEST(FdtdPortModes, WideStripFindsItsTmMode) {
    const Strip strip(0.055, 1.4, 4, 1.55, 2.2);
    const double te = strip.port_index(true).first, tm = strip.port_index(false).first;
    EXPECT_GT(tm, 1.444);
    // Measured: TE 2.8079, TM 2.0843 (the 220 nm slab's: 2.83 and about 2.0;
    // this step raises the TM index by some 0.04).
    EXPECT_LT(tm, te - 0.5);
}

// Two discretisations of one cross-section: the port's Yee lattice and the
// vector solver's nodes. At 1.55 um on a step of 27.5 nm they agree to 6e-3
// (at 55 nm the TM indices still differ by 2.3e-2; the port's tend to 2.515
// for TE and 1.804 for TM as the step halves).
TEST(FdtdPortModes, StripIndexAgreesWithTheVectorSolver) {
    const Strip strip(0.0275, 0.9, 4, 1.55);
    const auto [te, k0] = strip.port_index(true);
    const double tm = strip.port_index(false).first;
    const auto v = strip.vector_indices(k0);
    EXPECT_NEAR(te, v[0], 1e-2);
    EXPECT_NEAR(tm, v[1], 1e-2);
    EXPECT_GT(te - tm, 0.6);
}

// A port-mode solve answers a stop: one already set ends it during the
// sampling, one set at the first poll after the sampling ends it inside the
// eigen-solve, before it has made all its polls; the job's set-up passes
// its stop on.
TEST(FdtdPortModes, StopEndsTheSolve) {
    const Strip strip(0.055, 0.9, 4, 1.55);
    std::atomic<std::size_t> polls = 0;
    const auto from = [&polls](std::size_t first) {
        return [&polls, first] { return ++polls >= first; };
    };
    ASSERT_TRUE(strip.port(false, from(std::numeric_limits<std::size_t>::max())).done());
    const std::size_t whole = polls.exchange(0);
    // One poll per round of 256 nodes of the slab (8 cells thick, cut to
    // the window clear of the CPML), then the eigen-solver's.
    const std::size_t sampling = (3 * 8 * (strip.grid.ny - 2 * strip.cpml) * (strip.grid.nz - 2 * strip.cpml) + 255) / 256;
    ASSERT_GT(whole, sampling + 2);
    for (const std::size_t first : {std::size_t{1}, sampling + 1}) {
        auto stopped = strip.port(false, from(first));
        ASSERT_FALSE(stopped.failed()) << stopped.error().to_text();
        EXPECT_TRUE(stopped.stopped()) << first;
        EXPECT_LT(polls.exchange(0), whole) << first;
    }
    // Through the set-up of a job's items: a guide's mode source and mode
    // monitor, the stop already set.
    auto setup = job::fdtd::Setup::make(jobtest::toml_job(R"(name = "g"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 4]
y_um = [-1.5, 1.5]
step_nm = 40
pml_cells = 8
[[task.rect]]
layer = "Si"
center_um = [2, 0]
size_um = [6, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = 1
[[task.monitor]]
type = "mode"
name = "out"
normal = "x"
at_um = 3
)"));
    ASSERT_TRUE(setup) << setup.error().to_text();
    auto eps = job::fdtd::permittivity(*setup, 1.55);
    ASSERT_TRUE(eps);
    auto sim = fdtd::Simulation::new_parallel(setup->grid, *eps, setup->boundaries, setup->courant);
    ASSERT_TRUE(sim);
    for (const bool stop : {false, true}) {
        fdtd::Simulation copy = *sim;
        job::fdtd::Setup s = *setup;
        auto added = job::fdtd::add_items(copy, s, *eps, fdtd::Sampling{{}, [stop] { return stop; }}, s.waveform());
        ASSERT_FALSE(added.failed()) << added.error().to_text();
        EXPECT_EQ(added.done(), !stop);
    }
}
