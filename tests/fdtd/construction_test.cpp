// Construction: the checks and their messages, the time step, the sampled
// permittivity, the walls, the offsets and the grading of the CPMLs.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "fdtd/kernel/shared_rows.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "fdtd/profile.hpp"
#include "helpers.hpp"
#include "units/units.hpp"

using namespace fdtd_test;

namespace {

std::string refusal(const Grid3d& g, const Boundaries& b, double courant, const fdtd::Permittivity& eps = vacuum) {
    auto s = Simulation::new_parallel(g, eps, b, courant);
    if (s) return "accepted";
    const auto* iv = s.error().as<error::InvalidValue>();
    if (!iv) return "not an invalid value";
    EXPECT_EQ(iv->what, "fdtd");
    return iv->reason;
}

Boundaries periodic3(double kx = 0, double ky = 0, double kz = 0) {
    return ends(Periodic{kx}, Periodic{ky}, Periodic{kz});
}

}  // namespace

TEST(Construction, RefusalsInCheckOrder) {
    const Boundaries pml = ends(Absorbing{1, 1}, Absorbing{1, 1}, Periodic{0});
    Boundaries bad_r = pml;
    bad_r.cpml.reflection = 1;
    Boundaries all_periodic_bad_kappa = periodic3();
    all_periodic_bad_kappa.cpml.kappa = 0.5;
    Boundaries neg_order = pml;
    neg_order.cpml.order = -1;
    Boundaries inf_alpha = pml;
    inf_alpha.cpml.alpha = INFINITY;
    Boundaries neg_sigma = pml;
    neg_sigma.cpml.sigma = -2;
    Boundaries r0 = periodic3();
    r0.cpml.reflection = 0;
    const std::string cpml_tail = ", order: 3.0, kappa: 1.0, alpha: 0.0 }";
    const std::size_t huge = std::size_t{1} << 32;
    struct Case {
        Grid3d grid;
        Boundaries b;
        double courant;
        std::string reason;
    };
    const Case cases[] = {
        {grid(0, 4, 1), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 0, ny: 4, nz: 1, dx: 0.05, dy: 0.05, dz: 0.05, "
         "x0: 0.0, y0: 0.0, z0: 0.0 }"},
        {grid(4, 4, 4, 0.05, 0.05, -0.1), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 4, ny: 4, nz: 4, dx: 0.05, dy: 0.05, dz: -0.1, "
         "x0: 0.0, y0: 0.0, z0: 0.0 }"},
        {grid(4, 4, 4, 0.05, INFINITY), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 4, ny: 4, nz: 4, dx: 0.05, dy: inf, dz: 0.05, "
         "x0: 0.0, y0: 0.0, z0: 0.0 }"},
        // nx·ny wraps to 0 in 64 bits; a product of 2^62 cells overflows the bytes.
        {grid(huge, huge, 1), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 4294967296, ny: 4294967296, nz: 1, dx: 0.05, "
         "dy: 0.05, dz: 0.05, x0: 0.0, y0: 0.0, z0: 0.0 }"},
        {grid(std::size_t{1} << 31, std::size_t{1} << 31, 1), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 2147483648, ny: 2147483648, nz: 1, dx: 0.05, "
         "dy: 0.05, dz: 0.05, x0: 0.0, y0: 0.0, z0: 0.0 }"},
        {grid(4, 4, 1), bad_r, 0.5, "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got "
                                    "Cpml { reflection: 1.0, sigma: None" + cpml_tail},
        {grid(4, 4, 1), r0, 0.5, "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got "
                                 "Cpml { reflection: 0.0, sigma: None" + cpml_tail},
        {grid(4, 4, 1), all_periodic_bad_kappa, 0.5,
         "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got Cpml { reflection: "
         "1e-8, sigma: None, order: 3.0, kappa: 0.5, alpha: 0.0 }"},
        {grid(4, 4, 1), neg_order, 0.5,
         "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got Cpml { reflection: "
         "1e-8, sigma: None, order: -1.0, kappa: 1.0, alpha: 0.0 }"},
        {grid(4, 4, 1), inf_alpha, 0.5,
         "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got Cpml { reflection: "
         "1e-8, sigma: None, order: 3.0, kappa: 1.0, alpha: inf }"},
        {grid(4, 4, 1), neg_sigma, 0.5,
         "the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and sigma >= 0, got Cpml { reflection: "
         "1e-8, sigma: Some(-2.0), order: 3.0, kappa: 1.0, alpha: 0.0 }"},
        {grid(10, 4, 1), ends(Absorbing{5, 5}, Periodic{0}, Periodic{0}), 0.5,
         "CPMLs of 5 and 5 cells leave nothing of 10 cells"},
        {grid(10, 4, 1), ends(Periodic{0}, Absorbing{0, 4}, Periodic{0}), 0.5,
         "CPMLs of 0 and 4 cells leave nothing of 4 cells"},
        {grid(10, 4, 1), ends(Absorbing{std::numeric_limits<std::size_t>::max(), 2}, Periodic{0}, Periodic{0}), 0.5,
         "CPMLs of 18446744073709551615 and 2 cells leave nothing of 10 cells"},
        {grid(10, 4, 1), ends(Periodic{0}, Periodic{NAN}, Periodic{0}), 0.5, "the Bloch wavenumber must be finite, got NaN"},
        {grid(10, 4, 1), ends(Periodic{0}, Periodic{0}, Periodic{-INFINITY}), 0.5,
         "the Bloch wavenumber must be finite, got -inf"},
        {grid(4, 4, 1), periodic3(), 0, "the Courant number must be in (0, 1], got 0"},
        {grid(4, 4, 1), periodic3(), -0.5, "the Courant number must be in (0, 1], got -0.5"},
        {grid(4, 4, 1), periodic3(), 1.5, "the Courant number must be in (0, 1], got 1.5"},
        {grid(4, 4, 1), periodic3(), NAN, "the Courant number must be in (0, 1], got NaN"},
        {grid(1, 1, 1), periodic3(), 1, "the field varies along no axis"},
        // A positive step so small that the time step underflows to 0.
        {grid(4, 4, 4, 1e-155, 0.05, 0.05), pml, 0.5,
         "the grid needs cells and positive steps, got Grid3d { nx: 4, ny: 4, nz: 4, dx: 1e-155, dy: 0.05, dz: 0.05, "
         "x0: 0.0, y0: 0.0, z0: 0.0 }"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.grid, c.b, c.courant), c.reason) << c.reason;
}

