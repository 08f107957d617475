// Port modes against the analytic slab, mode sources, amplitudes and the
// S-matrix: straight guides, reciprocity, power and refusals.
#include <atomic>
#include <cmath>
#include <limits>

#include <oneapi/tbb/task_arena.h>

#include "helpers.hpp"

using fdfd::Grid2d;
using fdfd::Solver2d;
using fdfd::ports::Direction;
using fdfd::ports::Port;
using fdfd::ports::PortMode;
using fdfd_test::C;
using fdfd_test::error_of;

namespace {

constexpr double kWavelength = 1.55;
// Free-space wavenumber in 1/µm, about 4.054. Tests that compare with the solver's modes rely on
// it matching the wavelength given to the solver.
const double kK0 = 2 * std::numbers::pi / kWavelength;

// A two-port problem along x with 12-cell PMLs, ports 2 cells clear of them.
struct TwoPort {
    Grid2d grid;
    Solver2d solver;
    std::vector<Port> ports;
};

// With 72 columns the PMLs fill columns 0 to 11 and 60 to 71, and the ports sit at columns 14 and
// 55. The left port faces Forward and the right one Backward, so both launch into the stretch
// between them. The mode is taken from the cross-section at its own port's column, so eps may
// differ between the two ends.
TwoPort two_port(bool h, const fdfd::Permittivity& eps, std::size_t nx = 72, std::size_t ny = 60, double step = 0.05) {
    const Grid2d g = fdfd_test::grid(nx, ny, step);
    auto s = Solver2d::new_on(g, h, eps, fdfd_test::pml(12, 12), backend::Choice::own(), kWavelength);
    EXPECT_TRUE(s) << error_of(s);
    auto left = s->port_modes_within(14, 0, ny, 1);
    auto right = s->port_modes_within(nx - 17, 0, ny, 1);
    EXPECT_TRUE(left && right) << error_of(left) << error_of(right);
    std::vector<Port> ports = {{left->at(0), Direction::Forward}, {right->at(0), Direction::Backward}};
    return TwoPort{g, std::move(*s), std::move(ports)};
}

double asymmetry(const std::vector<std::vector<C>>& s) {
    // Expects a square matrix. The result is the largest |S[i][j] − S[j][i]|, which is 0 for an
    // empty or a one-port matrix.
    double worst = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        for (std::size_t j = 0; j < s.size(); ++j) worst = std::max(worst, std::abs(s[i][j] - s[j][i]));
    return worst;
}

}  // namespace

TEST(PortModes, AgreeWithTheAnalyticSlabAndConvergeAtSecondOrder) {
    // A slab 0.5 µm wide (faces on cell boundaries) of index √12.11 in
    // √2.085, closed by walls 1.5 µm away: the guided modes barely see them.
    const double n1 = std::sqrt(12.11), n2 = std::sqrt(2.085);
    for (bool h : {false, true}) {
        // The polarisation flag selects the slab relation too: with H along z the index ratio
        // n1²/n2² enters, with E along z it is 1.
        const std::vector<double> exact = fdfd_test::slab_betas(kK0, n1, n2, 0.5, h);
        ASSERT_GE(exact.size(), 2u);
        double previous = 0;
        for (double step : {0.02, 0.01}) {
            // Rounding guards against a quotient just below the whole number. The steps give 175
            // and 350 rows, and the core face then lies 75 and 150 cells from the wall, on a cell
            // boundary both times, so the material is sampled without a shifted interface that
            // would spoil the convergence order.
            const auto ny = static_cast<std::size_t>(std::lround(3.5 / step));
            const Grid2d g = fdfd_test::grid(6, ny, step);
            auto s = Solver2d::build(g, h, fdfd_test::strip(0.5), fdfd::Boundaries2d{fdfd::Pml{0, 0}, fdfd::Pml{0, 0}, {1e-8, 3, std::nullopt}},
                                     fdfd_test::own_plan(), kWavelength);
            ASSERT_TRUE(s) << error_of(s);
            auto modes = s->port_modes_within(2, 0, ny, 2);
            ASSERT_TRUE(modes) << error_of(modes);
            ASSERT_EQ(modes->size(), 2u);
            const double error = std::abs((*modes)[0].beta.real() - exact[0]) / exact[0];
            // The bound shrinks with the square of the step: 4e-3 at 0.02 and 1e-3 at 0.01.
            EXPECT_LT(error, 4e-3 * (step / 0.02) * (step / 0.02)) << h << " " << step;
            EXPECT_LT(std::abs((*modes)[1].beta.real() - exact[1]) / exact[1], 1e-2) << h << " " << step;
            EXPECT_LT(std::abs((*modes)[0].beta.imag()), 1e-9);
            // Skipped on the coarse grid, which has no earlier error to compare with. Halving the
            // step should divide the error by (0.02/0.01)² = 4, and 3 leaves room for higher-order
            // terms and the walls.
            if (previous > 0) {
                EXPECT_GT(previous / error, 3.0) << h;  // second order: about 4
            }
            previous = error;
            for (const PortMode& m : *modes) {
                // A mode's share of its own profile is 1, which fixes the normalisation that
                // amplitudes are measured in.
                EXPECT_NEAR(std::abs(m.share(m.profile) - C(1)), 0, 1e-12);
                // Checks the sign convention: the profile is real and not negative at its largest
                // entry. With >= a tie goes to the later row, which matters for an odd mode, whose
                // two lobes are equally high with opposite signs.
                std::size_t top = 0;
                for (std::size_t j = 0; j < ny; ++j)
                    if (std::abs(m.profile[j]) >= std::abs(m.profile[top])) top = j;
                EXPECT_GE(m.profile[top].real(), 0);
                EXPECT_EQ(m.column, 2u);
                EXPECT_EQ(m.h_along_z, h);
            }
            EXPECT_GE((*modes)[0].beta.real(), (*modes)[1].beta.real());
        }
    }
}

