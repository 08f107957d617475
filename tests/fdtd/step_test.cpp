// Time stepping: source times, probes, the kernel choice, and the waveforms.
#include <cmath>
#include <numbers>

#include "fdtd/kernel/blocked.hpp"
#include "helpers.hpp"

using namespace fdtd_test;

TEST(Step, SourceTimesAndProbes) {
    // A DifferentiatedGaussian gives a distinct value at each time: the first
    // step adds −dt·w(0) to H and −e_coefficients·w(dt/2) to E.
    Simulation s = build(grid(5, 4, 1), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.9);
    const fdtd::Waveform w(fdtd::DifferentiatedGaussian{0.2, 0.3});
    s.sources.push_back(fdtd::Source{w, {2, 1, 0}, fdtd::Field::H, fdfd::three::Axis::Z});
    s.sources.push_back(fdtd::Source{w, {3, 2, 0}, fdtd::Field::E, fdfd::three::Axis::X});
    fdtd::sources::Applied a{fdtd::Waveform(fdtd::Continuous{1.0, {0.5, 0.25}, 0}), {{1, 17, {2.0, -1.0}}},
                             fdtd::Field::E};
    s.applied.push_back(a);
    s.probes.push_back(fdtd::Probe{{}, 2 + 5 * 1, fdtd::Field::H, fdfd::three::Axis::Z});
    s.probes.push_back(fdtd::Probe{{}, 3 + 5 * 2, fdtd::Field::E, fdfd::three::Axis::X});
    s.probes.push_back(fdtd::Probe{{}, 17, fdtd::Field::E, fdfd::three::Axis::Y});
    s.step();
    EXPECT_EQ(s.steps, 1u);
    EXPECT_EQ(s.probes[0].values, std::vector<double>{-s.dt * w.at(0)});
    const double e0 = s.e_coefficients[0][13];
    EXPECT_EQ(s.probes[1].values, std::vector<double>{-(e0 * w.at(s.dt * 0.5))});
    const fdtd::Complex wc = a.waveform.complex_at(s.dt * 0.5);
    EXPECT_EQ(s.probes[2].values[0], -((2.0 * wc.real() - (-1.0) * wc.imag()) * s.e_coefficients[1][17]));
}

TEST(Step, ZeroFieldsStayZeroAndProbesStillRecord) {
    Simulation s = build(grid(4, 4, 3), ends(Absorbing{1, 1}, Periodic{0}, Absorbing{0, 0}), 0.9);
    s.probes.push_back(fdtd::Probe{{}, 5, fdtd::Field::E, fdfd::three::Axis::Y});
    for (int i = 0; i < 3; ++i) s.step();
    EXPECT_EQ(s.probes[0].values, std::vector<double>(3, 0.0));
    for (std::size_t c = 0; c < 3; ++c)
        for (double v : s.h[c]) EXPECT_EQ(v, 0.0);
}