TEST(Construction, BadPermittivityStopsAfterTheFirstComponent) {
    std::atomic<int> calls{0};
    const fdtd::Permittivity minus_one = [&](double, double, double) {
        ++calls;
        return -1.0;
    };
    EXPECT_EQ(refusal(grid(3, 2, 1), periodic3(), 0.5, minus_one), "the permittivity must be finite and positive, got -1");
    EXPECT_EQ(calls.load(), 6 * 512);
    const fdtd::Permittivity hole = [](double x, double, double) { return x > 0.1 ? NAN : 2.0; };
    EXPECT_EQ(refusal(grid(4, 2, 1), periodic3(), 0.5, hole), "the permittivity must be finite and positive, got NaN");
}

TEST(Construction, GridTooLargeToAllocateIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on allocations of this size";
#else
    // 2^50 cells: countable, but its fields cannot be allocated.
    const std::size_t n = std::size_t{1} << 25;
    auto s = Simulation::new_parallel(grid(n, n, 1), vacuum, periodic3(), 0.5);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_text(),
              "invalid fdtd: a grid of 1125899906842624 cells needs more memory than can be allocated");
#endif
}

TEST(Construction, TimeStepFromTheCourantRule) {
    // Two dimensions: a one-cell periodic z axis of wavenumber 0 drops out.
    Simulation s2 = build(grid(6, 5, 1, 0.05, 0.04, 0.05), ends(Absorbing{1, 1}, Absorbing{1, 1}, Periodic{0}), 1);
    EXPECT_EQ(s2.dt, 1 / std::sqrt(1 / (0.05 * 0.05) + 1 / (0.04 * 0.04)));
    EXPECT_EQ(s2.varies, (std::array<bool, 3>{true, true, false}));
    // A periodic axis of more than one cell counts in full.
    Simulation s3 = build(grid(4, 4, 3, 0.05, 0.05, 0.1), periodic3(), 0.5);
    EXPECT_DOUBLE_EQ(s3.dt, 0.5 / std::sqrt(2 / 0.0025 + 1 / 0.01));
    // A one-cell periodic axis with k contributes sin²(k·d/2)/d².
    const double k = 0.3;
    Simulation sk = build(grid(4, 4, 1, 0.05, 0.05, 0.2), periodic3(0, 0, k), 0.5);
    const double t = std::sin(k * 0.2 / 2) / 0.2;
    EXPECT_DOUBLE_EQ(sk.dt, 0.5 / std::sqrt(2 / 0.0025 + t * t));
    EXPECT_TRUE(sk.bloch);
    EXPECT_FALSE(s3.bloch);
}

TEST(Construction, AveragedSamplingWallsAndCoefficients) {
    // ε = 4 for x ≥ 0.1 (interface on the Ex position of cell 1 … boundary of
    // cells): every value is the sub-cell average at the Yee position.
    const fdtd::Permittivity eps = [](double x, double, double) { return x >= 0.1 ? 4.0 : 1.0; };
    Simulation s = build(grid(4, 3, 2), ends(Absorbing{0, 0}, Periodic{0}, Absorbing{0, 0}), 0.9, eps);
    const std::size_t n = 24;
    for (std::size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(s.e_coefficients[c].size(), n);
        for (std::size_t m = 0; m < n; ++m) {
            const std::size_t i = m % 4, j = (m / 4) % 3, k = m / 12;
            std::array<double, 3> centre{i * 0.05, j * 0.05, k * 0.05};
            centre[c] += 0.025;
            const double e = fdfd::three::averaged(eps, centre, {0.05, 0.05, 0.05}, fdfd::three::axis_of(c), 8).real();
            // Walls: low faces of the non-periodic x and z axes.
            const bool wall = (c != 0 && i == 0) || (c != 2 && k == 0);
            EXPECT_EQ(s.masks[c][m], wall ? 0.0 : 1.0);
            EXPECT_EQ(s.e_coefficients[c][m], wall ? 0.0 : s.dt / e) << c << " " << m;
        }
    }
    // Bare walls make no slabs and leave the 1/κ tables at one.
    EXPECT_TRUE(s.slabs.empty());
    for (std::size_t a = 0; a < 3; ++a)
        for (double v : s.inverse_kappa[a]) EXPECT_EQ(v, 1.0);
}