TEST(PortModes, Refusals) {
    const Grid2d g = fdfd_test::grid(20, 12, 0.05);
    auto s = Solver2d::build(g, false, fdfd_test::strip(0.2), fdfd_test::pml(4, 2), fdfd_test::own_plan(), 1.55);
    ASSERT_TRUE(s);
    struct Case {
        std::size_t column, first, end;
    };
    const char* column = "fdfd port|column {} must be two cells clear of the PMLs (4 and 4 cells) and the ends of 20 columns";
    auto col = [&](std::size_t c) {
        std::string t = column;
        return t.replace(t.find("{}"), 2, std::to_string(c));
    };
    // With 4 PML cells on 20 columns the accepted columns run from 4 + 2 = 6 to 20 − 4 − 3 = 13,
    // so 5 and 14 are the first refused on either side. The window's end is exclusive: 0 to 2
    // holds just two rows. The reversed window and the largest size_t value would wrap round in
    // careless unsigned arithmetic and look valid.
    const std::vector<std::pair<Case, std::string>> cases = {
        {{8, 0, 2}, "fdfd port|the window, rows 0 to 2, must have 3 rows or more on the grid's 12"},
        {{8, 10, 13}, "fdfd port|the window, rows 10 to 13, must have 3 rows or more on the grid's 12"},
        {{8, 5, 5}, "fdfd port|the window, rows 5 to 5, must have 3 rows or more on the grid's 12"},
        {{8, 7, 3}, "fdfd port|the window, rows 7 to 3, must have 3 rows or more on the grid's 12"},
        {{5, 0, 12}, col(5)},
        {{14, 0, 12}, col(14)},
        {{std::size_t(-1), 0, 12}, col(std::size_t(-1))},
        {{6, 0, 12}, "(no error)"},
        {{13, 0, 12}, "(no error)"},
    };
    for (const auto& [c, want] : cases)
        EXPECT_EQ(error_of(s->port_modes_within(c.column, c.first, c.end, 1)), want) << c.column;
    // Column 8 and the full window are acceptable on this grid, so the refusal can come from the
    // periodic sides alone.
    auto bloch_y = Solver2d::build(g, false, fdfd_test::strip(0.2),
                                   fdfd::Boundaries2d{fdfd::Pml{4, 4}, fdfd::Bloch{0}, {1e-8, 3, std::nullopt}}, fdfd_test::own_plan(), 1.55);
    ASSERT_TRUE(bloch_y);
    EXPECT_EQ(error_of(bloch_y->port_modes_within(8, 0, 12, 1)),
              "fdfd port|a port needs PMLs or walls along y, not Bloch-periodic sides");
}

