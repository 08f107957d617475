// The time-blocked tiled kernel: its plan (every row of every step updated
// once, in dependency order, reading only its own rows), its tiling examples,
// and its fields, ψ arrays, probes and captures against the row kernel and
// the reference path bit for bit.
#include <atomic>
#include <cstdint>
#include <random>
#include <span>

#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/plan.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
namespace blk = fdtd::kernel::blocked;

namespace {

// Replays a call's plan on row levels: per half, the number of updates each
// row has had. Tasks of a phase run one after another here; that is sound
// because their ranges are disjoint and every read stays inside the range,
// which this checks too.
struct Replay {
    std::size_t ny;
    std::vector<std::size_t> h, e;   // levels per row
    std::string fault;

    void update(bool e_half, std::size_t y, std::size_t q, const blk::Work& w) {
        if (!fault.empty()) return;
        auto fail = [&](const char* what) {
            fault = std::string(what) + " at row " + std::to_string(y) + " step " + std::to_string(q) +
                    (e_half ? " E" : " H") + " task [" + std::to_string(w.lo) + ", " + std::to_string(w.hi) + ")";
        };
        if (y < w.lo || y >= w.hi) return fail("a row outside its task");
        if (!e_half) {
            // H at step q reads E at rows y and y + 1 after q E updates.
            if (h[y] != q) return fail("H out of order");
            if (e[y] != q) return fail("E of the row not ready");
            if (y + 1 < ny && (y + 1 >= w.hi || e[y + 1] != q)) return fail("E of the next row not ready or foreign");
            ++h[y];
        } else {
            // E at step q reads H at rows y and y − 1 after q + 1 H updates.
            if (e[y] != q) return fail("E out of order");
            if (h[y] != q + 1) return fail("H of the row not ready");
            if (y > 0 && (y - 1 < w.lo || h[y - 1] != q + 1)) return fail("H of the previous row not ready or foreign");
            ++e[y];
        }
    }
};

// Replays a call in the step-by-step row order, or in waves (the order of
// grids of one plane).
std::string replay(std::size_t ny, const blk::Blocking& b, std::size_t steps, bool waves = false) {
    Replay r{ny, std::vector<std::size_t>(ny, 0), std::vector<std::size_t>(ny, 0), {}};
    blk::for_each_phase(ny, b, steps, [&](const blk::Phase& p) {
        std::size_t previous = 0;
        for (const blk::Work& w : p.tasks) {
            if (w.lo < previous || w.hi <= w.lo || w.hi > ny) r.fault = "task ranges not ascending and disjoint";
            previous = w.hi;
            for (const blk::Segment& s : w.segments) {
                const blk::Steps st = blk::steps_of(s);
                if (st.first < p.first || st.end() > p.end) r.fault = "a segment outside its phase's steps";
                if (waves) {
                    blk::for_each_row_in_waves(s, ny, [&](std::size_t y, std::size_t d, bool e_half) {
                        r.update(e_half, y, st.first + d, w);
                    });
                    continue;
                }
                for (std::size_t d = 0; d < st.count; ++d) {
                    blk::for_each_row(s, d, ny,
                                      [&](std::size_t y, bool e_half) { r.update(e_half, y, st.first + d, w); });
                }
            }
        }
    });
    if (!r.fault.empty()) return r.fault;
    for (std::size_t y = 0; y < ny; ++y)
        if (r.h[y] != steps || r.e[y] != steps) return "row " + std::to_string(y) + " not updated once per step";
    return {};
}

}  // namespace

TEST(TiledPlan, EveryRowOncePerStepInOrder) {
    std::mt19937_64 rng(20);
    for (int trial = 0; trial < 3000; ++trial) {
        const std::size_t ny = 1 + rng() % 90;
        const blk::Blocking b{rng() % 20, rng() % 7, rng() % 2 == 0};
        const std::size_t steps = rng() % 15;
        for (const bool waves : {false, true}) {
            const std::string fault = replay(ny, b, steps, waves);
            ASSERT_TRUE(fault.empty()) << fault << " (ny " << ny << ", tile rows " << b.tile_rows << ", depth "
                                       << b.depth << ", staggered " << b.staggered << ", steps " << steps
                                       << ", waves " << waves << ")";
        }
    }
}