TEST(Step, KernelChoice) {
    // Built by hand: the choice reads only the grid, the flags and the stencils.
    auto hand = [](std::size_t nx, std::size_t ny, std::size_t nz, Boundaries b) {
        Simulation s;
        s.grid = grid(nx, ny, nz);
        s.boundaries = b;
        for (std::size_t a = 0; a < 3; ++a) {
            const std::size_t n = s.grid.count(fdfd::three::axis_of(a));
            s.inverse_kappa[a].assign(n, 1.0);
            s.inverse_kappa_half[a].assign(n, 1.0);
        }
        s.build_stencils();
        return s;
    };
    const Boundaries pml = ends(Absorbing{8, 8}, Absorbing{8, 8}, Absorbing{8, 8});
    struct Case {
        std::size_t nx, ny, nz;
        Boundaries b;
        int threads;
        std::optional<std::size_t> tiles;
    };
    const Case cases[] = {
        {100, 100, 80, pml, 8, 12},
        {100, 100, 80, pml, 32, 6},
        {100, 60, 200, pml, 16, std::nullopt},
        {699050, 1, 1, pml, 1, std::nullopt},                        // one row: plain
        {30, 30, 97, pml, 1, std::nullopt},                          // 8380800 bytes: plain
        {30, 30, 98, pml, 1, 16},                                    // 8467200 bytes: tiled
        {30, 30, 98, pml, 8, std::nullopt},                          // 3 rows per thread: plain
        {100, 100, 80, ends(Periodic{0}, Absorbing{1, 1}, Absorbing{1, 1}), 8, 12},   // x wraps: fine
        {100, 100, 80, ends(Absorbing{1, 1}, Periodic{0}, Absorbing{1, 1}), 8, std::nullopt},
        {100, 100, 80, ends(Absorbing{1, 1}, Absorbing{1, 1}, Periodic{0}), 8, std::nullopt},
    };
    for (const Case& c : cases) {
        const Simulation s = hand(c.nx, c.ny, c.nz, c.b);
        std::optional<fdtd::Blocking> plan;
        on_threads(c.threads, [&] { plan = s.tile_plan(); });
        ASSERT_EQ(plan.has_value(), c.tiles.has_value()) << c.nx << " " << c.ny << " " << c.threads;
        if (plan) {
            EXPECT_EQ(plan->tile_rows, *c.tiles);
            EXPECT_EQ(plan->depth, 1u);
            EXPECT_TRUE(plan->staggered);
        }
    }
    // The reference flag, smoothing or an explicit choice of rows keep the plain path.
    Simulation s = hand(100, 100, 80, pml);
    s.reference = true;
    EXPECT_FALSE(s.tile_plan());
    s.reference = false;
    s.kernel = fdtd::KernelRows{};
    EXPECT_FALSE(s.tile_plan());
    s.kernel = fdtd::KernelTiled{5, false};
    ASSERT_TRUE(s.tile_plan());
    EXPECT_EQ(s.tile_plan()->tile_rows, 5u);
    s.smoothing.emplace();
    EXPECT_FALSE(s.tile_plan());
}

TEST(Waveform, Values) {
    using fdtd::Waveform;
    const Waveform g(fdtd::Gaussian{0.645, 3.0, 18.0});
    EXPECT_EQ(g.debug(), "Gaussian { frequency: 0.645, width: 3.0, delay: 18.0 }");
    EXPECT_EQ(g.at(18.0), 0.0);
    EXPECT_EQ(g.complex_at(18.0), fdtd::Complex(0, 1));
    const Waveform g0(fdtd::Gaussian{0.0, 2.0, 1.0});
    EXPECT_EQ(g0.at(2.3), 0.0);
    EXPECT_DOUBLE_EQ(g0.complex_at(2.3).imag(), std::exp(-0.65 * 0.65));
    const Waveform dg(fdtd::DifferentiatedGaussian{2.0, 5.0});
    EXPECT_EQ(dg.debug(), "DifferentiatedGaussian { width: 2.0, delay: 5.0 }");
    EXPECT_NEAR(dg.at(5.0 - 2.0 / std::sqrt(2.0)), 1.0, 1e-15);
    EXPECT_NEAR(dg.at(5.0 + 2.0 / std::sqrt(2.0)), -1.0, 1e-15);
    EXPECT_EQ(dg.at(5.0), -0.0);
    EXPECT_EQ(dg.complex_at(3.0), fdtd::Complex(dg.at(3.0), 0));
    const Waveform c(fdtd::Continuous{0.5, {0, 1}, 10});
    EXPECT_EQ(c.debug(), "Continuous { frequency: 0.5, amplitude: Complex { re: 0.0, im: 1.0 }, ramp: 10.0 }");
    EXPECT_NEAR(c.at(5.0), 0.5 * std::sin(2 * std::numbers::pi * 0.5 * 5.0), 1e-15);
    EXPECT_NEAR(c.at(2.5), 0.15625 * std::sin(2 * std::numbers::pi * 0.5 * 2.5), 1e-15);
    EXPECT_EQ(c.at(-1.0), 0.0);
    const Waveform c0(fdtd::Continuous{0.5, {2, 0}, 0});
    EXPECT_EQ(c0.at(0.0), 2.0);
    EXPECT_EQ(c0.complex_at(0.0), fdtd::Complex(2, 0));
    EXPECT_FALSE(dg.has_carrier());
    EXPECT_TRUE(c.has_carrier());
    // The real part of the complex value is the real value.
    for (const Waveform* w : {&g, &g0, &dg, &c, &c0})
        for (double t : {-3.0, 0.0, 0.7, 4.2, 9.9, 17.3, 30.0}) EXPECT_NEAR(w->complex_at(t).real(), w->at(t), 1e-15);
}