TEST(PortModes, PropagationConstantInvertsTheCentredDifference) {
    // μ above 4/dx² gives Re beta = π/dx with a negative imaginary part;
    // a negative μ a purely imaginary beta; check through a tiny closed box
    // whose 1-D modes are known: walls 3 rows apart, ε uniform.
    const Grid2d g{6, 3, 0.5, 0.05, 0, 0};
    auto s = Solver2d::build(g, false, [](double, double) { return 1.0; },
                             fdfd::Boundaries2d{fdfd::Pml{0, 0}, fdfd::Pml{0, 0}, {1e-8, 3, std::nullopt}}, fdfd_test::own_plan(), 1.55);
    ASSERT_TRUE(s);
    auto modes = s->port_modes_within(2, 0, 3, 3);
    ASSERT_TRUE(modes) << error_of(modes);
    ASSERT_EQ(modes->size(), 3u);
    for (const PortMode& m : *modes) {
        // −μ = (e^{iβdx} − 2 + e^{−iβdx})/dx² must equal the 1-D eigenvalue.
        const C e = std::exp(C(0, 1) * m.beta * 0.5);
        const C mu = -(e - 2.0 + 1.0 / e) / 0.25;
        // Rayleigh quotient of the profile under the 1-D wall operator.
        const double k02 = kK0 * kK0;
        // Applies k0² plus the second difference along y, with 0.0025 = dy². Neighbours beyond
        // rows 0 and 2 are left out, which is the same as a zero field at the walls. The
        // eigenvalues are k0² − 800 and k0² − 800 ± 400√2, about −218, −784 and −1349.
        std::vector<C> mp(3);
        for (int j = 0; j < 3; ++j) {
            mp[j] = (k02 - 2 / 0.0025) * m.profile[j];
            if (j > 0) mp[j] += m.profile[j - 1] / 0.0025;
            if (j < 2) mp[j] += m.profile[j + 1] / 0.0025;
        }
        // An eigenvector satisfies this relation row by row; the middle row, the one with both
        // neighbours, is compared.
        EXPECT_NEAR(std::abs(mp[1] - mu * m.profile[1]), 0, 1e-8 * std::abs(mu));
    }
    // All three 1-D eigenvalues are strongly negative here: beta imaginary.
    for (const PortMode& m : *modes) {
        EXPECT_NEAR(m.beta.real(), 0, 1e-12);
        EXPECT_GT(std::abs(m.beta.imag()), 0);
    }
    // μ above 4/dx² (z > 1): Re beta = π/dx, Im beta < 0; μ < 0: beta
    // purely imaginary; in both the centred difference gives back −μ.
    for (const auto& [mu, dx] : {std::pair{5.0, 1.0}, std::pair{1e4, 0.05}, std::pair{-3.0, 0.1}, std::pair{2.0, 0.1}}) {
        const C beta = fdfd::ports::propagation_constant(C(mu, 0), dx);
        if (mu > 4 / (dx * dx)) {
            EXPECT_DOUBLE_EQ(beta.real(), std::numbers::pi / dx);
            EXPECT_LT(beta.imag(), 0);
        } else if (mu < 0) {
            EXPECT_EQ(beta.real(), 0);
            EXPECT_NE(beta.imag(), 0);
        } else {
            EXPECT_NEAR(beta.imag(), 0, 1e-12 * std::abs(beta));
        }
        const C e = std::exp(C(0, 1) * beta * dx);
        EXPECT_NEAR(std::abs(-(e - 2.0 + 1.0 / e) / (dx * dx) - mu), 0, 1e-9 * std::abs(mu));
    }
}

TEST(Sources, ModeSourceLivesBesideTheMaskEdge) {
    TwoPort p = two_port(false, fdfd_test::strip(0.5), 40, 30);
    // The ports are at columns 14 and 23. Forward fills the port's column and the one before it;
    // backward fills the two after it, which is the mirror image about the midpoint between the
    // port's column and the next.
    for (const auto& [port, cols] : {std::pair{p.ports[0], std::pair<std::size_t, std::size_t>{13, 14}},
                                     std::pair{p.ports[1], std::pair<std::size_t, std::size_t>{24, 25}}}) {
        const auto b = p.solver.mode_source(port.mode, port.direction);
        ASSERT_EQ(b.size(), p.grid.cells());
        double inside = 0;
        for (std::size_t k = 0; k < b.size(); ++k) {
            // Cells are numbered with x running fastest, so the remainder by nx is the column.
            const std::size_t ix = k % p.grid.nx;
            if (ix == cols.first || ix == cols.second) inside += std::abs(b[k]);
            else EXPECT_EQ(b[k], C(0)) << k;
        }
        // Keeps an all-zero source from passing.
        EXPECT_GT(inside, 0);
    }
}

