// tests/job/fdtd_map_test.cpp — the field maps a run writes in pieces against
// the event computed cell by cell and rendered whole.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "fdtd/monitors/monitors.hpp"
#include "helpers.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/results.hpp"
#include "job/fdtd/run.hpp"

using namespace jobtest;

namespace {

// A dipole beside a guide; the interior of 272 x 122 cells takes a few
// pieces of the line (the dipole in the second: early in the run the first
// piece is zero, the second not).
std::string map_job(const std::string& pol, const std::string& x_um = "[-3, 3]", const std::string& y_um = "[-1.5, 1.5]") {
    return "name = \"m\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "polarization = \"" + pol + "\"\nx_um = " + x_um + "\ny_um = " + y_um + "\nstep_nm = 20\npml_cells = 12\n"
           "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nsize_um = [8, 0.5]\n"
           "[[task.source]]\ntype = \"dipole\"\nposition_um = [-1, 0.5]\ncomponent = \"" + (pol == "te" ? "Ey" : "Ez") +
           "\"\n[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.55, 1.6]\n";
}

// The "field" event of wavelength w as the run's results once made it:
// each value read cell by cell, the peak over them, the event rendered at once.
std::string whole_map(const fdtd::Simulation& sim, const job::fdtd::Setup& setup, const job::fdtd::AddedField& f,
                      std::size_t w) {
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    const std::size_t u = sim.grid.nx - 2 * mx, v = sim.grid.ny - 2 * my;
    const auto& dft = sim.monitors.dfts[f.dft];
    std::vector<double> values(u * v, 0.0);
    for (std::size_t r = 0; r < v; ++r)
        for (std::size_t c = 0; c < u; ++c) {
            double s = 0;
            for (const auto axis : fdfd::three::axes)
                if (const auto p = dft.value(fdtd::Field::E, axis, {mx + c, my + r, setup.view_plane}, w))
                    s += std::norm(*p);
            values[c + u * r] = s;
        }
    double peak = 2.2250738585072014e-308;
    for (const double s : values)
        if (!std::isnan(s)) peak = std::max(peak, s);
    job::Field e;
    e.label = "|E|^2 by FDTD's transform, 2D by the effective index method";
    e.wavelength_um = f.wavelengths[w];
    e.z_um = setup.view_z;
    e.intensity.nx = u;
    e.intensity.ny = v;
    e.intensity.x0 = setup.inner(0)[0];
    e.intensity.x1 = setup.inner(0)[1];
    e.intensity.y0 = setup.inner(1)[0];
    e.intensity.y1 = setup.inner(1)[1];
    for (const double s : values) e.intensity.values.push_back(static_cast<float>(s / peak));
    std::string line;
    job::Event(std::move(e)).write_json(line);
    return line;
}

// A job's set-up and its simulation with the sources and monitors added.
struct Built {
    job::fdtd::Setup setup;
    fdtd::Simulation sim;
    job::fdtd::Monitors added;
};
// With `helped`, the sampling skips the cells of uniform boxes, as a run's
// does (the same bits, sooner).
std::optional<Built> build(const std::string& text, bool helped = false) {
    auto setup = job::fdtd::Setup::make(toml_job(text));
    EXPECT_TRUE(setup) << setup.error().to_text();
    if (!setup) return std::nullopt;
    auto m = halt::unstopped(job::fdtd::medium_until(*setup, setup->task.wavelength_um, {}));
    EXPECT_TRUE(m);
    if (!m) return std::nullopt;
    const fdtd::Sampling sampling = helped ? fdtd::Sampling{m->uniform, {}, m->planar} : fdtd::Sampling{};
    auto sim = halt::unstopped(
        fdtd::Simulation::new_parallel_until(setup->grid, m->at, setup->boundaries, setup->courant, sampling));
    EXPECT_TRUE(sim);
    if (!sim) return std::nullopt;
    auto added = job::fdtd::add_items(*sim, *setup, m->at, sampling, setup->waveform());
    EXPECT_TRUE(added.done());
    if (!added) return std::nullopt;
    return Built{std::move(*setup), std::move(*sim), std::move(*added)};
}

std::vector<std::string> log_lines(const std::filesystem::path& dir) {
    std::ifstream in(dir / "events.jsonl", std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// TE (Ex, Ey; no Ez) and TM (Ez only), before any step (every piece zero),
// early (mostly zeros) and later, on one pool thread and on three: every
// "field" line is the whole rendering's, byte for byte, in wavelength order.
TEST(FdtdMap, WrittenInPiecesIsTheEventRenderedWhole) {
    for (const std::string pol : {"te", "tm"}) {
        auto b = build(map_job(pol));
        ASSERT_TRUE(b);
        auto* const setup = &b->setup;
        auto* const sim = &b->sim;
        const job::fdtd::Monitors* const added = &b->added;
        const auto& field = std::get<job::fdtd::AddedField>(added->added.at(0));
        for (const std::size_t steps : {0, 13, 200}) {
            while (sim->steps < steps) sim->step();
            std::vector<std::string> expected;
            for (std::size_t w = 0; w < 3; ++w) expected.push_back(whole_map(*sim, *setup, field, w));
            // More values than two pieces of the line hold.
            ASSERT_GT(std::ranges::count(expected[0], ','), 2 << 14);
            for (const int threads : {1, 3}) {
                TempDir dir;
                auto r = run::Run::create(dir.path, toml_job(map_job(pol)));
                ASSERT_TRUE(r);
                oneapi::tbb::task_arena arena(threads);
                error::Result<void> made;
                arena.execute([&] { made = halt::unstopped(job::fdtd::record_monitor_results_until(*r, *sim, *setup, *added, {}, 1)); });
                ASSERT_TRUE(made) << made.error().to_text();
                const auto lines = log_lines(r->dir());
                ASSERT_EQ(lines.size(), 3u);
                for (std::size_t w = 0; w < 3; ++w)
                    EXPECT_TRUE(lines[w] == expected[w]) << pol << ", " << steps << " steps, " << threads
                                                         << " threads, wavelength " << w;
            }
        }
    }
}

// A map of one piece's values (128 x 128) is written as one piece, one of a
// value more (145 x 113) as two, the second of one value: each line is the
// whole rendering's, byte for byte, early (the dipole's field not yet
// everywhere) and later.
TEST(FdtdMap, OnePieceAndAValueMoreAreTheEventRenderedWhole) {
    struct Case {
        std::string x, y;
        std::size_t values;
    };
    for (const Case& c : {Case{"[-1.56, 1.56]", "[-1.56, 1.56]", job::fdtd::map_piece},
                          Case{"[-1.73, 1.73]", "[-1.41, 1.41]", job::fdtd::map_piece + 1}}) {
        const std::string text = map_job("tm", c.x, c.y);
        auto b = build(text, true);
        ASSERT_TRUE(b);
        const auto& field = std::get<job::fdtd::AddedField>(b->added.added.at(0));
        ASSERT_EQ((b->sim.grid.nx - 2 * b->setup.margins[0]) * (b->sim.grid.ny - 2 * b->setup.margins[1]), c.values);
        for (const std::size_t steps : {13, 120}) {
            while (b->sim.steps < steps) b->sim.step();
            TempDir dir;
            auto r = run::Run::create(dir.path, toml_job(text));
            ASSERT_TRUE(r);
            ASSERT_TRUE(halt::unstopped(job::fdtd::record_monitor_results_until(*r, b->sim, b->setup, b->added, {}, 1)));
            const auto lines = log_lines(r->dir());
            ASSERT_EQ(lines.size(), 3u);
            for (std::size_t w = 0; w < 3; ++w)
                EXPECT_TRUE(lines[w] == whole_map(b->sim, b->setup, field, w)) << c.values << " values, " << steps
                                                                                   << " steps, wavelength " << w;
        }
    }
}

// A stop asked while the results after the last steps are recorded (a flux
// spectrum, three maps of a few pieces each, a resonance), at each of their
// questions: the events before it stand whole, a map's line being written
// is taken back out, and nothing more is recorded or asked. Each map asks
// as each piece is taken, both as it is scanned for its peak and as it is
// written. Never stopped, the log is the one recorded without questions,
// byte for byte.
TEST(FdtdMap, AStopWhileTheResultsAreRecordedLeavesWholeEvents) {
    const std::string text = map_job("te") +
                             "[[task.monitor]]\ntype = \"flux\"\nname = \"across\"\nnormal = \"x\"\nat_um = 1.0\n"
                             "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [0.5, 0]\n"
                             "[task.spectrum]\nfrom_um = 1.5\nto_um = 1.6\npoints = 3\n";
    auto b = build(text);
    ASSERT_TRUE(b);
    const job::fdtd::Setup* const setup = &b->setup;
    fdtd::Simulation* const sim = &b->sim;
    const job::fdtd::Monitors* const added = &b->added;
    while (sim->steps < 200) sim->step();
    sim->monitors.fold();
    const auto log = [](const std::filesystem::path& dir) {
        std::ifstream in(dir / "events.jsonl", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string plain;
    {
        TempDir dir;
        auto r = run::Run::create(dir.path, toml_job(text));
        ASSERT_TRUE(r);
        for (const auto& e : job::fdtd::spectra(*sim, *setup, *added, true)) ASSERT_TRUE(r->record(e));
        ASSERT_TRUE(halt::unstopped(job::fdtd::record_monitor_results_until(*r, *sim, *setup, *added, {}, 1)));
        plain = log(r->dir());
    }
    const auto record = [&](const halt::Ask& until, bool whole) {
        TempDir dir;
        auto r = run::Run::create(dir.path, toml_job(text));
        EXPECT_TRUE(r);
        job::fdtd::PulseSpectrum pulse;
        const auto made = job::fdtd::record_results_until(*r, *sim, *setup, *added, pulse, until, 1);
        EXPECT_TRUE(whole ? made.done() : made.stopped());
        return log(r->dir());
    };
    std::atomic<std::size_t> questions{0};
    const std::string full = record([&] {
        ++questions;
        return false;
    }, true);
    EXPECT_EQ(full, plain);
    const auto lines = [](const std::string& t) { return static_cast<std::size_t>(std::ranges::count(t, '\n')); };
    ASSERT_EQ(lines(full), 5u);   // the flux, three maps, the resonances
    // One question for the flux and one for the resonance; each map asks
    // at each of its pieces as it is scanned, and again as it is written.
    const std::size_t pieces = (272 * 122 + (std::size_t{1} << 14) - 1) >> 14;
    EXPECT_GT(questions.load(), 2 + 3 * pieces);
    std::set<std::size_t> kept;
    std::size_t before = 0;
    for (std::size_t k = 1; k <= questions.load(); ++k) {
        std::size_t asked = 0;
        const std::string cut = record([&] { return ++asked >= k; }, false);
        EXPECT_EQ(asked, k);
        ASSERT_EQ(full.substr(0, cut.size()), cut) << k;
        EXPECT_TRUE(cut.empty() || cut.back() == '\n') << k;
        EXPECT_GE(lines(cut), before) << k;
        before = lines(cut);
        kept.insert(before);
    }
    EXPECT_EQ(kept, (std::set<std::size_t>{0, 1, 2, 3, 4}));
}