// A plain step given a tiny work bound asks its stop before every two rows
// of each curl update and between its parts. Never stopped, it gives the
// bits of `step`; stopped at any question, it answers false and leaves the
// step count, the probes' series (the twin's too) and the transforms' sums
// of the steps before it, the smoothing's lists back in place; the
// simulation then refuses to be stepped again.
TEST(Step, PlainStepStopsAtEachQuestion) {
    using fdfd::three::Axis;
    const auto expect_same_results = [](const Simulation& a, const Simulation& b, const std::string& what) {
        EXPECT_EQ(a.steps, b.steps) << what;
        for (std::size_t i = 0; i < a.probes.size(); ++i) EXPECT_EQ(a.probes[i].values, b.probes[i].values) << what;
        if (a.bloch) {
            for (std::size_t i = 0; i < a.probes.size(); ++i)
                EXPECT_EQ(a.bloch->twin.probes[i].values, b.bloch->twin.probes[i].values) << what;
        }
        ASSERT_EQ(a.monitors.dfts.size(), b.monitors.dfts.size());
        for (std::size_t d = 0; d < a.monitors.dfts.size(); ++d)
            for (std::size_t i = 0; i < a.monitors.dfts[d].series.size(); ++i)
                EXPECT_EQ(a.monitors.dfts[d].series[i].values, b.monitors.dfts[d].series[i].values)
                    << what << " transform " << d << " series " << i;
        EXPECT_EQ(a.e_coefficients, b.e_coefficients) << what;
    };
    struct Case {
        const char* what;
        Boundaries b;
        bool smoothed;
    };
    const Case cases[] = {
        {"Bloch twin", ends(Periodic{1.3}, Absorbing{1, 1}, Absorbing{1, 1}), false},
        {"smoothing", ends(Absorbing{1, 1}, Periodic{0}, Absorbing{1, 1}), true},
    };
    const Grid3d g = grid(6, 7, 5);
    for (const Case& c : cases) {
        Simulation base = build(g, c.b, 0.9);
        scramble(base, 5);
        if (c.smoothed) {
            base.smoothing = smoothing_record(base, 1.5);
            base.smoothing->displacement = base.e;
            // Factors of its own, told apart from the plain ones.
            for (auto& list : base.smoothing->multipliers)
                for (double& v : list) v *= 0.75;
        }
        base.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5}), {2, 3, 2}, fdtd::Field::E,
                                            Axis::Z});
        ASSERT_TRUE(base.add_probe(fdtd::Field::E, Axis::Z, {3, 3, 2}).has_value());
        ASSERT_TRUE(base.add_probe(fdtd::Field::H, Axis::X, {1, 4, 3}).has_value());
        const std::vector<units::Frequency> fs{*units::Frequency::natural(0.9), *units::Frequency::natural(1.2)};
        ASSERT_TRUE(base.add_dft({1, 1, 1}, {4, 5, 3}, fs).has_value());
        ASSERT_FALSE(base.tile_plan()) << c.what;
        // Two whole steps first, so that the kept sums and series are not zeros.
        for (int i = 0; i < 2; ++i) base.step();
        Simulation whole = base;
        whole.step();
        Simulation asked = base;
        std::size_t questions = 0;
        const auto done = asked.step_until(
            [&] {
                ++questions;
                return false;
            },
            2 * g.nx);
        ASSERT_TRUE(done.done()) << c.what;
        expect_same_fields(whole, asked, c.what);
        expect_same_results(whole, asked, c.what);
        // 35 rows in chunks of two: 17 questions inside each curl update.
        EXPECT_GE(questions, std::size_t{2 * 17}) << c.what;
        for (std::size_t k = 1; k <= questions; ++k) {
            const std::string what = std::string(c.what) + " stopped at question " + std::to_string(k);
            Simulation s = base;
            std::size_t count = 0;
            const auto stopped = s.step_until([&] { return ++count >= k; }, 2 * g.nx);
            EXPECT_TRUE(stopped.stopped()) << what;
            EXPECT_TRUE(s.abandoned()) << what;
            expect_same_results(base, s, what);
            if (c.smoothed) {
                EXPECT_EQ(s.smoothing->multipliers, base.smoothing->multipliers) << what;
            }
            const auto again = s.step_until({}, 2 * g.nx);
            ASSERT_TRUE(again.failed()) << what;
            EXPECT_NE(again.error().to_text().find("cannot be stepped"), std::string::npos) << what;
        }
    }
}