TEST(Sources, LaunchedModeIsMeasuredWithUnitAmplitude) {
    TwoPort p = two_port(false, fdfd_test::strip(0.5));
    auto field = p.solver.solve_system(p.solver.mode_source(p.ports[0].mode, Direction::Forward));
    ASSERT_TRUE(field);
    // The pair holds the forward and the backward amplitude at the mode's line. The backward one
    // should nearly vanish, since a uniform guide reflects nothing and the PML very little.
    auto [a, b] = field->mode_amplitudes(p.ports[0].mode);
    EXPECT_NEAR(std::abs(a - C(1)), 0, 1e-4);
    EXPECT_LT(std::abs(b), 1e-3);
    // Downstream the wave has advanced by beta·distance with unit modulus.
    PortMode far = p.ports[1].mode;
    auto [fa, fb] = field->mode_amplitudes(far);
    // The columns are unsigned, so the downstream one must come first. Here it is (55 − 14)·0.05 =
    // 2.05 µm.
    const double distance = static_cast<double>(far.column - p.ports[0].mode.column) * p.grid.dx;
    EXPECT_NEAR(std::abs(fa - std::exp(C(0, 1) * p.ports[0].mode.beta * distance)), 0, 1e-3);
    EXPECT_LT(std::abs(fb), 1e-3);
}

TEST(SMatrix, StraightGuideTransmitsEverything) {
    for (bool h : {false, true}) {
        TwoPort p = two_port(h, fdfd_test::strip(0.5));
        auto s = p.solver.s_matrix(p.ports);
        ASSERT_TRUE(s) << error_of(s);
        EXPECT_NEAR(std::abs((*s)[1][0]), 1.0, 1e-3) << h;
        EXPECT_NEAR(std::abs((*s)[0][1]), 1.0, 1e-3) << h;
        EXPECT_LT(std::abs((*s)[0][0]), 1e-2) << h;
        EXPECT_LT(std::abs((*s)[1][1]), 1e-2) << h;
        // The phase: beta times the distance between the port lines.
        const double distance = static_cast<double>(p.ports[1].mode.column - p.ports[0].mode.column) * p.grid.dx;
        // Dividing by the expected phase factor before taking the argument leaves an angle near 0.
        // Comparing the angles themselves would fail on whole turns, as beta·distance exceeds π
        // here.
        EXPECT_NEAR(std::arg((*s)[1][0] / std::exp(C(0, 1) * p.ports[0].mode.beta * distance)), 0, 1e-3) << h;
    }
}

TEST(SMatrix, JunctionIsReciprocalAndConservesPower) {
    // A 0.5 µm guide widening to 0.9 µm (offset) with a scatterer: S11 ≠ S22.
    auto junction = [](double x, double y) {
        if (x > 1.5 && x < 1.8 && y > 0.3 && y < 0.6) return 6.0;
        if (x < 1.7) return std::fabs(y) < 0.25 ? 12.11 : 2.085;
        return y > -0.3 && y < 0.6 ? 12.11 : 2.085;
    };
    for (bool h : {false, true}) {
        TwoPort p = two_port(h, junction);
        // A third port: the second mode of the wide guide.
        auto wide = p.solver.port_modes_within(p.ports[1].mode.column, 0, p.grid.ny, 2);
        ASSERT_TRUE(wide && wide->size() == 2);
        std::vector<Port> ports = p.ports;
        // This port shares its line and direction with port 1. That is allowed because the two
        // modes have different profiles, so their amplitudes remain distinguishable.
        ports.push_back({(*wide)[1], Direction::Backward});
        auto s = p.solver.s_matrix(ports);
        ASSERT_TRUE(s) << error_of(s);
        EXPECT_LT(asymmetry(*s), 1e-9) << h;
        // A largest singular value of at most 1 means that no combination of incoming waves gives
        // more power than it brings. It may be smaller, since the junction can radiate into the
        // PMLs.
        EXPECT_LE(fdfd_test::norm2(*s), 1 + 1e-6) << h;
        EXPECT_GT(std::abs((*s)[0][0]), 1e-3) << h;  // a real scatterer
    }
}