TEST(TiledPlan, TilingExamples) {
    struct Case {
        std::size_t ny, tile_rows, depth, steps, tiles;
    };
    const Case cases[] = {
        {400, 16, 1, 1, 25}, {100, 12, 1, 1, 8}, {400, 0, 1, 1, 100}, {9, 1, 4, 4, 1},
        {10, 1, 4, 4, 1},    {10, 2, 4, 3, 1},   {16, 16, 1, 1, 1},  {17, 8, 3, 9, 2},
    };
    for (const Case& c : cases) {
        const std::size_t o = blk::effective_depth({c.tile_rows, c.depth, true}, c.steps);
        EXPECT_EQ(blk::tile_count({c.tile_rows, c.depth, true}, c.ny, o), c.tiles) << c.ny << " " << c.tile_rows;
    }
    EXPECT_EQ(blk::effective_depth({1, 0, true}, 5), 1u);
    EXPECT_EQ(blk::effective_depth({1, 9, true}, 5), 5u);
    EXPECT_EQ(blk::boundaries(4, 10), (std::vector<std::size_t>{2, 5, 7}));
    EXPECT_TRUE(blk::boundaries(1, 10).empty());
    const std::vector<std::size_t> cuts{3, 8};
    using R = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(blk::tiles_between(cuts, 12), (R{{0, 3}, {3, 8}, {8, 12}}));
    EXPECT_EQ(blk::tiles_between({}, 12), (R{{0, 12}}));
    EXPECT_EQ(blk::clipped(R{{0, 3}, {3, 8}, {8, 12}}, 5, 4), (R{{0, 0}, {0, 3}, {3, 4}}));

    // Row ranges: a seam at step offset 0 has H row at − 1 and E rows at − 1, at;
    // an inner tile loses a row per step on each side and then has none.
    const blk::Segment seam = blk::Seam{10, {0, 3}};
    EXPECT_EQ(blk::rows(seam, 0, false, 40).start, 9u);
    EXPECT_EQ(blk::rows(seam, 0, false, 40).end, 10u);
    EXPECT_EQ(blk::rows(seam, 0, true, 40).end, 11u);
    EXPECT_EQ(blk::rows(seam, 2, true, 40).start, 7u);
    EXPECT_EQ(blk::rows(seam, 2, true, 40).end, 13u);
    const blk::Segment tile = blk::Tile{10, 16, {0, 4}};
    EXPECT_EQ(blk::rows(tile, 1, false, 40).start, 11u);
    EXPECT_EQ(blk::rows(tile, 1, false, 40).end, 14u);
    EXPECT_EQ(blk::rows(tile, 1, true, 40).start, 12u);
    const blk::Rows none = blk::rows(tile, 3, false, 40);   // lo + d = 13 ≥ hi − d − 1 = 12
    EXPECT_EQ(none.start, none.end);
    const blk::Segment whole = blk::Tile{0, 40, {0, 4}};
    EXPECT_EQ(blk::rows(whole, 3, true, 40).start, 0u);
    EXPECT_EQ(blk::rows(whole, 3, true, 40).end, 40u);

    // Two tiles, staggered, three blocks: the odd block is the single tile
    // [0, ny) that first completes the seam at the cut.
    std::vector<blk::Phase> phases;
    blk::for_each_phase(20, {10, 1, true}, 3, [&](const blk::Phase& p) { phases.push_back(p); });
    ASSERT_EQ(phases.size(), 4u);
    ASSERT_EQ(phases[1].tasks.size(), 1u);
    EXPECT_EQ(phases[1].tasks[0].lo, 0u);
    EXPECT_EQ(phases[1].tasks[0].hi, 20u);
    ASSERT_EQ(phases[1].tasks[0].segments.size(), 2u);
    EXPECT_EQ(std::get<blk::Seam>(phases[1].tasks[0].segments[0]).at, 10u);
    EXPECT_EQ(phases[1].first, 0u);
    EXPECT_EQ(phases[1].end, 2u);
    EXPECT_EQ(phases[3].tasks.size(), 1u);   // the last block's seam
    // Non-staggered: tiles then seams per block; 0 steps plan nothing.
    phases.clear();
    blk::for_each_phase(20, {10, 1, false}, 2, [&](const blk::Phase& p) { phases.push_back(p); });
    EXPECT_EQ(phases.size(), 4u);
    phases.clear();
    blk::for_each_phase(20, {10, 1, false}, 0, [&](const blk::Phase& p) { phases.push_back(p); });
    EXPECT_TRUE(phases.empty());
}