// The real-arithmetic average gives the complex one's real part bit for
// bit, for uniform cells of any magnitude (the short cut included) and for
// cells cut by an interface, lossless values from tiny to huge.
TEST(Construction, RealAverageIsTheComplexOneBitForBit) {
    const double values[] = {1.0, 2.085136, 12.0409, 3.0000000000000004, 0x1p-600, 1e-300, 4.9e-324, 1e300, 0x1p600,
                             -2.5, 0.0, INFINITY, NAN, 0x1p-500, 0x1p500, 7e-17};
    for (const double v : values) {
        const auto flat = [v](double, double, double) { return v; };
        const double complex = fdfd::three::averaged(flat, {0.1, 0.2, 0.3}, {0.05, 0.04, 0.03}, fdfd::three::Axis::Y, 8).real();
        const double real = fdfd::three::averaged_real(flat, {0.1, 0.2, 0.3}, {0.05, 0.04, 0.03}, fdfd::three::Axis::Y, 8);
        const double cut = fdfd::three::averaged_uniform(v, 8);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(real), std::bit_cast<std::uint64_t>(complex)) << v;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(cut), std::bit_cast<std::uint64_t>(complex)) << v;
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0, 1);
    for (int trial = 0; trial < 200; ++trial) {
        const double a = 1 + 20 * u(rng), b = 1 + 20 * u(rng), r = 0.3 * u(rng);
        const double inner = trial % 10 == 0 ? 0x1p-520 : a;  // a sample off the real path
        const auto disc = [=](double x, double y, double z) { return x * x + y * y + z * z < r * r ? inner : b; };
        const std::array<double, 3> centre{0.2 * u(rng) - 0.1, 0.2 * u(rng) - 0.1, 0.2 * u(rng) - 0.1};
        const fdfd::three::Axis axis = fdfd::three::axis_of(trial % 3);
        const double complex = fdfd::three::averaged(disc, centre, {0.1, 0.1, 0.1}, axis, 8).real();
        const double real = fdfd::three::averaged_real(disc, centre, {0.1, 0.1, 0.1}, axis, 8);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(real), std::bit_cast<std::uint64_t>(complex)) << trial;
    }
}

namespace {

// A stop at question `at` of the construction builds nothing and is its
// last question, for each `at`.
void stops_at(const Grid3d& g, const fdtd::Permittivity& eps, const Boundaries& b, fdtd::Sampling sampling,
              std::initializer_list<std::size_t> ats) {
    for (const std::size_t at : ats) {
        std::atomic<std::size_t> polls = 0;
        sampling.until = [&] { return ++polls >= at; };
        auto late = Simulation::new_parallel_until(g, eps, b, 0.9, sampling);
        EXPECT_TRUE(late.stopped()) << at;
        EXPECT_EQ(polls.load(), at);
    }
}

// The questions of the search for the shared rows of a built simulation's
// E factors (the construction's last).
std::size_t shared_rows_questions(const Simulation& s) {
    std::size_t questions = 0;
    const auto found = fdtd::kernel::SharedRows::find_until(s.grid, s.masks, s.e_coefficients, [&] {
        ++questions;
        return false;
    });
    EXPECT_TRUE(found.done());
    return questions;
}

}  // namespace