TEST(SMatrix, ThreadCountDoesNotChangeIt) {
    auto run = [](int threads) {
        std::vector<std::vector<C>> out;
        oneapi::tbb::task_arena arena(threads);
        // Building the problem, finding the modes and solving all run inside the arena, so its
        // thread limit holds for their TBB work too. The results are then compared exactly,
        // without a tolerance.
        arena.execute([&] {
            TwoPort p = two_port(false, fdfd_test::strip(0.5));
            out = *p.solver.s_matrix(p.ports);
        });
        return out;
    };
    EXPECT_EQ(run(1), run(3));
}

TEST(SMatrix, StopIsAskedBeforeEachPortsSolveAndItsRefinement) {
    TwoPort p = two_port(false, fdfd_test::strip(0.5));
    // Atomic because the ports may be solved on several threads that ask at the same time.
    std::atomic<std::size_t> asked = 0;
    auto s = p.solver.s_matrix(p.ports, [&asked] {
        ++asked;
        return true;
    });
    EXPECT_EQ(error_of(s), "(stopped)");
    EXPECT_GE(asked.load(), 1u);
    // A port that is told to stop doesn't ask again, so the count can't exceed the number of
    // ports; how many ask before the stop takes hold may vary.
    EXPECT_LE(asked.load(), p.ports.size());
    // One port: asked before its solve, then before the refinement.
    asked = 0;
    // The first question gets false and lets the solve run; the second gets true and stops the
    // work before the refinement. With one port the count is exact.
    auto late = p.solver.s_matrix(std::vector<Port>{p.ports[0]}, [&asked] { return ++asked >= 2; });
    EXPECT_EQ(error_of(late), "(stopped)");
    EXPECT_EQ(asked.load(), 2u);
    // Never stopped: the same bits as without a stop.
    EXPECT_EQ(*p.solver.s_matrix(p.ports, [] { return false; }), *p.solver.s_matrix(p.ports));
}

TEST(SMatrix, Refusals) {
    TwoPort p = two_port(false, fdfd_test::strip(0.5));
    const std::string foreign = "fdfd port|a port's mode must come from this problem's port_modes";
    // Another polarisation.
    TwoPort te = two_port(true, fdfd_test::strip(0.5));
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{p.ports[0], te.ports[1]})), foreign);
    // Another row count.
    TwoPort taller = two_port(false, fdfd_test::strip(0.5), 72, 64);
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{taller.ports[0]})), foreign);
    // The same height on a longer grid: its line lies beyond this field.
    TwoPort longer = two_port(false, fdfd_test::strip(0.5), 120, 60);
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{longer.ports[1]})), foreign);
    // The same grid at another wavelength.
    auto other = Solver2d::new_on(p.grid, false, fdfd_test::strip(0.5), fdfd_test::pml(12, 12), backend::Choice::own(), 1.3);
    ASSERT_TRUE(other);
    auto other_modes = other->port_modes_within(14, 0, 60, 1);
    ASSERT_TRUE(other_modes);
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{{(*other_modes)[0], Direction::Forward}})), foreign);
    // Two ports on one line and direction: no S-matrix.
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{p.ports[0], p.ports[0]})),
              "fdfd|the ports' incoming amplitudes form a singular matrix, so there is no S-matrix: do two ports "
              "share a line and a direction?");
    // beta·dx at 0 or π: forward and backward can't be told apart.
    Port flat = p.ports[0];
    flat.mode.beta = 0;
    EXPECT_EQ(error_of(p.solver.s_matrix(std::vector<Port>{flat})),
              "fdfd port|port 0's mode has beta·dx = 0+0i, where its forward and backward waves can't be told apart");
    flat.mode.beta = std::numbers::pi / p.grid.dx;
    // The altered port comes second here, so the message must name port 1. Just the start of the
    // text is compared, which leaves the further digits of π open.
    auto pi = p.solver.s_matrix(std::vector<Port>{p.ports[1], flat});
    EXPECT_TRUE(error_of(pi).starts_with("fdfd port|port 1's mode has beta·dx = 3.14159")) << error_of(pi);
    // No ports: an empty matrix.
    auto none = p.solver.s_matrix(std::vector<Port>{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}