TEST(TiledPlan, SizesAtTheLimitsDoNotOverflow) {
    constexpr std::size_t big = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(blk::tile_count({1, big, true}, big, big), 1u);
    EXPECT_EQ(blk::tile_count({0, 1, true}, big, 1), big / 4);
    const auto cuts = blk::boundaries(7, big - 3);
    ASSERT_EQ(cuts.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i)
        EXPECT_EQ(cuts[i], static_cast<std::size_t>(static_cast<unsigned __int128>(i + 1) * (big - 3) / 7));
    EXPECT_EQ(blk::clipped(std::vector<std::pair<std::size_t, std::size_t>>{{0, big}}, big - 2, 5)[0].second, 2u);
    EXPECT_EQ(blk::effective_depth({4, 8, true}, big), 8u);
    EXPECT_EQ(blk::tile_count({4, 8, true}, 1000, 8), 55u);
}

TEST(Tiled, Blockable) {
    struct Case {
        Grid3d g;
        Boundaries b;
        bool ok;
    };
    const Case cases[] = {
        {grid(5, 6, 4), ends(Periodic{0}, Absorbing{1, 1}, Absorbing{0, 0}), true},
        {grid(5, 6, 4), ends(Absorbing{1, 1}, Periodic{0}, Absorbing{1, 1}), false},
        {grid(5, 6, 4), ends(Absorbing{1, 1}, Absorbing{1, 1}, Periodic{0}), false},
        {grid(5, 1, 4), ends(Absorbing{1, 1}, Periodic{0}, Absorbing{1, 1}), true},
        {grid(5, 6, 1), ends(Absorbing{1, 1}, Absorbing{1, 1}, Periodic{0}), true},
    };
    for (const Case& c : cases) {
        const Simulation s = build(c.g, c.b);
        EXPECT_EQ(blk::blockable(s.grid, s.stencils[0], s.stencils[1]), c.ok) << c.g.to_text();
    }
}

namespace {

// Sources of both kinds and fields: two on one cell in one step, terms in
// random rows, a source at a masked cell.
void drive(Simulation& s, std::mt19937_64& rng) {
    const auto& g = s.grid;
    const std::size_t n = s.cells();
    auto cell = [&] { return std::array<std::size_t, 3>{rng() % g.nx, rng() % g.ny, rng() % g.nz}; };
    const auto c0 = cell();
    for (int i = 0; i < 2; ++i)
        s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5 + 0.1 * i}), c0, fdtd::Field::E,
                                         fdfd::three::Axis::Z});
    s.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::DifferentiatedGaussian{0.3, 0.1}), cell(), fdtd::Field::H,
                                     fdfd::three::Axis::Y});
    for (const auto field : {fdtd::Field::H, fdtd::Field::E}) {
        fdtd::sources::Applied a{fdtd::Waveform(fdtd::Continuous{1.5, {0.3, -0.2}, 0.4}), {}, field};
        for (int i = 0; i < 6; ++i)
            a.terms.push_back({static_cast<unsigned>(rng() % 3), rng() % n, {1.0 - 0.3 * i, 0.5}});
        a.terms.push_back(a.terms.front());   // the same node twice
        s.applied.push_back(a);
    }
}

void probe(Simulation& s, std::mt19937_64& rng) {
    for (int i = 0; i < 3; ++i)
        s.probes.push_back(fdtd::Probe{{}, rng() % s.cells(), i == 0 ? fdtd::Field::E : fdtd::Field::H,
                                       fdfd::three::axis_of(rng() % 3)});
}

fdtd::Ends random_ends(std::mt19937_64& rng, std::size_t n, bool may_wrap) {
    const std::size_t cap = std::min<std::size_t>((n - 1) / 2, 3);   // CPMLs leave cells between
    switch (rng() % 3) {
    case 0: return Absorbing{rng() % (cap + 1), rng() % (cap + 1)};
    case 1: return Absorbing{0, 0};
    default: return may_wrap || n == 1 ? fdtd::Ends(Periodic{0}) : fdtd::Ends(Absorbing{0, cap});
    }
}