// Cells whose box the hint answers are not sampled, and the coefficients
// are those of the plain construction; the stop predicate is asked once per
// round of cells, before each list of a component is filled (3 + 3 + 3 on
// a grid of fewer than `kCellsPerPoll` cells), before each CPML slab,
// before the stencils and in the search for shared rows, and a stop builds
// nothing.
TEST(Construction, SamplingHintAndStop) {
    // A disc of ε = 12 in ε = 2 on a 2-D grid; the hint knows the cells far
    // from the disc's edge (by their corners' distance to the centre).
    const double r = 0.37;
    std::atomic<std::size_t> calls = 0;
    const fdtd::Permittivity eps = [&](double x, double y, double) {
        ++calls;
        return x * x + y * y <= r * r ? 12.0 : 2.0;
    };
    fdtd::Sampling sampling;
    sampling.uniform = [&](const std::array<double, 3>& lo,
                           const std::array<double, 3>& hi) -> std::optional<double> {
        const double near = std::hypot(std::max({lo[0], -hi[0], 0.0}), std::max({lo[1], -hi[1], 0.0}));
        const double far = std::hypot(std::max(-lo[0], hi[0]), std::max(-lo[1], hi[1]));
        if (far < r * 0.999) return 12.0;
        if (near > r * 1.001) return 2.0;
        return std::nullopt;
    };
    std::atomic<std::size_t> polls = 0;
    sampling.until = [&] {
        ++polls;
        return false;
    };
    Grid3d g = grid(40, 30, 1, 0.025, 0.025, 0.025);
    g.x0 = -0.5;
    g.y0 = -0.375;
    const Boundaries b = ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0});
    const Simulation plain = build(g, b, 0.9, eps);
    const std::size_t plain_calls = calls.exchange(0);
    EXPECT_EQ(plain_calls, 3 * 512 * g.nx * g.ny);
    auto hinted = Simulation::new_parallel_until(g, eps, b, 0.9, sampling);
    ASSERT_TRUE(hinted.done());
    EXPECT_LT(calls.load(), plain_calls / 2);
    const std::size_t rounds = 3 * ((g.nx * g.ny + 127) / 128);
    const std::size_t slabs = hinted->slabs.size();
    EXPECT_EQ(slabs, 16u);
    const std::size_t shared = shared_rows_questions(*hinted);
    EXPECT_GE(shared, 1u);
    EXPECT_EQ(polls.load(), rounds + 9 + slabs + 1 + shared);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(hinted->e_coefficients[c], plain.e_coefficients[c]) << c;
    // A stop at the first question: at most one round per thread is sampled.
    calls = 0;
    sampling.until = [] { return true; };
    auto stopped = Simulation::new_parallel_until(g, eps, b, 0.9, sampling);
    EXPECT_TRUE(stopped.stopped());
    EXPECT_EQ(calls.load(), 0u);
    // A stop once the sampling is done ends the serial passes that follow.
    stops_at(g, eps, b, sampling, {rounds + 4, rounds + 10, rounds + 9 + slabs + 1, rounds + 9 + slabs + 1 + shared});
}

// On a grid of more than `kCellsPerPoll` cells every pass that fills or
// rewrites a per-cell list asks the stop once per `kCellsPerPoll` cells, and
// a stop at any question builds nothing and asks no more.
TEST(Construction, ListPassesAskTheStopByCells) {
    const Grid3d g = grid(520, 505, 1);
    const std::size_t n = g.nx * g.ny;
    const fdtd::Permittivity eps = [](double, double, double) { return 2.0; };
    ASSERT_GT(n, Simulation::kCellsPerPoll);
    fdtd::Sampling sampling;
    sampling.uniform = [](const std::array<double, 3>&, const std::array<double, 3>&) -> std::optional<double> {
        return 2.0;
    };
    std::atomic<std::size_t> polls = 0;
    sampling.until = [&] {
        ++polls;
        return false;
    };
    const Boundaries b = ends(Absorbing{2, 2}, Absorbing{2, 2}, Periodic{0});
    const std::size_t rounds = 3 * ((n + 127) / 128);
    const std::size_t chunks = (n + Simulation::kCellsPerPoll - 1) / Simulation::kCellsPerPoll;
    ASSERT_EQ(chunks, 2u);
    // Per component: its permittivity list, its masks and factors, its E and
    // H; then the slabs (two layers of fewer than `kCellsPerPoll` cells
    // each), the stencils and the search for shared rows.
    auto built = Simulation::new_parallel_until(g, eps, b, 0.9, sampling);
    ASSERT_TRUE(built.done());
    const std::size_t total = rounds + 3 * 3 * chunks + built->slabs.size() + 1 + shared_rows_questions(*built);
    EXPECT_EQ(polls.load(), total);
    stops_at(g, eps, b, sampling, {2, rounds + 3 * chunks + 2, total - 3});
}

// Boxes and discs (cylinders along z) of several materials, later ones on
// top, with an exact box query (the point tests are monotone along each
// axis, so the box's nearest and farthest points decide).
struct Body {
    bool disc;
    std::array<double, 3> lo, hi;  // a box's corners; a disc's centre (lo) and radius (hi[0]), z from lo[2] to hi[2]
    double eps;

    bool contains(double x, double y, double z) const {
        if (!(lo[2] <= z && z <= hi[2]) && !disc) return false;
        if (disc) {
            const double dx = x - lo[0], dy = y - lo[1];
            return dx * dx + dy * dy <= hi[0] * hi[0] && z >= zlo && z <= zhi;
        }
        return lo[0] <= x && x <= hi[0] && lo[1] <= y && y <= hi[1];
    }
    // true: every point of the box inside, false: none, nothing: some.
    std::optional<bool> over(const std::array<double, 3>& a, const std::array<double, 3>& b) const {
        if (disc) {
            if (b[2] < zlo || a[2] > zhi) return false;
            const bool z_in = a[2] >= zlo && b[2] <= zhi;
            const auto far = [](double p, double q, double c) { return std::max(std::abs(p - c), std::abs(q - c)); };
            const auto near = [](double p, double q, double c) {
                return c < p ? p - c : c > q ? c - q : 0.0;
            };
            const double fx = far(a[0], b[0], lo[0]), fy = far(a[1], b[1], lo[1]);
            const double nx = near(a[0], b[0], lo[0]), ny = near(a[1], b[1], lo[1]);
            const double r2 = hi[0] * hi[0];
            if (nx * nx + ny * ny > r2) return false;
            if (z_in && fx * fx + fy * fy <= r2) return true;
            return std::nullopt;
        }
        bool out = false, in = true;
        for (std::size_t k = 0; k < 3; ++k) {
            out = out || b[k] < lo[k] || a[k] > hi[k];
            in = in && a[k] >= lo[k] && b[k] <= hi[k];
        }
        if (out) return false;
        if (in) return true;
        return std::nullopt;
    }
    double zlo = -1e300, zhi = 1e300;
};

