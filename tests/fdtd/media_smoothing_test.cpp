// Dispersive media and anisotropic smoothing with hand-built records, and the
// Bloch phases of source images.
#include <cmath>

#include "helpers.hpp"

using namespace fdtd_test;
using fdtd::media::Group;
using fdtd::media::Pole;

namespace {

Group group(std::vector<fdtd::media::Entry> cells, std::vector<Pole> poles, double weight, double coupling) {
    Group g;
    const std::size_t n = cells.size();
    for (const fdtd::media::Entry& e : cells) g.add(e.component, e.cell);
    g.weights.assign(n, weight);
    g.poles = std::move(poles);
    g.previous.assign(n, 0.0);
    g.snapshot.assign(n, 0.0);
    g.currents.assign(n * g.poles.size(), 0.0);
    g.previous_currents.assign(n * g.poles.size(), 0.0);
    g.coupling = coupling;
    return g;
}

fdtd::Vec3 field(std::size_t n, double base) {
    fdtd::Vec3 e;
    for (std::size_t c = 0; c < 3; ++c) {
        e[c].resize(n);
        for (std::size_t m = 0; m < n; ++m) e[c][m] = base + static_cast<double>(c * n + m) * 0.125;
    }
    return e;
}

}  // namespace

TEST(Media, OnePoleRecursionByHand) {
    const double dt = 0.02;
    fdtd::media::Media media;
    media.groups.push_back(group({{1, 2}, {2, 0}}, {Pole{0, 0, 1}}, 1, 0));
    fdtd::Vec3 e = field(4, 1.0);
    media.take_snapshots(e);   // E at step n
    const double snap = e[1][2];
    e[1][2] = 3.0;             // the ordinary update's result
    media.update(e, dt);
    const Group& g = media.groups[0];
    EXPECT_EQ(e[1][2], 3.0);
    EXPECT_EQ(g.currents[0], (3.0 - 0) / (2 * dt));
    EXPECT_EQ(g.previous[0], snap);
    EXPECT_EQ(g.previous_currents[0], 0.0);
    // A second step with α = ξ = 0: the correction is w·κ·E_prev − ½·w·ΣJ (κ = 0).
    media.take_snapshots(e);
    e[1][2] = 4.0;
    const double j = g.currents[0];
    media.update(e, dt);
    EXPECT_EQ(e[1][2], 4.0 + 1 * (0 * snap - 0.5 * j));
}

TEST(Media, GeneralRecursionAndSharedCells) {
    const double dt = 0.01;
    const std::vector<Pole> poles{{0.3, -0.2, 0.7}, {-0.1, 0.05, 1.3}};
    Group a = group({{0, 1}, {0, 3}}, poles, 0.4, 0.6);
    for (std::size_t i = 0; i < 4; ++i) {
        a.currents[i] = 0.1 * static_cast<double>(i + 1);
        a.previous_currents[i] = -0.05 * static_cast<double>(i);
    }
    a.previous = {0.25, -0.5};
    Group b = group({{0, 3}}, {Pole{0, 0, 1}}, 0.5, 1.0);
    b.previous = {2.0};
    fdtd::media::Media media;
    media.groups = {a, b};
    fdtd::Vec3 e = field(5, 0.0);
    media.take_snapshots(e);
    const double upd1 = e[0][3];
    media.update(e, dt);
    // Entry 1 of the first group by the formulas.
    const double j0 = 0.3, j1 = 0.4, jp0 = -0.1, jp1 = -0.15;
    const double f = 0.6 * -0.5 - 0.5 * ((1 + 0.3) * j0 + -0.2 * jp0 + ((1 + -0.1) * j1 + 0.05 * jp1));
    const double first = upd1 + 0.4 * f;
    const double gdiff = (first - -0.5) / (2 * dt);
    EXPECT_NEAR(media.groups[0].currents[2], 0.3 * j0 + -0.2 * jp0 + 0.7 * gdiff, 1e-12);
    EXPECT_NEAR(media.groups[0].currents[3], -0.1 * j1 + 0.05 * jp1 + 1.3 * gdiff, 1e-12);
    EXPECT_DOUBLE_EQ(media.groups[0].previous_currents[2], j0);
    // The second group corrects the first group's result.
    EXPECT_NEAR(e[0][3], first + 0.5 * (1.0 * 2.0), 1e-12);
}