// Two Lorentz groups, of one pole and of two, over random E values (each
// in one group at most, some in none), runs split across rows and planes.
void disperse(Simulation& s, std::mt19937_64& rng) {
    fdtd::media::LorentzFit one, two;
    one.poles = {{0.6, 1.5}};
    two.poles = {{0.4, 0.8}, {0.7 / s.dt, 2.0}};
    std::array<fdtd::media::Group, 2> groups{fdtd::media::lorentz_group(one, s.dt),
                                             fdtd::media::lorentz_group(two, s.dt)};
    for (unsigned c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.cells(); ++m)
            if (const std::size_t k = rng() % 5; k < 2 && s.masks[c][m] != 0)
                fdtd::media::add_entry(groups[k], s.masks, s.e_coefficients, c, m, 1.0 + 0.5 * k, 2.0, s.dt);
    for (auto& g : groups)
        if (!g.runs.empty()) s.media.groups.push_back(std::move(g));
    s.recheck();
}

// The dispersive media's state of b has a's values.
void expect_same_media(const Simulation& a, const Simulation& b, const std::string& what) {
    ASSERT_EQ(a.media.groups.size(), b.media.groups.size()) << what;
    for (std::size_t i = 0; i < a.media.groups.size(); ++i) {
        const auto &ga = a.media.groups[i], &gb = b.media.groups[i];
        EXPECT_EQ(ga.previous, gb.previous) << what << " group " << i;
        EXPECT_EQ(ga.snapshot, gb.snapshot) << what << " group " << i;
        EXPECT_EQ(ga.currents, gb.currents) << what << " group " << i;
        EXPECT_EQ(ga.previous_currents, gb.previous_currents) << what << " group " << i;
    }
}

}  // namespace

// Odd trials hold dispersive media, which the tiled batches step row by row.
TEST(Tiled, EqualsRowKernelAndReferenceBitForBit) {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t nx = 1 + rng() % 6, ny = 1 + rng() % 30, nz = 1 + rng() % 5;
        Boundaries b = ends(random_ends(rng, nx, true), random_ends(rng, ny, false), random_ends(rng, nz, false));
        b.cpml.alpha = 0.3;
        b.cpml.kappa = 2.0;
        Simulation rows = build(grid(nx, ny, nz, 0.05, 0.04, 0.06), b, 0.9, [](double x, double y, double z) {
            return 1.0 + 2.0 * (x > 0.1) + (y + z > 0.3);
        });
        scramble(rows, static_cast<std::uint32_t>(trial));
        drive(rows, rng);
        probe(rows, rng);
        if (trial % 2 == 1) disperse(rows, rng);
        rows.kernel = fdtd::KernelRows{};
        Simulation tiled = rows;
        Simulation reference = rows;
        reference.reference = true;

        const blk::Blocking plan{rng() % 12, rng() % 6, rng() % 2 == 0};
        const std::size_t batch = rng() % 8;
        const std::string what = "trial " + std::to_string(trial) + " grid " + std::to_string(nx) + "x" +
                                 std::to_string(ny) + "x" + std::to_string(nz) + " tile rows " +
                                 std::to_string(plan.tile_rows) + " depth " + std::to_string(plan.depth) +
                                 (plan.staggered ? " staggered" : " two-phase") + " steps " + std::to_string(batch);
        // Two batches, so that the second starts at a later step.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(tiled.step_tiled(plan, batch).has_value()) << what;
            for (std::size_t k = 0; k < batch; ++k) {
                rows.step();
                reference.step();
            }
            expect_same_fields(rows, tiled, what + " (row kernel)");
            expect_same_fields(reference, tiled, what + " (reference)");
            expect_same_media(rows, tiled, what + " (media)");
        }
    }
}

TEST(Tiled, StepTakesAnExplicitTiledChoice) {
    Simulation rows = build(grid(6, 24, 5), ends(Periodic{0}, Absorbing{3, 2}, Absorbing{1, 2}));
    scramble(rows, 3);
    std::mt19937_64 rng(3);
    drive(rows, rng);
    probe(rows, rng);
    rows.kernel = fdtd::KernelRows{};
    Simulation tiled = rows;
    tiled.kernel = fdtd::KernelTiled{5, true};
    ASSERT_TRUE(tiled.tile_plan());
    for (int i = 0; i < 6; ++i) {
        rows.step();
        tiled.step();
    }
    expect_same_fields(rows, tiled, "explicit tiles");
}