// The construction with the box query gives the plain construction's
// coefficients bit for bit, in 2-D and 3-D, with cut cells of boxes and
// discs of several materials (one outside the range that real arithmetic
// averages), and asks the query for boxes of cells less often than once per
// node; a 2-D
// structure said not to vary along z asks the callback once per sample
// column of a cut cell, with the same bits.
TEST(Construction, BoxQueryGivesThePlainCoefficients) {
    struct Case {
        const char* name;
        Grid3d g;
        Boundaries b;
        std::vector<Body> bodies;
        bool planar;
    };
    Body disc{true, {0.31, 0.27, 0}, {0.23, 0, 0}, 12.1};
    Body column = disc;
    column.lo = {0.52, 0.4, 0};
    column.hi = {0.11, 0, 0};
    column.eps = 0x1p-520;
    column.zlo = 0.12;
    column.zhi = 0.3875;  // on a node's sample hull
    const std::vector<Body> bodies{
        {false, {-1, 0.1125, -1}, {2, 0.2375, 0.2}, 2.085},  // a guide along x, edges on cell faces
        {false, {0.2, 0.05, 0.075}, {0.63, 0.41, 0.33}, 0x1p600},
        disc,
        column,
    };
    const std::vector<Case> cases{
        {"2-D", grid(40, 30, 1, 0.025, 0.025, 0.025), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0}), bodies, false},
        // Over the 2-D grid's heights (0 to 0.025) no body's z range ends.
        {"2-D, planar", grid(40, 30, 1, 0.025, 0.025, 0.025), ends(Absorbing{4, 4}, Absorbing{4, 4}, Periodic{0}), bodies,
         true},
        {"3-D", grid(22, 18, 16, 0.04, 0.03, 0.035), ends(Absorbing{3, 3}, Periodic{0.7}, Absorbing{3, 3}), bodies, false},
    };
    for (const Case& c : cases) {
        const auto value = [&](double x, double y, double z) {
            for (auto it = c.bodies.rbegin(); it != c.bodies.rend(); ++it)
                if (it->contains(x, y, z)) return it->eps;
            return 1.0;
        };
        std::atomic<std::size_t> calls = 0, queries = 0;
        const fdtd::Permittivity eps = [&](double x, double y, double z) {
            ++calls;
            return value(x, y, z);
        };
        fdtd::Sampling sampling;
        sampling.planar = c.planar;
        sampling.uniform = [&](const std::array<double, 3>& lo, const std::array<double, 3>& hi) -> std::optional<double> {
            // Boxes of cells (a cut cell's lines of samples are asked too).
            if (lo[0] < hi[0] && lo[1] < hi[1] && lo[2] < hi[2]) ++queries;
            for (auto it = c.bodies.rbegin(); it != c.bodies.rend(); ++it) {
                const auto over = it->over(lo, hi);
                if (!over) return std::nullopt;
                if (*over) return it->eps;
            }
            return 1.0;
        };
        const Simulation plain = build(c.g, c.b, 0.9, eps);
        const std::size_t plain_calls = calls.exchange(0);
        auto hinted = Simulation::new_parallel_until(c.g, eps, c.b, 0.9, sampling);
        ASSERT_TRUE(hinted.done()) << c.name;
        const std::size_t cells = c.g.nx * c.g.ny * c.g.nz;
        EXPECT_LT(calls.load(), plain_calls / (c.planar ? 16 : 2)) << c.name;
        EXPECT_LT(queries.load(), 3 * cells) << c.name;  // one per node or more: asked cell by cell
        for (std::size_t k = 0; k < 3; ++k) {
            ASSERT_EQ(hinted->e_coefficients[k].size(), cells);
            for (std::size_t m = 0; m < cells; ++m)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(hinted->e_coefficients[k][m]),
                          std::bit_cast<std::uint64_t>(plain.e_coefficients[k][m]))
                    << c.name << " component " << k << " cell " << m;
            // The node function the sources use agrees with the construction.
            const Grid3d& g = c.g;
            for (const std::size_t m : {std::size_t{0}, cells / 3, cells / 2, cells - 1}) {
                const fdfd::three::Cell cell{m % g.nx, m / g.nx % g.ny, m / (g.nx * g.ny)};
                if (cell[(k + 1) % 3] == 0 || cell[(k + 2) % 3] == 0) continue;  // a wall's zero
                EXPECT_EQ(plain.dt / Simulation::node_permittivity(g, eps, sampling, k, cell),
                          plain.e_coefficients[k][m])
                    << c.name << " " << k << " " << m;
            }
        }
    }
}

