// Port modes of a plane of the Yee lattice and the projection onto them: the
// checks, a slab against its analytic modes at second order, a silicon strip
// on two grids, unit norm and power, the forward/backward round trip,
// linearity, and the refusals of modes and fields that don't fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fdfd/three/ports.hpp"
#include "three_helpers.hpp"

namespace {

using namespace fdfd::three;
using three_test::what_reason;
using fdfd::three::ports::PortMode3d;
using C = std::complex<double>;

// A z-invariant cross-section ε(x, y) sampled at every E node of the grid
// with the subpixel average (4 samples per axis).
std::vector<C> sample(const Grid3d& g, const std::function<double(double, double)>& eps) {
    std::vector<C> out(g.entries());
    for (std::size_t f = 0; f < out.size(); ++f) {
        const auto [c, cell] = g.at(f);
        out[f] = averaged([&](double x, double y, double) { return eps(x, y); }, g.e_position(c, cell), g.steps(), c, 4);
    }
    return out;
}

// The effective index of the fundamental even mode of a symmetric slab
// (core n1 of width w in n2), TE (field along the interfaces) or TM, by
// bisection of κ·tan(κ·w/2) = r·γ with r = 1 (TE) or (n1/n2)² (TM).
double slab_index(double k0, double n1, double n2, double w, bool tm) {
    const double r = tm ? (n1 * n1) / (n2 * n2) : 1.0;
    auto f = [&](double n) {
        const double kappa = k0 * std::sqrt(n1 * n1 - n * n);
        const double gamma = k0 * std::sqrt(n * n - n2 * n2);
        return kappa * std::tan(kappa * w / 2) - r * gamma;
    };
    // The fundamental lies where κ·w/2 < π/2.
    double lo = std::max(n2, std::sqrt(n1 * n1 - std::pow(std::numbers::pi / (k0 * w), 2))) + 1e-12;
    double hi = n1 - 1e-12;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        (f(mid) > 0 ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

constexpr double k0_1550 = 6.283185307179586 / 1.55;
constexpr double n_si = 3.476, n_ox = 1.444;

// The fraction of a mode's transverse field that lies along u.
double u_fraction(const PortMode3d& m) {
    double u = 0, all = 0;
    for (std::size_t i = 0; i < m.e_transverse.size(); ++i) {
        const double a = std::norm(m.e_transverse[i]);
        all += a;
        if (i < m.nu * m.nv) u += a;
    }
    return u / all;
}

struct SlabErrors {
    double te, tm;
};

// A silicon slab 0.3 µm wide along x in oxide, invariant along y (one
// periodic cell), modes travelling along z, cell step h on every axis.
SlabErrors slab_errors(double h) {
    const double w = 0.3, span = 2.4;
    const std::size_t nx = static_cast<std::size_t>(std::lround(span / h));
    const Grid3d g{nx, 1, 5, h, h, h, -span / 2, 0, 0};
    const Lattice l = Lattice::make(g, {{Pml{0, 0}, Bloch{0}, Pml{0, 0}}, 1e-8, 3, 0}, k0_1550);
    const auto eps = sample(g, [&](double x, double) { return std::abs(x) < w / 2 ? n_si * n_si : n_ox * n_ox; });
    auto modes = l.port_modes(eps, Axis::Z, 2, {0, nx, 0, 1}, 2);
    EXPECT_TRUE(modes);
    EXPECT_EQ(modes->size(), 2u);
    SlabErrors e{NAN, NAN};
    for (const auto& m : *modes) {
        const double n = m.beta.real() / k0_1550;
        EXPECT_GT(m.power, 0);
        if (u_fraction(m) > 0.99)
            e.tm = n - slab_index(k0_1550, n_si, n_ox, w, true);  // E across the slab
        else if (u_fraction(m) < 0.01)
            e.te = n - slab_index(k0_1550, n_si, n_ox, w, false);
    }
    return e;
}

TEST(PortModes, SlabConvergesToTheAnalyticModesAtSecondOrder) {
    const SlabErrors coarse = slab_errors(0.025), fine = slab_errors(0.0125);
    for (auto [c, f] : {std::pair{coarse.te, fine.te}, {coarse.tm, fine.tm}}) {
        EXPECT_LT(std::abs(f), 5e-3);
        EXPECT_GT(c / f, 3.5);
        EXPECT_LT(c / f, 4.5);
        // Richardson's extrapolation of the two grids meets the analytic index.
        EXPECT_LT(std::abs((4 * f - c) / 3), 1e-4);
    }
}

// A silicon strip 0.5 × 0.22 µm in oxide, modes along z in a window of
// conducting walls: cell step h across, h along z.
std::vector<PortMode3d> strip_modes(double h, std::size_t count) {
    const double wx = 1.6, wy = 1.2;
    const std::size_t nx = static_cast<std::size_t>(std::lround(wx / h));
    const std::size_t ny = static_cast<std::size_t>(std::lround(wy / h));
    const Grid3d g{nx, ny, 5, h, h, h, -wx / 2, -wy / 2, 0};
    const Lattice l = Lattice::make(g, {{Pml{0, 0}, Pml{0, 0}, Pml{0, 0}}, 1e-8, 3, 0}, k0_1550);
    const auto eps = sample(g, [](double x, double y) {
        return std::abs(x) < 0.25 && std::abs(y) < 0.11 ? n_si * n_si : n_ox * n_ox;
    });
    auto modes = l.port_modes(eps, Axis::Z, 2, {0, nx, 0, ny}, count);
    EXPECT_TRUE(modes);
    return modes ? *modes : std::vector<PortMode3d>{};
}

TEST(PortModes, SiliconStripOnTwoGrids) {
    const auto coarse = strip_modes(0.04, 2), fine = strip_modes(0.02, 2);
    ASSERT_EQ(coarse.size(), 2u);
    ASSERT_EQ(fine.size(), 2u);
    // The fundamental TE-like mode (E mostly along the strip's width) leads.
    EXPECT_GT(u_fraction(fine[0]), 0.9);
    const double nc = coarse[0].beta.real() / k0_1550, nf = fine[0].beta.real() / k0_1550;
    // Between the oxide and the 0.22 µm slab's TE index, and settling.
    EXPECT_GT(nf, n_ox);
    EXPECT_LT(nf, slab_index(k0_1550, n_si, n_ox, 0.22, false));
    EXPECT_LT(std::abs(nc - nf), 0.02);
    for (const auto& m : fine) {
        // A lossless guided mode of unit reciprocity norm carries unit power.
        EXPECT_NEAR(m.power, 1, 1e-9);
        EXPECT_GT(m.beta.real(), std::abs(m.beta.imag()));
    }
    EXPECT_GE(fine[0].beta.real(), fine[1].beta.real());
}

// A plane normal to y (u = z, v = x) with PMLs along y and z, walls along x
// and a dielectric strip: four modes, some of them evanescent or in the PML.
struct Problem {
    Grid3d grid{18, 10, 16, 0.1, 0.08, 0.12, 0, 0, 0};
    Lattice lattice = Lattice::make(grid, {{Pml{0, 0}, Pml{2, 2}, Pml{3, 3}}, 1e-6, 2, 0.5}, 4.0);
    std::vector<C> eps = sample3(grid);
    std::vector<PortMode3d> modes;

    static std::vector<C> sample3(const Grid3d& g) {
        std::vector<C> out(g.entries());
        for (std::size_t f = 0; f < out.size(); ++f) {
            const auto [c, cell] = g.at(f);
            out[f] = averaged([](double x, double, double z) { return std::abs(x - 0.9) < 0.3 && std::abs(z - 0.96) < 0.25 ? 12.0 : 2.0; },
                              g.e_position(c, cell), g.steps(), c, 4);
        }
        return out;
    }
    Problem() {
        auto m = lattice.port_modes(eps, Axis::Y, 4, {0, 16, 1, 17}, 4);
        EXPECT_TRUE(m);
        if (m) modes = std::move(*m);
    }
};

const Problem& problem() {
    static const Problem p;
    return p;
}

// A stop while a plane's operator is assembled: one question at entry, one
// after every `kPortNodesPerPoll` nodes; the first true answer gives nothing
// and is the last question. The plane is a line of cells across a grid one
// periodic cell thick, whose modes the chain solver finds without asking.
TEST(PortModes, AssemblyAsksTheStopByNodes) {
    const Grid3d g{6, 9000, 1, 0.05, 0.05, 0.05, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Pml{0, 0}, Pml{0, 0}, Bloch{0}}, 1e-6, 3, 0}, k0_1550);
    const std::vector<C> eps(g.entries(), C(2, 0));
    // About 2 · 9000 nodes on the plane (walls aside): four questions while
    // assembling.
    const std::size_t all = 1 + 4;
    std::size_t polls = 0;
    auto solved = l.port_modes_until(eps, Axis::X, 2, {0, 9000, 0, 1}, 2, [&] { return ++polls > all; });
    ASSERT_FALSE(solved.failed()) << what_reason(solved.error());
    EXPECT_TRUE(solved.done());
    EXPECT_EQ(polls, all);
    for (const std::size_t at : {std::size_t{1}, std::size_t{2}, all}) {
        polls = 0;
        auto modes = l.port_modes_until(eps, Axis::X, 2, {0, 9000, 0, 1}, 2, [&] { return ++polls >= at; });
        EXPECT_TRUE(modes.stopped()) << at;
        EXPECT_EQ(polls, at);
    }
}

TEST(PortModes, ModesAreSortedNormalisedAndCarryPositivePower) {
    const auto& p = problem();
    ASSERT_EQ(p.modes.size(), 4u);
    bool evanescent_seen = false;
    for (std::size_t i = 0; i < p.modes.size(); ++i) {
        const auto& m = p.modes[i];
        const bool propagating = std::abs(m.beta.real()) > std::abs(m.beta.imag());
        EXPECT_FALSE(propagating && evanescent_seen) << "propagating modes come first";
        evanescent_seen = evanescent_seen || !propagating;
        if (propagating) {
            EXPECT_GT(m.power, 0) << i;
            EXPECT_GT(m.beta.real(), 0) << i;
        } else {
            EXPECT_GE(m.beta.imag(), 0) << i;
        }
        if (i > 0 && propagating) {
            EXPECT_GE(std::abs(p.modes[i - 1].beta.real()), std::abs(m.beta.real()));
        }
        EXPECT_EQ(m.normal, Axis::Y);
        EXPECT_EQ(m.plane, 4u);
        EXPECT_EQ(m.nu, 16u);
        EXPECT_EQ(m.nv, 18u);
        EXPECT_EQ(m.k0, 4.0);
        EXPECT_EQ(m.step, 0.08);
        // (2/d)·sin(K·d/2) = β with β² an eigenvalue: K is the lattice's own.
        // The largest transverse value has a non-negative real part.
        double largest = 0;
        C at_largest;
        for (C e : m.e_transverse)
            if (std::abs(e) >= largest) {
                largest = std::abs(e);
                at_largest = e;
            }
        EXPECT_GE(at_largest.real(), 0);
        // Nothing outside the window: u (z) cells 0..15 all inside, v (x)
        // nodes of Ez at x = 1 lie on the window's edge and vanish.
        for (std::size_t a = 0; a < m.nu; ++a) EXPECT_EQ(m.e_transverse[a + m.nu * 1], C(0, 0));
    }
}

TEST(PortModes, ValueAtAnchors) {
    const auto& m = problem().modes.front();
    const Cell here{5, 4, 7}, next{5, 5, 7};
    const std::size_t at = 7 + m.nu * 5;
    EXPECT_EQ(m.value_at(Axis::Z, here, false), m.e_transverse[at]);
    EXPECT_EQ(m.value_at(Axis::X, here, false), m.e_transverse[m.nu * m.nv + at]);
    EXPECT_EQ(m.value_at(Axis::Y, here, false), m.e_normal[at]);
    EXPECT_EQ(m.value_at(Axis::Z, here, true), m.e_transverse[at]);
    const C phase = std::exp(C(0, 1) * m.beta * m.step);
    EXPECT_LT(std::abs(m.value_at(Axis::Y, here, true) - (-m.e_normal[at] / phase)), 1e-14 * std::abs(m.e_normal[at]));
    EXPECT_LT(std::abs(m.value_at(Axis::Z, next, false) - m.e_transverse[at] * phase), 1e-14 * std::abs(m.e_transverse[at]));
    EXPECT_LT(std::abs(m.value_at(Axis::Z, next, true) - m.e_transverse[at] / phase), 1e-14 * std::abs(m.e_transverse[at]));
}

TEST(ModeAmplitudes, RoundTripAndLinearity) {
    const auto& p = problem();
    for (std::size_t i = 0; i < p.modes.size(); ++i) {
        const auto& m = p.modes[i];
        auto amplitudes = [&](C a, C b) {
            auto r = p.lattice.mode_amplitudes(m, [&](Axis c, const Cell& cell) {
                return a * m.value_at(c, cell, false) + b * m.value_at(c, cell, true);
            });
            EXPECT_TRUE(r);
            return *r;
        };
        for (auto [a, b] : {std::pair{C(1, 0), C(0, 0)}, {C(0, 0), C(1, 0)}, {C(0.3, 0), C(0, -2)}, {C(0, 0), C(0, 0)}}) {
            const auto [f, bw] = amplitudes(a, b);
            EXPECT_LT(std::abs(f - a), 1e-10) << i;
            EXPECT_LT(std::abs(bw - b), 1e-10) << i;
        }
        // Another mode's field projects to nothing on this one's forward
        // amplitude only in the lossless limit; linearity holds always.
        const auto& o = p.modes[(i + 1) % p.modes.size()];
        auto project = [&](const std::function<C(Axis, const Cell&)>& f) { return *p.lattice.mode_amplitudes(m, f); };
        auto f1 = [&](Axis c, const Cell& cell) { return o.value_at(c, cell, false); };
        auto f2 = [&](Axis c, const Cell& cell) { return C(0.2, 1) * m.value_at(c, cell, true); };
        const auto [a1, b1] = project(f1);
        const auto [a2, b2] = project(f2);
        const auto [a3, b3] = project([&](Axis c, const Cell& cell) { return C(2, -1) * f1(c, cell) + C(0, 3) * f2(c, cell); });
        EXPECT_LT(std::abs(a3 - (C(2, -1) * a1 + C(0, 3) * a2)), 1e-10 * (1 + std::abs(a3)));
        EXPECT_LT(std::abs(b3 - (C(2, -1) * b1 + C(0, 3) * b2)), 1e-10 * (1 + std::abs(b3)));
    }
    // Through the reader of recorded values.
    const auto& m = p.modes.front();
    auto r = ports::mode_amplitudes_of(p.lattice, m, [&](Axis c, const Cell& cell) -> std::optional<C> {
        return m.value_at(c, cell, true);
    });
    ASSERT_TRUE(r);
    EXPECT_LT(std::abs(r->first), 1e-10);
    EXPECT_LT(std::abs(r->second - 1.0), 1e-10);
}

TEST(ModeAmplitudes, RefusesModesAndFieldsThatDontFit) {
    const auto& p = problem();
    auto zero = [](Axis, const Cell&) { return C(0, 0); };
    const std::string foreign = "fdfd port|the mode must come from this problem's port_modes";
    PortMode3d m = p.modes.front();
    m.k0 = std::nextafter(m.k0, 5.0);
    EXPECT_EQ(what_reason(p.lattice.mode_amplitudes(m, zero).error()), foreign);
    m = p.modes.front();
    m.plane = p.grid.ny - 1;
    EXPECT_EQ(what_reason(p.lattice.mode_amplitudes(m, zero).error()), foreign);
    m = p.modes.front();
    m.nu = 15;
    EXPECT_EQ(what_reason(p.lattice.mode_amplitudes(m, zero).error()), foreign);
    m = p.modes.front();
    m.e_normal.pop_back();
    EXPECT_EQ(what_reason(p.lattice.mode_amplitudes(m, zero).error()), foreign);
    // A reader without the plane t + 1 at one node the curl-curl rows reach.
    m = p.modes.front();
    auto r = ports::mode_amplitudes_of(p.lattice, m, [](Axis c, const Cell& cell) -> std::optional<C> {
        if (c == Axis::X && cell == Cell{6, 5, 9}) return std::nullopt;
        return C(1, 0);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(what_reason(r.error()), "fdfd port|the mode monitor's transforms hold no EX at cell [6, 5, 9]");
    // A reader that covers only the two planes is enough.
    auto two = ports::mode_amplitudes_of(p.lattice, m, [&](Axis c, const Cell& cell) -> std::optional<C> {
        if (cell[1] != 4 && cell[1] != 5) return std::nullopt;
        return m.value_at(c, cell, false);
    });
    ASSERT_TRUE(two);
    EXPECT_LT(std::abs(two->first - 1.0), 1e-10);
}

std::string port_check(const Lattice& l, Axis n, std::size_t t, std::array<std::size_t, 4> w, std::size_t count = 1) {
    const std::vector<C> eps(l.grid.entries(), C(4, 0));
    auto r = l.port_modes(eps, n, t, w, count);
    if (!r) return what_reason(r.error());
    for (const auto& m : *r)
        if (!std::isfinite(m.power)) return "not finite";
    return "ok";
}

TEST(PortModes, ChecksAndMessages) {
    const Grid3d g{8, 6, 10, 0.1, 0.1, 0.1, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Pml{0, 0}, Pml{1, 1}, Pml{2, 1}}, 1e-6, 3, 0}, 6.0);
    const Lattice bloch_y = Lattice::make(g, {{Pml{0, 0}, Bloch{0}, Pml{2, 1}}, 1e-6, 3, 0}, 6.0);
    const Lattice bloch_y_k = Lattice::make(g, {{Pml{0, 0}, Bloch{0.1}, Pml{2, 1}}, 1e-6, 3, 0}, 6.0);
    const Lattice bloch_y_nan = Lattice::make(g, {{Pml{0, 0}, Bloch{NAN}, Pml{2, 1}}, 1e-6, 3, 0}, 6.0);
    const Lattice bloch_z = Lattice::make(g, {{Pml{0, 0}, Pml{1, 1}, Bloch{0}}, 1e-6, 3, 0}, 6.0);
    const std::string plane = "fdfd port|plane ";
    const std::string clear = " must be two cells clear of the PMLs (2 and 1 cells) and the ends of 10 cells along Z";
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Case {
        const Lattice& l;
        std::size_t t;
        std::array<std::size_t, 4> w;
        std::string expected;
    } cases[] = {
        {bloch_z, 4, {0, 8, 0, 6}, "fdfd port|a port normal to Z needs PMLs along it, not Bloch-periodic ends"},
        {l, 3, {0, 8, 0, 6}, plane + "3" + clear},
        {l, 4, {0, 8, 0, 6}, "ok"},
        {l, 6, {0, 8, 0, 6}, "ok"},
        {l, 7, {0, 8, 0, 6}, plane + "7" + clear},
        {l, huge, {0, 8, 0, 6}, plane + "18446744073709551615" + clear},
        {l, 5, {0, 3, 0, 6}, "ok"},
        {l, 5, {5, 8, 2, 5}, "ok"},
        {l, 5, {0, 2, 0, 6}, "fdfd port|the window along X, cells 0 to 2, must have 3 cells or more on the grid's 8"},
        {l, 5, {6, 9, 0, 6}, "fdfd port|the window along X, cells 6 to 9, must have 3 cells or more on the grid's 8"},
        {l, 5, {5, 5, 0, 6}, "fdfd port|the window along X, cells 5 to 5, must have 3 cells or more on the grid's 8"},
        {l, 5, {6, 2, 0, 6}, "fdfd port|the window along X, cells 6 to 2, must have 3 cells or more on the grid's 8"},
        {l, 5, {0, 8, 0, 7}, "fdfd port|the window along Y, cells 0 to 7, must have 3 cells or more on the grid's 6"},
        {bloch_y, 5, {0, 8, 0, 6}, "ok"},
        {bloch_y, 5, {0, 8, 0, 5}, "fdfd port|a Bloch-periodic Y must be periodic (k = 0) and the window whole along it"},
        {bloch_y_k, 5, {0, 8, 0, 6}, "fdfd port|a Bloch-periodic Y must be periodic (k = 0) and the window whole along it"},
        {bloch_y_nan, 5, {0, 8, 0, 6}, "fdfd port|a Bloch-periodic Y must be periodic (k = 0) and the window whole along it"},
    };
    for (const auto& c : cases) EXPECT_EQ(port_check(c.l, Axis::Z, c.t, c.w), c.expected) << c.t;
    // A count beyond the port nodes is lowered: a 3 × 3 window between walls
    // holds 2·(3·2) port nodes.
    const std::vector<C> eps(g.entries(), C(4, 0));
    auto small = l.port_modes(eps, Axis::Z, 5, {0, 3, 1, 4}, 1000);
    ASSERT_TRUE(small);
    EXPECT_LE(small->size(), 12u);
    EXPECT_GE(small->size(), 1u);
}

// A plane of one periodic cell along x between walls along y (4 cells)
// carries Ey waves uniform along y (TEM) with β² = k0²·ε_y exactly, and with
// ε_y = 0 four Ey fields of β = 0. With k0·d = 1 and ε_y = 4 the TEM wave
// sits at K·d = π, where forward and backward are one standing wave and the
// reciprocity norm vanishes. Neither yields a mode of huge, infinite or NaN
// fields; the Ex mode of one half sine across y stays.
TEST(PortModes, VanishingBetaOrNormIsSkipped) {
    const Grid3d g{1, 4, 5, 0.3, 0.4, 0.5, 0, 0, 0};
    const Lattice l = Lattice::make(g, {{Bloch{0}, Pml{0, 0}, Pml{0, 0}}, 1e-6, 3, 0}, 2.0);
    auto with = [&](double ex, double ey) {
        std::vector<C> eps(g.entries(), C(1, 0));
        for (std::size_t f = 0; f < eps.size(); ++f) {
            const Axis c = g.at(f).first;
            if (c != Axis::Z) eps[f] = c == Axis::X ? ex : ey;
        }
        auto r = l.port_modes(eps, Axis::Z, 2, {0, 1, 0, 4}, 5);
        EXPECT_TRUE(r);
        return r ? *r : std::vector<PortMode3d>{};
    };
    // The Ex mode: β² = k0²·ε_x − (5·sin(π/8))².
    const double kv2 = std::pow(5 * std::sin(std::numbers::pi / 8), 2);
    for (auto [ex, ey] : {std::pair{1.0, 0.0}, {4.2, 4.0}}) {
        const auto modes = with(ex, ey);
        ASSERT_GE(modes.size(), 1u) << ex;
        const C beta = std::sqrt(C(4 * ex - kv2, 0));
        EXPECT_NEAR(std::abs(2 / 0.5 * std::sin(modes[0].beta * 0.5 / 2.0) - beta), 0, 1e-9) << ex;
        EXPECT_GT(u_fraction(modes[0]), 0.999);
        for (const auto& m : modes) {
            EXPECT_GT(std::abs(m.beta), 0.1) << ex;
            EXPECT_GT(std::abs(m.beta.real() * 0.5 - std::numbers::pi), 1e-3) << ex;
            for (C e : m.e_transverse) EXPECT_LT(std::abs(e), 1e3);
        }
    }
    // Control: ε_y = 3 keeps the TEM wave (K = (2/d)·asin(√3·k0·d/2)) with
    // unit norm and power.
    const auto modes = with(4.2, 3.0);
    const double k_tem = 2 / 0.5 * std::asin(std::sqrt(3.0) * 2 * 0.5 / 2);
    auto found = std::find_if(modes.begin(), modes.end(), [&](const PortMode3d& m) { return std::abs(m.beta.real() - k_tem) < 1e-9; });
    ASSERT_NE(found, modes.end());
    const auto& tem = *found;
    EXPECT_NEAR(tem.beta.real(), 2 / 0.5 * std::asin(std::sqrt(3.0) * 2 * 0.5 / 2), 1e-12);
    EXPECT_NEAR(tem.power, 1, 1e-10);
    auto r = l.mode_amplitudes(tem, [&](Axis c, const Cell& cell) { return tem.value_at(c, cell, false); });
    ASSERT_TRUE(r);
    EXPECT_LT(std::abs(r->first - 1.0), 1e-10);
}

}  // namespace