TEST(Tiled, CapturesEqualPlainCopiesOfTheBoxes) {
    Simulation rows = build(grid(7, 26, 4), ends(Absorbing{2, 1}, Absorbing{2, 2}, Absorbing{1, 1}));
    scramble(rows, 11);
    std::mt19937_64 rng(11);
    drive(rows, rng);
    rows.kernel = fdtd::KernelRows{};
    Simulation tiled = rows;
    const std::vector<blk::Tap> taps{
        {2, 1, 6, 3, 21, 0, 4, fdtd::Field::E},    // straddles every cut
        {0, 0, 7, 5, 5, 0, 4, fdtd::Field::H},     // empty: captures nothing
        {1, 2, 3, 12, 13, 2, 3, fdtd::Field::H},   // one node
        {0, 0, 7, 0, 26, 1, 2, fdtd::Field::H},    // a whole plane
    };
    std::size_t per_step = 0;
    for (const auto& t : taps) per_step += *t.cells();
    const std::size_t steps = 5;
    for (const blk::Blocking plan : {blk::Blocking{4, 2, true}, blk::Blocking{5, 1, false}}) {
        Simulation s = tiled;
        Simulation r = rows;
        std::vector<double> capture(steps * per_step, 0.0);
        ASSERT_TRUE(s.points.amounts(s, s.steps, steps).has_value());
        std::vector<std::span<const blk::Injection>> slices;
        const std::size_t g = s.points.points.size();
        for (std::size_t k = 0; k < steps; ++k) slices.emplace_back(s.points.injections.data() + k * g, g);
        blk::step_blocked({s.e, s.h, s.masks, s.e_coefficients, s.slabs, s.stencils, s.grid, s.dt}, plan, steps,
                          {slices, taps, capture});
        std::vector<double> expected;
        for (std::size_t k = 0; k < steps; ++k) {
            r.step();
            for (const auto& t : taps)
                for (std::size_t z = t.z0; z < t.z1; ++z)
                    for (std::size_t y = t.y0; y < t.y1; ++y)
                        for (std::size_t x = t.x0; x < t.x1; ++x)
                            expected.push_back((t.field == fdtd::Field::E ? r.e : r.h)[t.component]
                                                                                      [x + 7 * (y + 26 * z)]);
        }
        EXPECT_EQ(capture, expected);
        for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(s.e[c], r.e[c]);
    }
}

// A row adds two steps' transform terms in one pass only where both steps
// inject into the same cells: a batch of 2 steps that injects into an Ex cell
// of a row at its first step only gives the fields and sums of two calls of
// one step each.
TEST(Tiled, RowsAddTwoStepsTermsOnlyWhereBothInjectAlike) {
    using Complex = fdtd::Complex;
    Simulation first = build(grid(23, 40, 1), ends(Absorbing{3, 3}, Absorbing{3, 3}, Periodic{0}));
    ASSERT_TRUE(first.add_dipole({fdtd::Field::E, fdfd::three::Axis::Y, {0.52, 1.0, 0}, {1, 0},
                                  fdtd::Waveform(fdtd::Gaussian{2.0, 0.1, 0.3})}));
    first.kernel = fdtd::KernelRows{};
    for (int n = 0; n < 30; ++n) first.step();
    ASSERT_EQ(first.polarization(), fdtd::kernel::Polarization::InPlane);
    const std::vector<Complex> phasors{{0.3, 0.7}, {-0.2, 0.9}};
    const std::size_t y = 20, cell = y * 23 + 11;
    const std::vector<blk::Injection> at_first{{0, cell, y, 0.5, fdtd::Field::E}};
    const auto run = [&](Simulation& s, std::size_t q, std::size_t steps, std::vector<std::vector<Complex>>& sums) {
        std::vector<blk::Tap> taps;
        for (std::size_t k = 0; k < 2; ++k)
            taps.push_back({k, 0, 23, 0, 40, 0, 1, fdtd::Field::E, sums[k].data(), phasors.data() + q, 1, 1});
        std::vector<std::span<const blk::Injection>> slices;
        for (std::size_t d = q; d < q + steps; ++d)
            slices.emplace_back(d == 0 ? std::span<const blk::Injection>(at_first) : std::span<const blk::Injection>());
        std::vector<double> none;
        ASSERT_TRUE(blk::step_blocked({s.e, s.h, s.masks, s.e_coefficients, s.slabs, s.stencils, s.grid, s.dt,
                                       s.polarization(), s.shared_rows()},
                                      {40, steps, true}, steps, {slices, taps, none}));
    };
    Simulation batch = first, single = first;
    std::vector<std::vector<Complex>> batch_sums(2, std::vector<Complex>(23 * 40)), single_sums = batch_sums;
    run(batch, 0, 2, batch_sums);
    run(single, 0, 1, single_sums);
    run(single, 1, 1, single_sums);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(batch.e[c], single.e[c]);
    EXPECT_EQ(batch_sums, single_sums);
    EXPECT_NE(batch_sums[0][cell], Complex(0, 0));
}

