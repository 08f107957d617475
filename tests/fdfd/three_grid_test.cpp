// The three-dimensional grid: its checks and their messages, the flat-index
// split, the text form, the boundary checks and the subpixel average.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "fdfd/three/grid.hpp"
#include "three_helpers.hpp"

namespace {

using namespace fdfd::three;
using three_test::what_reason;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::string grid_check(const Grid3d& g) {
    auto r = g.check();
    return r ? "ok" : what_reason(r.error());
}

TEST(Grid3d, ChecksAndMessages) {
    const std::size_t huge = std::size_t{1} << 22;  // huge³ = 2^66 wraps to 0 in 64 bits
    const std::size_t big = std::size_t{1} << 21;   // big³ = 2^63 fits, 3N does not
    struct Case {
        Grid3d grid;
        std::string expected;
    } cases[] = {
        {{2, 3, 4, 0.05, 0.05, 0.1, -0.25, 0, 0}, "ok"},
        {{2, 3, 0, 0.05, 0.05, 0.1, 0, 0, 0},
         "fdfd grid|needs cells and positive steps, got 2 x 3 x 0 cells of 0.05 x 0.05 x 0.1 um"},
        {{2, 3, 4, 0.05, 0.05, 0, 0, 0, 0},
         "fdfd grid|needs cells and positive steps, got 2 x 3 x 4 cells of 0.05 x 0.05 x 0 um"},
        {{2, 3, 4, -1, 1, 1, 0, 0, 0}, "fdfd grid|needs cells and positive steps, got 2 x 3 x 4 cells of -1 x 1 x 1 um"},
        {{2, 3, 4, 1, inf, 1, 0, 0, 0}, "fdfd grid|needs cells and positive steps, got 2 x 3 x 4 cells of 1 x inf x 1 um"},
        {{2, 3, 4, 1, 1, nan, 0, 0, 0}, "fdfd grid|needs cells and positive steps, got 2 x 3 x 4 cells of 1 x 1 x NaN um"},
        {{2, 3, 4, 1, 1, 1, 0, nan, 0}, "fdfd grid|its corner must be finite"},
        {{2, 3, 4, 1, 1, 1, 0, 0, -inf}, "fdfd grid|its corner must be finite"},
        // Products that wrap a 64-bit count are refused, not taken modulo 2^64.
        {{huge, huge, huge, 1, 1, 1, 0, 0, 0},
         "fdfd grid|needs cells and positive steps, got 4194304 x 4194304 x 4194304 cells of 1 x 1 x 1 um"},
        {{big, big, big, 1, 1, 1, 0, 0, 0},
         "fdfd grid|needs cells and positive steps, got 2097152 x 2097152 x 2097152 cells of 1 x 1 x 1 um"},
        {{std::size_t{1} << 40, std::size_t{1} << 20, 1, 1, 1, 1, 0, 0, 0},
         "fdfd grid|needs cells and positive steps, got 1099511627776 x 1048576 x 1 cells of 1 x 1 x 1 um"},
    };
    for (const auto& c : cases) EXPECT_EQ(grid_check(c.grid), c.expected) << c.grid.to_text();
}

TEST(Grid3d, CheckedCellsRefusesWrappedProducts) {
    EXPECT_EQ(Grid3d({2, 3, 4}).checked_cells(), 24u);
    EXPECT_EQ(Grid3d({std::size_t{1} << 22, std::size_t{1} << 22, std::size_t{1} << 22}).checked_cells(), std::nullopt);
    // N fits but the bytes of 3N complex values do not.
    EXPECT_EQ(Grid3d({std::size_t{1} << 20, std::size_t{1} << 20, std::size_t{1} << 20}).checked_cells(), std::nullopt);
}

TEST(Grid3d, AtSplitsComponentAndCell) {
    const Grid3d g{2, 3, 4, 1, 1, 1, 0, 0, 0};
    struct Case {
        std::size_t index;
        Axis axis;
        Cell cell;
    } cases[] = {{0, Axis::X, {0, 0, 0}}, {1, Axis::X, {1, 0, 0}}, {24, Axis::Y, {0, 0, 0}}, {71, Axis::Z, {1, 2, 3}}};
    for (const auto& c : cases) {
        const auto [axis, cell] = g.at(c.index);
        EXPECT_EQ(axis, c.axis) << c.index;
        EXPECT_EQ(cell, c.cell) << c.index;
        EXPECT_EQ(g.flat(axis, cell), c.index);
    }
    EXPECT_THROW(g.at(72), error::InvariantFailure);
    EXPECT_THROW(Grid3d{}.at(0), error::InvariantFailure);
}

TEST(Grid3d, TextForm) {
    EXPECT_EQ((Grid3d{10, 12, 1, 0.05, 0.05, 0.1, -0.25, 0.0, 0.0}.to_text()),
              "Grid3d { nx: 10, ny: 12, nz: 1, dx: 0.05, dy: 0.05, dz: 0.1, x0: -0.25, y0: 0.0, z0: 0.0 }");
    EXPECT_EQ((Grid3d{1, 2, 3, 1, 2e-8, 1e16, -0.0, nan, inf}.to_text()),
              "Grid3d { nx: 1, ny: 2, nz: 3, dx: 1.0, dy: 2e-8, dz: 1e16, x0: -0.0, y0: NaN, z0: inf }");
}

TEST(Grid3d, AxesAndYeePositions) {
    EXPECT_EQ(name(Axis::X), "X");
    EXPECT_EQ(name(Axis::Z), "Z");
    EXPECT_EQ(others(Axis::X), std::pair(Axis::Y, Axis::Z));
    EXPECT_EQ(others(Axis::Y), std::pair(Axis::Z, Axis::X));
    EXPECT_EQ(others(Axis::Z), std::pair(Axis::X, Axis::Y));
    const Grid3d g{4, 4, 4, 0.5, 0.25, 2, 1, 2, 3};
    const auto p = g.e_position(Axis::Y, {1, 2, 3});
    EXPECT_EQ(p, (std::array<double, 3>{1.5, 2 + 2.5 * 0.25, 9}));
}

std::string boundary_check(const Boundaries3d& b, const Grid3d& g) {
    auto r = b.check(g);
    return r ? "ok" : what_reason(r.error());
}

TEST(Boundaries3d, ChecksAndMessages) {
    const Grid3d g{10, 6, 4, 1, 1, 1, 0, 0, 0};
    auto with = [](AxisBoundary3d x, double r = 0.5, double m = 0, double kr = 0) {
        return Boundaries3d{{x, Pml{1, 1}, Bloch{0}}, r, m, kr};
    };
    const std::string prefix = "fdfd boundaries|";
    const std::string grading = prefix + "the PML needs a target reflection in (0, 1), an order >= 0 and a real stretch >= 0, got ";
    struct Case {
        Boundaries3d b;
        std::string expected;
    } cases[] = {
        {with(Pml{5, 4}), "ok"},
        {with(Pml{5, 5}), prefix + "PMLs of 5 and 5 cells leave nothing of 10 cells"},
        {with(Pml{10, 0}), prefix + "PMLs of 10 and 0 cells leave nothing of 10 cells"},
        {with(Pml{std::numeric_limits<std::size_t>::max(), 2}),
         prefix + "PMLs of 18446744073709551615 and 2 cells leave nothing of 10 cells"},
        {with(Pml{0, 0}, 0.5, 0, -0.0), "ok"},
        {with(Pml{0, 0}, 0), grading + "0, 0 and 0"},
        {with(Pml{0, 0}, 1), grading + "1, 0 and 0"},
        {with(Pml{0, 0}, nan), grading + "NaN, 0 and 0"},
        {with(Pml{0, 0}, 0.5, -1), grading + "0.5, -1 and 0"},
        {with(Pml{0, 0}, 0.5, inf), grading + "0.5, inf and 0"},
        {with(Pml{0, 0}, 0.5, 0, nan), grading + "0.5, 0 and NaN"},
        {with(Bloch{0}), "ok"},
        {with(Bloch{inf}), prefix + "the Bloch wavenumber must be finite"},
        {with(Bloch{nan}), prefix + "the Bloch wavenumber must be finite"},
        // The grading is checked before the axes; the first failing axis decides.
        {with(Bloch{nan}, 2), grading + "2, 0 and 0"},
        {Boundaries3d{{Pml{9, 1}, Pml{6, 0}, Bloch{0}}, 0.5, 0, 0}, prefix + "PMLs of 9 and 1 cells leave nothing of 10 cells"},
        {Boundaries3d{{Pml{0, 0}, Pml{6, 0}, Pml{0, 4}}, 0.5, 0, 0}, prefix + "PMLs of 6 and 0 cells leave nothing of 6 cells"},
    };
    for (const auto& c : cases) EXPECT_EQ(boundary_check(c.b, g), c.expected);
}

TEST(Averaged, UniformHalfNormalAndHalfParallel) {
    const double e1 = 2.25, e2 = 12.25;
    const std::array<double, 3> centre{0.3, -0.2, 0.7}, steps{0.1, 0.2, 0.05};
    const Complex uniform = averaged([](double, double, double) { return 3.5; }, centre, steps, Axis::Y, 8);
    EXPECT_NEAR(uniform.real(), 3.5, 1e-14);
    EXPECT_EQ(uniform.imag(), 0);
    // A plane through the centre normal to y: harmonic mean for Ey,
    // arithmetic mean for Ex and Ez.
    auto split = [&](double, double y, double) { return y < centre[1] ? e1 : e2; };
    for (std::size_t n : {2u, 8u}) {
        EXPECT_NEAR(averaged(split, centre, steps, Axis::Y, n).real(), 2 * e1 * e2 / (e1 + e2), 1e-13);
        EXPECT_NEAR(averaged(split, centre, steps, Axis::X, n).real(), (e1 + e2) / 2, 1e-13);
        EXPECT_NEAR(averaged(split, centre, steps, Axis::Z, n).real(), (e1 + e2) / 2, 1e-13);
    }
    // 512 callback calls at the slice midpoints of the box.
    int calls = 0;
    bool inside = true;
    averaged(
        [&](double x, double y, double z) {
            ++calls;
            for (auto [p, q] : {std::pair{x, 0}, {y, 1}, {z, 2}})
                inside = inside && std::abs(p - centre[q]) < steps[q] / 2 && std::abs(p - centre[q]) > steps[q] / 32;
            return 1.0;
        },
        centre, steps, Axis::Z, 8);
    EXPECT_EQ(calls, 512);
    EXPECT_TRUE(inside);
}

// The real average gives the bits of the complex one's real part, on the
// real path and off it (a sample too small for the real quotients): with up
// to 8 samples an axis it keeps the samples taken before it left the real
// path and asks the callback for the rest only (n³ calls in all); with more
// it asks the complex average for all of them again.
TEST(Averaged, RealAverageOnEitherSideOfTheKeptSamples) {
    const std::array<double, 3> centre{0.3, -0.2, 0.7}, steps{0.1, 0.2, 0.05};
    for (const std::size_t n : {std::size_t{8}, std::size_t{9}}) {
        for (const double high : {12.25, 0x1p-600}) {
            std::size_t calls = 0;
            const auto eps = [&](double, double y, double) {
                ++calls;
                return y < centre[1] ? 2.25 : high;
            };
            const Complex want = averaged(eps, centre, steps, Axis::Y, n);
            calls = 0;
            const double got = averaged_real(eps, centre, steps, Axis::Y, n);
            EXPECT_EQ(got, want.real()) << n << " " << high;
            const std::size_t all = n * n * n;
            if (high == 12.25 || n <= 8)
                EXPECT_EQ(calls, all) << n << " " << high;
            else
                EXPECT_GT(calls, all) << n << " " << high;
        }
    }
}

}  // namespace