TEST(Construction, OffsetTables) {
    Simulation s = build(grid(5, 4, 3), ends(Absorbing{1, 1}, Periodic{0}, Absorbing{0, 0}), 0.5);
    const auto fwd = s.offsets(true);
    const auto bwd = s.offsets(false);
    using O = fdtd::Offset;
    EXPECT_EQ(fwd[0], (fdtd::OffsetTable{O(1), O(1), O(1), O(1), std::nullopt}));
    EXPECT_EQ(bwd[0], (fdtd::OffsetTable{std::nullopt, O(-1), O(-1), O(-1), O(-1)}));
    EXPECT_EQ(fwd[1], (fdtd::OffsetTable{O(5), O(5), O(5), O(-15)}));
    EXPECT_EQ(bwd[1], (fdtd::OffsetTable{O(15), O(-5), O(-5), O(-5)}));
    EXPECT_EQ(fwd[2], (fdtd::OffsetTable{O(20), O(20), std::nullopt}));
    // A one-cell periodic axis: offset 0 both ways.
    EXPECT_EQ(fdtd::offset_table(1, 7, true, true), (fdtd::OffsetTable{O(0)}));
    EXPECT_EQ(fdtd::offset_table(1, 7, true, false), (fdtd::OffsetTable{O(0)}));
    EXPECT_EQ(s.stencils[1].offsets, fwd);
    EXPECT_EQ(s.stencils[0].offsets, bwd);
}

TEST(Cpml, ProfileRules) {
    fdtd::Cpml cpml;  // R = 1e-8, m = 3, κ = 1, α = 0: the job's settings
    const fdtd::AxisLayers ax{20, 4, 6, 0.05, 0.03};
    const double smax_lo = 36.841361487904734 / (0.05 * 4);
    const double smax_hi = 36.841361487904734 / (0.05 * 6);
    EXPECT_DOUBLE_EQ(fdtd::grade(cpml, ax, 0).sigma, smax_lo);
    EXPECT_DOUBLE_EQ(fdtd::grade(cpml, ax, 2.5).sigma, smax_lo * std::pow(1.5 / 4, 3));
    EXPECT_EQ(fdtd::grade(cpml, ax, 4).sigma, 0.0);      // the low layer's inner face is outside
    EXPECT_EQ(fdtd::grade(cpml, ax, 14).sigma, 0.0);     // n − Q is outside
    EXPECT_DOUBLE_EQ(fdtd::grade(cpml, ax, 19.5).sigma, smax_hi * std::pow(5.5 / 6, 3));
    const auto r = fdtd::recursion(cpml, ax, 1);
    EXPECT_EQ(r.b, std::exp(-fdtd::grade(cpml, ax, 1).sigma * 0.03));
    EXPECT_NEAR(r.a, r.b - 1, 1e-16);
    const auto out = fdtd::recursion(cpml, ax, 14);
    EXPECT_EQ(out.b, 1.0);
    EXPECT_EQ(out.a, 0.0);
    // α > 0 outside: b = exp(−α·dt), a = 0; κ and order 0 uniform inside.
    fdtd::Cpml c2;
    c2.alpha = 0.5;
    c2.kappa = 3;
    c2.order = 0;
    c2.sigma = 7.0;
    EXPECT_EQ(fdtd::recursion(c2, ax, 10).b, std::exp(-0.5 * 0.03));
    EXPECT_EQ(fdtd::recursion(c2, ax, 10).a, 0.0);
    EXPECT_EQ(fdtd::grade(c2, ax, 3.5).kappa, 3.0);
    EXPECT_EQ(fdtd::grade(c2, ax, 0).sigma, 7.0);
    const auto in = fdtd::recursion(c2, ax, 0.5);
    EXPECT_EQ(in.b, std::exp(-(7.0 / 3 + 0.5) * 0.03));
    EXPECT_EQ(in.a, 7.0 * (in.b - 1) / (3.0 * 3.0 * 0.5 + 3.0 * 7.0));
    // Zero thicknesses: (exp(−α·dt), 0) everywhere.
    const fdtd::AxisLayers bare{10, 0, 0, 0.05, 0.03};
    EXPECT_EQ(fdtd::recursion(c2, bare, 0).b, std::exp(-0.5 * 0.03));
    EXPECT_EQ(fdtd::recursion(cpml, bare, 0).b, 1.0);
}