TEST(Tiled, ZeroStepsAndRefusals) {
    Simulation s = build(grid(4, 12, 3), ends(Absorbing{1, 1}, Absorbing{1, 1}, Absorbing{1, 1}));
    scramble(s, 5);
    const Simulation before = s;
    ASSERT_TRUE(s.step_tiled({4, 1, true}, 0).has_value());
    expect_same_fields(before, s, "zero steps");
    std::vector<double> none;
    blk::step_blocked({s.e, s.h, s.masks, s.e_coefficients, s.slabs, s.stencils, s.grid, s.dt}, {4, 1, true}, 0,
                      {{}, {}, none});
    expect_same_fields(before, s, "zero steps");
    // Dispersive media update between steps: a batch cannot hold them.
    s.media.groups.emplace_back();
    const auto batch = s.step_tiled({4, 1, true}, 2);
    ASSERT_FALSE(batch.has_value());
    EXPECT_NE(batch.error().to_text().find("dispersive media"), std::string::npos);
    // Simulations that `step` does not tile are refused, not stepped in part.
    Simulation bloch = build(grid(4, 12, 3), ends(Periodic{0.3}, Absorbing{1, 1}, Absorbing{1, 1}));
    ASSERT_TRUE(bloch.bloch);
    const auto twin = bloch.step_tiled({4, 1, true}, 1);
    ASSERT_FALSE(twin.has_value());
    EXPECT_NE(twin.error().to_text().find("a Bloch twin"), std::string::npos);
    // Amounts for more steps than a list can hold are refused.
    std::mt19937_64 rng(1);
    drive(s, rng);
    const auto huge = s.points.amounts(s, 0, std::numeric_limits<std::size_t>::max() / 2);
    ASSERT_FALSE(huge.has_value());
}

TEST(Points, AmountsPerStepAndRebuilds) {
    Simulation s = build(grid(5, 4, 3), ends(Absorbing{0, 0}, Absorbing{0, 0}, Absorbing{0, 0}));
    const fdtd::Waveform w(fdtd::Gaussian{1.0, 0.5, 0.2});
    s.sources.push_back(fdtd::Source{w, {1, 3, 2}, fdtd::Field::H, fdfd::three::Axis::X});   // row 11
    s.sources.push_back(fdtd::Source{w, {4, 0, 0}, fdtd::Field::E, fdfd::three::Axis::Y});   // row 0
    fdtd::sources::Applied a{fdtd::Waveform(fdtd::Continuous{1.5, {0.3, -0.2}, 0.4}), {}, fdtd::Field::E};
    a.terms = {{2, 52, {2.0, -1.0}}, {0, 5 * 11, {0.5, 0.0}}, {1, 7, {1.0, 1.0}}};   // rows 10, 11, 1
    s.applied.push_back(a);
    ASSERT_TRUE(s.points.amounts(s, 4, 3).has_value());
    ASSERT_EQ(s.points.points.size(), 5u);
    ASSERT_EQ(s.points.injections.size(), 15u);
    const std::vector<std::size_t> rows{0, 1, 10, 11, 11};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s.points.points[i].row, rows[i]);
    EXPECT_EQ(s.points.points[3].kind, 0);   // the source before the term on row 11
    const double dt = s.dt;
    for (std::size_t k = 0; k < 3; ++k) {
        const double t_h = static_cast<double>(4 + k) * dt, t_e = dt * 0.5 + t_h;
        EXPECT_EQ(s.points.injections[5 * k + 0].amount, w.at(t_e));
        EXPECT_EQ(s.points.injections[5 * k + 3].amount, w.at(t_h) * dt);
        const auto W = a.waveform.complex_at(t_e);
        EXPECT_EQ(s.points.injections[5 * k + 1].amount, 1.0 * W.real() - 1.0 * W.imag());
    }
    // Reused while nothing is added, rebuilt when a source is.
    const auto* kept = s.points.points.data();
    ASSERT_TRUE(s.points.amounts(s, 0, 1).has_value());
    EXPECT_EQ(s.points.points.data(), kept);
    EXPECT_EQ(s.points.injections.size(), 5u);
    s.sources.push_back(fdtd::Source{w, {0, 0, 0}, fdtd::Field::E, fdfd::three::Axis::X});
    ASSERT_TRUE(s.points.amounts(s, 0, 1).has_value());
    EXPECT_EQ(s.points.points.size(), 6u);
}