TEST(Media, ZeroWeightAdvancesCurrentsOnly) {
    fdtd::media::Media media;
    media.groups.push_back(group({{2, 1}}, {Pole{0.5, 0, 1}}, 0, 0));
    media.groups[0].currents[0] = 1;
    fdtd::Vec3 e = field(3, 2.0);
    const fdtd::Vec3 before = e;
    media.take_snapshots(e);
    media.update(e, 0.1);
    EXPECT_EQ(e, before);
    EXPECT_EQ(media.groups[0].currents[0], 0.5 * 1 + 1 * (e[2][1] - 0) / 0.2);
}

TEST(Media, ShortCurrentArraysCountWholePoleBlocksOnly) {
    // Three entries of two poles, but the current list holds only five
    // values: two whole blocks, so two entries are processed and the third is
    // left alone (a partial block would be read past the list's end).
    Group g = group({{0, 0}, {0, 1}, {0, 2}}, {Pole{0, 0, 1}, Pole{0, 0, 1}}, 1, 0);
    g.currents.resize(5);
    g.currents.shrink_to_fit();
    EXPECT_EQ(g.entries(), 2u);
    fdtd::media::Media media;
    media.groups.push_back(g);
    fdtd::Vec3 e = field(3, 1.0);
    media.take_snapshots(e);
    media.update(e, 0.1);
    EXPECT_EQ(media.groups[0].previous[2], 0.0);
    EXPECT_EQ(media.groups[0].previous[1], e[0][1]);
}

TEST(Media, StepOrderWithASimulation) {
    // The snapshot is taken before the E update and the correction lands before
    // the probes record.
    Simulation s = build(grid(4, 4, 1), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.9);
    scramble(s, 2);
    s.media.groups.push_back(group({{2, 5}}, {Pole{0, 0, 1}}, 1, 1));
    s.probes.push_back(fdtd::Probe{{}, 5, fdtd::Field::E, fdfd::three::Axis::Z});
    Simulation plain = s;
    plain.media.groups.clear();
    const double e_before = s.e[2][5];
    s.step();
    plain.step();
    // E_new = E_upd + w·(κ·0 − 0) = E_upd on the first step; the pole's current follows.
    EXPECT_EQ(s.e[2][5], plain.e[2][5]);
    EXPECT_EQ(s.probes[0].values[0], plain.e[2][5]);
    EXPECT_EQ(s.media.groups[0].previous[0], e_before);
    EXPECT_EQ(s.media.groups[0].currents[0], plain.e[2][5] / (2 * s.dt));
}


TEST(Smoothing, UnitDiagonalGivesEqualsD) {
    // With diagonal 1 and no coupling a smoothed run equals the plain run
    // where E is not held at zero, and the coefficients come back.
    Simulation s = build(grid(5, 4, 3), ends(Absorbing{1, 1}, Periodic{0}, Absorbing{0, 0}), 0.9);
    scramble(s, 8);
    Simulation plain = s;
    s.smoothing = smoothing_record(s, 1.0);
    s.smoothing->displacement = s.e;
    const fdtd::Vec3 own = s.e_coefficients;
    for (int i = 0; i < 4; ++i) {
        s.step();
        plain.step();
    }
    EXPECT_EQ(s.e_coefficients, own);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.cells(); ++m) {
            EXPECT_EQ(s.e[c][m], plain.e[c][m]);
            EXPECT_EQ(s.e[c][m], s.e_coefficients[c][m] == 0 ? 0.0 : s.smoothing->displacement[c][m]);
        }
}