TEST(Cpml, SlabListsAndTables) {
    Simulation s3 = build(grid(8, 7, 6), ends(Absorbing{2, 1}, Absorbing{1, 2}, Absorbing{2, 2}), 0.5);
    ASSERT_EQ(s3.slabs.size(), 24u);
    Simulation s2 = build(grid(8, 7, 1), ends(Absorbing{2, 3}, Absorbing{1, 2}, Periodic{0}), 0.5);
    ASSERT_EQ(s2.slabs.size(), 16u);
    using fdfd::three::Axis;
    // Axis by axis, low side before high, (E, first), (E, second), (H, first), (H, second).
    struct Want {
        std::size_t start, count;
        fdtd::Field field;
        Axis component, axis;
    };
    const Want want[] = {
        {0, 2, fdtd::Field::E, Axis::Y, Axis::X}, {0, 2, fdtd::Field::E, Axis::Z, Axis::X},
        {0, 2, fdtd::Field::H, Axis::Y, Axis::X}, {0, 2, fdtd::Field::H, Axis::Z, Axis::X},
        {5, 3, fdtd::Field::E, Axis::Y, Axis::X}, {5, 3, fdtd::Field::E, Axis::Z, Axis::X},
        {5, 3, fdtd::Field::H, Axis::Y, Axis::X}, {5, 3, fdtd::Field::H, Axis::Z, Axis::X},
        {0, 1, fdtd::Field::E, Axis::Z, Axis::Y}, {0, 1, fdtd::Field::E, Axis::X, Axis::Y},
        {0, 1, fdtd::Field::H, Axis::Z, Axis::Y}, {0, 1, fdtd::Field::H, Axis::X, Axis::Y},
        {5, 2, fdtd::Field::E, Axis::Z, Axis::Y}, {5, 2, fdtd::Field::E, Axis::X, Axis::Y},
        {5, 2, fdtd::Field::H, Axis::Z, Axis::Y}, {5, 2, fdtd::Field::H, Axis::X, Axis::Y},
    };
    const fdtd::AxisLayers ax{8, 2, 3, 0.05, s2.dt};
    for (std::size_t i = 0; i < 16; ++i) {
        const auto& sl = s2.slabs[i];
        EXPECT_EQ(sl.start, want[i].start) << i;
        EXPECT_EQ(sl.count, want[i].count) << i;
        EXPECT_EQ(sl.field, want[i].field) << i;
        EXPECT_EQ(sl.component, want[i].component) << i;
        EXPECT_EQ(sl.axis, want[i].axis) << i;
        EXPECT_EQ(sl.psi.size(), sl.count * (56 / (sl.axis == Axis::X ? 8 : 7))) << i;
        if (sl.axis == Axis::X)
            for (std::size_t l = 0; l < sl.count; ++l) {
                const double p = static_cast<double>(sl.start + l) + (sl.field == fdtd::Field::H ? 0.5 : 0);
                EXPECT_EQ(sl.b[l], fdtd::recursion(s2.boundaries.cpml, ax, p).b);
                EXPECT_EQ(sl.a[l], fdtd::recursion(s2.boundaries.cpml, ax, p).a);
            }
    }
    // With κ_max = 1 the tables stay ones; with κ_max = 4 the wall positions get 1/4.
    for (double v : s2.inverse_kappa[0]) EXPECT_EQ(v, 1.0);
    Boundaries b = ends(Absorbing{2, 2}, Periodic{0}, Periodic{0});
    b.cpml.kappa = 4;
    Simulation sk = build(grid(8, 3, 1), b, 0.5);
    EXPECT_EQ(sk.inverse_kappa[0][0], 0.25);
    EXPECT_EQ(sk.inverse_kappa[0][2], 1.0);
    EXPECT_EQ(sk.inverse_kappa[0][6], 1.0);   // n − Q is outside
    EXPECT_EQ(sk.inverse_kappa_half[0][7], 1 / (3 * std::pow(1.5 / 2, 3) + 1));
    EXPECT_EQ(sk.stencils[0].coefficients[0][0], 0.25 / 0.05);
    EXPECT_EQ(sk.stencils[1].coefficients[0][7], sk.inverse_kappa_half[0][7] / 0.05);
    EXPECT_EQ(sk.stencils[1].coefficients[1][0], 1 / 0.05);
}

TEST(Cpml, DebugForm) {
    fdtd::Cpml c;
    EXPECT_EQ(c.debug(), "Cpml { reflection: 1e-8, sigma: None, order: 3.0, kappa: 1.0, alpha: 0.0 }");
    c.sigma = 12.5;
    c.alpha = -0.0;
    EXPECT_TRUE(c.valid());   // −0.0 passes wherever ≥ 0 is asked
    EXPECT_EQ(c.debug(), "Cpml { reflection: 1e-8, sigma: Some(12.5), order: 3.0, kappa: 1.0, alpha: -0.0 }");
}

// The frequency-domain form of the ends: absorbing ends keep their cells as
// PMLs (0 and 0 stay bare walls), periodic ends their wavenumber as Bloch
// ends, and the PMLs the CPML's grading.
TEST(Cpml, LatticeFormOfTheEnds) {
    Boundaries b = ends(fdtd::Absorbing{3, 5}, fdtd::Periodic{0.75}, fdtd::Absorbing{0, 0});
    b.cpml.reflection = 1e-5;
    b.cpml.order = 2;
    b.cpml.kappa = 4;
    const fdfd::three::Boundaries3d l = fdtd::lattice_boundaries(b);
    const auto* x = std::get_if<fdfd::three::Pml>(&l.axes[0]);
    const auto* y = std::get_if<fdfd::three::Bloch>(&l.axes[1]);
    const auto* z = std::get_if<fdfd::three::Pml>(&l.axes[2]);
    ASSERT_TRUE(x && y && z);
    EXPECT_EQ(x->low, 3u);
    EXPECT_EQ(x->high, 5u);
    EXPECT_EQ(y->k, 0.75);
    EXPECT_EQ(z->low + z->high, 0u);
    EXPECT_EQ(l.grading.reflection, 1e-5);
    EXPECT_EQ(l.grading.order, 2);
    EXPECT_EQ(l.grading.real_stretch, std::optional<double>(0));
}