// A batch asks its stop from the tasks as it goes. Never stopped, it gives
// the bits of `step_tiled`; stopped at any question, it answers false and
// leaves the results of the steps before it: the step count, the probes'
// series and the sums of every transform (one added to in the kernel, one
// from the captures) are the ones before the batch. The simulation then
// refuses to be stepped again.
TEST(Tiled, BatchStopsAtEachQuestion) {
    const auto frequencies = [](std::initializer_list<double> fs) {
        std::vector<units::Frequency> out;
        for (double f : fs) out.push_back(*units::Frequency::natural(f));
        return out;
    };
    const auto expect_same_results = [](const Simulation& a, const Simulation& b, const std::string& what) {
        EXPECT_EQ(a.steps, b.steps) << what;
        for (std::size_t i = 0; i < a.probes.size(); ++i) EXPECT_EQ(a.probes[i].values, b.probes[i].values) << what;
        ASSERT_EQ(a.monitors.dfts.size(), b.monitors.dfts.size());
        for (std::size_t d = 0; d < a.monitors.dfts.size(); ++d)
            for (std::size_t i = 0; i < a.monitors.dfts[d].series.size(); ++i)
                EXPECT_EQ(a.monitors.dfts[d].series[i].values, b.monitors.dfts[d].series[i].values)
                    << what << " transform " << d << " series " << i;
    };
    for (const Grid3d& g : {grid(7, 26, 6), grid(9, 300, 1)}) {
        Simulation base = build(g, ends(Absorbing{2, 1}, Absorbing{2, 2}, g.nz == 1 ? fdtd::Ends(Periodic{0})
                                                                                    : fdtd::Ends(Absorbing{1, 1})));
        scramble(base, 3);
        std::mt19937_64 rng(3);
        drive(base, rng);
        probe(base, rng);
        ASSERT_TRUE(base.add_dft({1, 2, 0}, {5, g.ny - 3, g.nz - 1}, frequencies({1.1})).has_value());
        ASSERT_TRUE(base.add_dft({0, 0, 0}, {6, 9, 0}, frequencies({0.5, 0.9, 1.3})).has_value());
        const blk::Blocking plan{5, 4, true};
        // A first batch, so that the sums and series the stopped one keeps
        // are not zeros.
        ASSERT_TRUE(base.step_tiled(plan, 4).has_value());
        Simulation whole = base;
        ASSERT_TRUE(whole.step_tiled(plan, 4).has_value());
        Simulation asked = base;
        std::atomic<std::size_t> questions{0};
        on_threads(all_threads(), [&] {
            const auto done = asked.step_tiled_until(plan, 4, [&] {
                ++questions;
                return false;
            });
            ASSERT_TRUE(done.done());
        });
        expect_same_fields(whole, asked, "never stopped");
        expect_same_results(whole, asked, "never stopped");
        // At least one question per wave of planes of each tile, or per
        // `kRowsPerQuestion` row halves of a plane.
        EXPECT_GE(questions.load(), g.nz == 1 ? 2 * 4 * g.ny / blk::kRowsPerQuestion : g.nz);
        for (std::size_t k = 1; k <= questions.load(); ++k) {
            Simulation s = base;
            std::atomic<std::size_t> count{0};
            on_threads(all_threads(), [&] {
                const auto done = s.step_tiled_until(plan, 4, [&] { return ++count >= k; });
                EXPECT_TRUE(done.stopped()) << k;
            });
            EXPECT_TRUE(s.abandoned());
            expect_same_results(base, s, "stopped at question " + std::to_string(k));
            const auto again = s.step_tiled_until(plan, 1, {});
            ASSERT_TRUE(again.failed());
            EXPECT_NE(again.error().to_text().find("cannot be stepped"), std::string::npos);
        }
    }
}