TEST(Smoothing, CouplingFormsByHand) {
    // One coupled Ex cell O = (1, 1) of a 3 × 3 × 1 grid with an open x axis;
    // its neighbour along x is n = (2, 1). D_y samples at O and its backward
    // neighbour along y (1, 0), and at n and (2, 0); D_z samples with a
    // one-cell periodic z axis (offset 0: the cell itself).
    Simulation s = build(grid(3, 3, 1), ends(Absorbing{0, 0}, Absorbing{0, 0}, Periodic{0}), 0.9);
    const std::size_t o = 4, nb = 5, oy = 1, ny = 2;
    auto base = [&] {
        fdtd::smoothing::Anisotropic a = smoothing_record(s, 2.0);
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t m = 0; m < 9; ++m) a.displacement[c][m] = 1 + static_cast<double>(c * 9 + m);
        a.coupled[0][o] = 1;
        return a;
    };
    const auto& d = base().displacement;
    auto run = [&](fdtd::smoothing::Anisotropic a) {
        fdtd::Vec3 e = s.e;
        fdtd::Vec3 coef = s.e_coefficients;
        std::swap(e, a.displacement);   // as the stepper leaves them before the end step
        std::swap(coef, a.multipliers);
        a.end(e, coef);
        EXPECT_EQ(coef, s.e_coefficients);
        return e[0][o];
    };
    const double diag = 2.0 * d[0][o];
    // Per pair: x–y is array 2, x–z array 1.
    auto pp = base();
    auto& pairs = std::get<fdtd::smoothing::PerPair>(pp.off_diagonal).pairs;
    pairs[2][o] = 0.8;
    pairs[2][nb] = 0.4;
    pairs[1][o] = 0.2;   // the z neighbour at n has weight 0: no neighbour terms for z
    double want = diag;
    want += 0.25 * 0.8 * (d[1][o] + d[1][oy]);
    want += 0.25 * 0.4 * (d[1][nb] + d[1][ny]);
    want += 0.25 * 0.2 * (d[2][o] + d[2][o]);
    EXPECT_DOUBLE_EQ(run(pp), want);
    // Per row.
    auto pr = base();
    fdtd::smoothing::PerRow rows;
    for (auto& r : rows.rows) r.assign(27, 0.0);
    rows.rows[0][3 * o + 1] = 0.6;
    rows.rows[0][3 * o + 2] = -0.3;
    pr.off_diagonal = rows;
    want = diag + 0.25 * 0.6 * (d[1][o] + d[1][oy] + d[1][nb] + d[1][ny]) +
           0.25 * -0.3 * (d[2][o] + d[2][o] + d[2][nb] + d[2][nb]);
    EXPECT_DOUBLE_EQ(run(pr), want);
    // Palette: O uses record 1, n record 2.
    auto pa = base();
    fdtd::smoothing::Palette pal;
    pal.index.assign(9, 0);
    pal.index[o] = 1;
    pal.index[nb] = 2;
    pal.records.assign(3, {});
    pal.records[1][0] = 0.1;   // c = x, slot 0 (y): w0, w1
    pal.records[1][1] = 0.2;
    pal.records[2][2] = 0.3;   // at n: w2, w3
    pal.records[2][3] = 0.4;
    pal.records[1][4] = 0.5;   // slot 1 (z): w0
    pa.off_diagonal = pal;
    want = diag + 0.1 * d[1][o] + 0.2 * d[1][oy] + 0.3 * d[1][nb] + 0.4 * d[1][ny] + 0.5 * d[2][o];
    EXPECT_DOUBLE_EQ(run(pa), want);
    // The last cell along x has no neighbour: only its own terms.
    auto edge = base();
    edge.coupled[0][o] = 0;
    edge.coupled[0][nb] = 1;
    std::get<fdtd::smoothing::PerPair>(edge.off_diagonal).pairs[2][nb] = 0.8;
    fdtd::Vec3 e = s.e, coef = s.e_coefficients;
    std::swap(e, edge.displacement);
    std::swap(coef, edge.multipliers);
    edge.end(e, coef);
    EXPECT_DOUBLE_EQ(e[0][nb], 2.0 * d[0][nb] + 0.25 * 0.8 * (d[1][nb] + d[1][ny]));
    // Masked wall cells (y = 0 for Ex) are zero.
    EXPECT_EQ(e[0][1], 0.0);
}

TEST(Bloch, ImagePhases) {
    Simulation s = build(grid(5, 4, 1, 0.1), ends(Periodic{2.0}, Absorbing{1, 1}, Periodic{0}), 0.9);
    ASSERT_TRUE(s.bloch);
    const auto& b = *s.bloch;
    const fdtd::Complex p(std::cos(5 * 0.1 * 2.0), std::sin(5 * 0.1 * 2.0));
    EXPECT_EQ(b.phases[0], p);
    EXPECT_EQ(b.active, (std::array<bool, 3>{true, false, false}));
    EXPECT_EQ(b.image(fdfd::three::Axis::X, 0), fdtd::Complex(1, 0));
    EXPECT_EQ(b.image(fdfd::three::Axis::Y, 3), fdtd::Complex(1, 0));
    EXPECT_EQ(b.image(fdfd::three::Axis::X, -1), p);
    EXPECT_EQ(b.image(fdfd::three::Axis::X, 1), std::conj(p) / std::norm(p));
    EXPECT_NEAR(std::abs(b.image(fdfd::three::Axis::X, 3) - std::pow(p, -3)), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(b.image(fdfd::three::Axis::X, -4) - std::pow(p, 4)), 0.0, 1e-15);
}