TEST(Construction, CopiesAreDeep) {
    Simulation s = build(grid(5, 4, 1), ends(Periodic{1.5}, Absorbing{1, 1}, Periodic{0}), 0.5);
    ASSERT_TRUE(s.bloch);
    EXPECT_FALSE(s.bloch->twin.bloch);
    Simulation c = s;
    c.e[0][3] = 7;
    c.bloch->twin.h[1][2] = 5;
    c.slabs[0].psi[0] = 3;
    EXPECT_EQ(s.e[0][3], 0.0);
    EXPECT_EQ(s.bloch->twin.h[1][2], 0.0);
    EXPECT_EQ(s.slabs[0].psi[0], 0.0);
    EXPECT_NE(c.bloch.get(), s.bloch.get());
}

namespace {

// Each list the simulation gives back, in the order it gives them: the
// bytes it holds and its values' bytes (the twin's after its own).
struct HeldList {
    std::size_t held = 0;
    std::string values;
};
template <class T>
void held_list(std::vector<HeldList>& out, const std::vector<T>& v) {
    out.push_back({v.capacity() * sizeof(T), std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T))});
}
std::vector<HeldList> held_lists(const Simulation& s) {
    std::vector<HeldList> out;
    for (const auto* lists : {&s.e, &s.h, &s.masks, &s.e_coefficients})
        for (const auto& v : *lists) held_list(out, v);
    for (const auto& slab : s.slabs) {
        held_list(out, slab.psi);
        held_list(out, slab.a);
        held_list(out, slab.b);
    }
    s.monitors.each([&](const fdtd::monitors::Dft& d) {
        for (const auto& series : d.series) {
            held_list(out, series.values);
            held_list(out, series.held);
            held_list(out, series.held_twin);
        }
        held_list(out, d.phasors);
    });
    held_list(out, s.captures);
    if (s.bloch)
        for (HeldList& l : held_lists(s.bloch->twin)) out.push_back(std::move(l));
    return out;
}

}  // namespace

// Giving a simulation's memory back asks the stop once per batch of pieces
// of each list of a piece or more (fields, factors, CPML slabs, transforms,
// the twin's), and empties each after its last piece. Stopped at any
// question, it answers false there: the lists before are empty, the lists
// after keep their values, and lists shorter than a piece are left to the
// destructor.
TEST(Construction, GivingBackAsksBeforeEveryBatchOfPieces) {
    Simulation s = build(grid(40, 30, 1), ends(Periodic{1.5}, Absorbing{4, 4}, Periodic{0}), 0.5);
    ASSERT_TRUE(s.bloch);
    const auto f = units::Frequency::natural(0.6);
    ASSERT_TRUE(f);
    ASSERT_TRUE(s.add_dft({0, 0, 0}, {39, 29, 0}, {*f}));
    scramble(s, 3);
    for (int i = 0; i < 3; ++i) s.step();
    constexpr std::size_t piece = 4096;
    for (const std::size_t batch : {1, 3}) {
        const auto questions = [&](const HeldList& l) {
            const std::size_t pieces = l.held < piece ? 0 : (l.held + piece - 1) / piece;
            return (pieces + batch - 1) / batch;
        };
        {
            Simulation c = s;
            const auto before = held_lists(c);
            std::size_t expected = 0, small = 0;
            for (const HeldList& l : before) {
                expected += questions(l);
                small += l.held > 0 && l.held < piece;
            }
            ASSERT_GT(small, 0u);   // the CPML tables
            std::size_t asked = 0;
            EXPECT_TRUE(c.give_back_until([&] { return ++asked, false; }, piece, batch).done());
            EXPECT_EQ(asked, expected) << batch;
            const auto after = held_lists(c);
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i].held, before[i].held < piece ? before[i].held : 0u) << batch << " " << i;
        }
        std::size_t total = 0;
        for (const HeldList& l : held_lists(s)) total += questions(l);
        ASSERT_GT(total, 20u);
        for (std::size_t k = 1; k <= total; ++k) {
            Simulation c = s;
            const auto before = held_lists(c);
            std::size_t asked = 0;
            EXPECT_TRUE(c.give_back_until([&] { return ++asked == k; }, piece, batch).stopped()) << k;
            EXPECT_EQ(asked, k);
            const auto after = held_lists(c);
            std::size_t done = 0;   // questions of the lists before and at the one stopped
            for (std::size_t i = 0; i < after.size(); ++i) {
                const std::size_t q = questions(before[i]);
                if (q > 0 && done + q < k) {
                    EXPECT_EQ(after[i].held, 0u) << batch << " " << k << " " << i;
                } else if (q > 0 && done < k) {
                    EXPECT_EQ(after[i].held, before[i].held) << batch << " " << k << " " << i;   // stopped in it
                } else {
                    EXPECT_EQ(after[i].held, before[i].held) << batch << " " << k << " " << i;
                    EXPECT_TRUE(after[i].values == before[i].values) << batch << " " << k << " " << i;
                }
                done += q;
            }
        }
    }
}
