// tests/job/fdtd_run_test.cpp — fdtd jobs run end to end on small grids.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "helpers.hpp"
#include "json/write.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/memory.hpp"
#include "job/fdtd/results.hpp"
#include "job/fdtd/run.hpp"
#include "text/text.hpp"

using namespace jobtest;

namespace {

const std::string guide = R"(name = "g"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 6]
y_um = [-1.5, 1.5]
step_nm = 40
pml_cells = 12
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 5
[task.stop]
fraction = 1e-5
[[task.rect]]
layer = "Si"
center_um = [3, 0]
size_um = [8, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = 1.0
y_um = [-1, 1]
[[task.monitor]]
type = "mode"
name = "out"
normal = "x"
at_um = 5.0
y_um = [-1, 1]
)";

}  // namespace

// The simulation a run builds from the set-up, its sources and monitors
// added; nothing (the failure reported) when a part fails.
std::optional<fdtd::Simulation> with_items(job::fdtd::Setup& setup) {
    auto m = halt::unstopped(job::fdtd::medium_until(setup, setup.task.wavelength_um, {}));
    EXPECT_TRUE(m);
    if (!m) return std::nullopt;
    auto sim = fdtd::Simulation::new_parallel(setup.grid, m->at, setup.boundaries, setup.courant);
    EXPECT_TRUE(sim);
    if (!sim) return std::nullopt;
    const auto added = job::fdtd::add_items(*sim, setup, m->at, fdtd::Sampling{}, setup.waveform());
    EXPECT_TRUE(added);
    if (!added) return std::nullopt;
    return std::move(*sim);
}

// The values of the first series of the last "fdtd_spectrum" event of a monitor.
std::vector<double> last_series(const Ran& r, const std::string& monitor, std::size_t series = 0) {
    std::vector<double> out;
    for (const auto& e : r.events) {
        if (*e.find("type")->if_string() != "fdtd_spectrum" || *e.find("monitor")->if_string() != monitor) continue;
        out.clear();
        for (const auto& v : *e.find("series")->if_array()->at(series).find("values")->if_array())
            out.push_back(*v.number());
    }
    return out;
}

// In TE and in TM: the port modes are those of the job's polarization (E
// in the plane, or E along z), and the solver record names its fields. The
// field map of the guide's mode is symmetric about the guide's axis and
// brightest on it.
TEST(FdtdRun, StraightGuideTransmitsItsMode) {
    for (const std::string pol : {"te", "tm"}) {
        std::string job = guide + "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.55]\n";
        job.replace(job.find("layer = \"Si\"\n"), 0, "polarization = \"" + pol + "\"\n");
        const Ran r = run_job(job);
        ASSERT_EQ(r.result, "ok") << pol;
        const auto forward = last_series(r, "out", 0);
        const auto back = last_series(r, "out", 1);
        ASSERT_EQ(forward.size(), 5u);
        for (double t : forward) EXPECT_NEAR(t, 1.0, 0.01) << pol;
        for (double b : back) EXPECT_LT(b, 1e-3) << pol;
        const auto reflection = last_series(r, "source 1");
        for (double x : reflection) EXPECT_LT(x, 1e-3) << pol;
        EXPECT_EQ(types(r.events).front(), "started");
        EXPECT_EQ(types(r.events)[1], "scene");
        EXPECT_EQ(types(r.events)[2], "solver");
        EXPECT_EQ(types(r.events).back(), "finished");
        const auto& details = *r.events.at(2).find("details")->if_array();
        EXPECT_EQ(json::to_text(details.at(0)),
                  std::string(R"(["dimensions","2D by the effective index method ()") +
                      (pol == "te" ? "TE: H along z, E in the plane" : "TM: E along z") + R"(): 150 x 75 cells"])");
        const json::Value* map = nullptr;
        for (const auto& e : r.events)
            if (*e.find("type")->if_string() == "field") map = e.find("intensity");
        ASSERT_TRUE(map) << pol;
        const auto nx = static_cast<std::size_t>(*map->find("nx")->number());
        const auto ny = static_cast<std::size_t>(*map->find("ny")->number());
        const auto& values = *map->find("values")->if_array();
        ASSERT_EQ(values.size(), nx * ny);
        // A column halfway along the guide: brightest inside the guide.
        const std::size_t c = nx / 2;
        std::size_t brightest = 0;
        for (std::size_t j = 0; j < ny; ++j)
            if (*values[c + nx * j].number() > *values[c + nx * brightest].number()) brightest = j;
        const double y0 = *map->find("y0")->number(), y1 = *map->find("y1")->number();
        EXPECT_LT(std::abs(y0 + (static_cast<double>(brightest) + 0.5) * (y1 - y0) / static_cast<double>(ny)), 0.25)
            << pol;
        // In TM the map is Ez alone, on the nodes, which lie in mirror pairs
        // about the guide's axis (rows j and ny − j); in TE Ex and Ey sit half
        // a step apart along y and the map is not symmetric row by row. The
        // ports' windows, y_um [-1, 1] on 40 nm cells, snap to whole cells
        // half a cell off centre, which tilts the mode by a few parts in a
        // thousand.
        if (pol == "tm") {
            for (std::size_t j = 1; j < ny; ++j)
                EXPECT_NEAR(*values[c + nx * j].number(), *values[c + nx * (ny - j)].number(), 1e-2) << "row " << j;
        }
    }
}

namespace {
const std::string ring = R"(name = "r"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-3, 3]
y_um = [-3, 3]
step_nm = 40
pml_cells = 10
[task.spectrum]
from_um = 1.45
to_um = 1.65
points = 41
[task.stop]
until = "time"
time_um = 600
[[task.ring]]
layer = "Si"
center_um = [0, 0.3]
radius_um = 1.6
width_um = 0.4
[[task.rect]]
layer = "Si"
center_um = [0, -1.8]
size_um = [8, 0.4]
[[task.source]]
type = "dipole"
position_um = [1.6, 0.3]
component = "Hz"
[[task.monitor]]
type = "resonance"
name = "a"
position_um = [-1.6, 0.3]
[[task.monitor]]
type = "resonance"
name = "b"
position_um = [0, 1.9]
)";
const std::string dipole = R"(name = "d"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-2, 2]
y_um = [-2, 2]
step_nm = 40
pml_cells = 12
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 3
[task.stop]
fraction = 1e-6
[[task.source]]
type = "dipole"
position_um = [0, 0]
component = "Hz"
[[task.monitor]]
type = "flux_box"
name = "small"
x_um = [-0.5, 0.5]
y_um = [-0.5, 0.5]
[[task.monitor]]
type = "flux_box"
name = "large"
x_um = [-1.2, 1.2]
y_um = [-1.2, 1.2]
)";
}  // namespace

TEST(FdtdRun, FluxBoxesAroundADipoleAgree) {
    const Ran r = run_job(dipole);
    ASSERT_EQ(r.result, "ok");
    const auto small = last_series(r, "small"), large = last_series(r, "large");
    ASSERT_EQ(small.size(), 3u);
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_GT(small[j], 0);  // outward flux: the dipole emits
        EXPECT_NEAR(small[j], large[j], 0.01 * small[j]);
    }
}


// With a clock that never moves, reports come only at frame times and at
// the end; frames stop at 500, their interval doubling every 100 frames.
TEST(FdtdRun, FramesAndProgressFollowTheFrameTimes) {
    const std::string small = R"(name = "s"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 2]
y_um = [0, 2]
step_nm = 50
pml_cells = 5
[task.stop]
until = "time"
time_um = 140
[task.view]
every_um = 0.001
[[task.source]]
type = "dipole"
position_um = [1, 1]
component = "Hz"
)";
    TempDir dir;
    const run::Job j = toml_job(small);
    auto r = run::Run::create(dir.path, j);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(outcome(job::fdtd::run(j, *r, run::Stop::make(), [] { return 0.0; })), "ok");
    auto events = run::replay(r->dir());
    ASSERT_TRUE(events.has_value());
    const auto ty = types(*events);
    EXPECT_EQ(ty.front(), "scene");
    EXPECT_EQ(ty[1], "solver");
    std::size_t frames = 0, progress = 0;
    std::vector<std::uint64_t> frame_steps;
    for (std::size_t i = 0; i < events->size(); ++i) {
        const auto& e = (*events)[i];
        if (ty[i] == "fdtd_frame") {
            ++frames;
            frame_steps.push_back(static_cast<std::uint64_t>(*e.find("step")->number()));
            // Each frame is followed by the progress event of its step.
            ASSERT_LT(i + 1, events->size());
            EXPECT_EQ(ty[i + 1], "fdtd_progress");
            EXPECT_EQ(static_cast<std::uint64_t>(*(*events)[i + 1].find("step")->number()), frame_steps.back());
            EXPECT_EQ(*e.find("nx")->number(), 26.0);  // 40 cells less a margin of 7 at each end
        }
        if (ty[i] == "fdtd_progress") {
            ++progress;
            EXPECT_TRUE(e.find("fraction")->is_null());
            EXPECT_EQ(*e.find("until_um")->number(), 140.0);
        }
    }
    EXPECT_EQ(frames, 500u);
    // Steps between frames: 1 for the first hundred, then 2, 4, 8, 16.
    EXPECT_EQ(frame_steps[1] - frame_steps[0], 1u);
    EXPECT_EQ(frame_steps[150] - frame_steps[149], 2u);
    EXPECT_EQ(frame_steps[450] - frame_steps[449], 16u);
    // The last progress event is the last step's; no solve_error for a timed run.
    EXPECT_EQ(ty[ty.size() - 1], "fdtd_progress");
    EXPECT_GT(progress, frames);
}

// A final spectrum that is not finite at every wavelength says so, with the
// share of its values that are not (a value missing from a series counts).
TEST(FdtdSpectrum, ValuesNotFiniteAreASolveError) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const auto spectrum = [](std::vector<double> a, std::vector<double> b) {
        job::FdtdSpectrum e;
        e.monitor = "out";
        e.wavelengths_um = {1.5, 1.6};
        e.series = {job::fdtd::SpectrumSeries{"towards +x", std::move(a)},
                    job::fdtd::SpectrumSeries{"towards -x", std::move(b)}};
        return e;
    };
    EXPECT_FALSE(job::fdtd::unfinite_spectrum(spectrum({1, 0.5}, {0, -0.0}), 1.55));
    const struct {
        std::vector<double> a, b;
        double share;
    } cases[] = {{{1, nan}, {0, 0}, 0.25},
                 {{inf, 1}, {-inf, 0}, 0.5},
                 {{1}, {0, 0}, 0.25},
                 {{nan, nan}, {nan, nan}, 1}};
    for (const auto& c : cases) {
        const auto hole = job::fdtd::unfinite_spectrum(spectrum(c.a, c.b), 1.55);
        ASSERT_TRUE(hole);
        EXPECT_FALSE(hole->point);
        EXPECT_EQ(hole->value, 1.55);
        EXPECT_EQ(hole->measure, "share of values not finite (null) in the final spectrum of \"out\"");
        EXPECT_EQ(hole->error, c.share);
    }
}

TEST(FdtdFrame, Base64) {
    using job::fdtd::base64;
    EXPECT_EQ(base64({}), "");
    EXPECT_EQ(base64({0, 0}), "AAA=");
    EXPECT_EQ(base64({0, 0, 0}), "AAAA");
    EXPECT_EQ(base64({-127, 0, 64}), "gQBA");  // 0x81 0x00 0x40
    EXPECT_EQ(base64({'M', 'a'}), "TWE=");
}

// The box query of the job's medium never answers a value that a point of
// the box lacks: in 2-D (slab indexes over a ring and a rect) and in 3-D
// (boxes across the layers' tops), on a lattice over each answered box.
// The medium builds its structure's spatial indexes asking the run's stop
// (by the boxes placed, see Index::kItemsPerQuestion): a stop there gives no
// medium.
TEST(FdtdMedium, ItsIndexesAreBuiltAskingTheStop) {
    std::string text = guide;
    for (int i = 0; i < 8192; ++i)
        text += "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [" + std::to_string(100 + i % 100) + ", " +
                std::to_string(100 + i / 100) + "]\nradius_um = 0.3\nwidth_um = 0.1\n";
    auto setup = job::fdtd::Setup::make(toml_job(text));
    ASSERT_TRUE(setup) << setup.error().to_text();
    std::size_t asked = 0;
    auto whole = job::fdtd::medium_until(*setup, 1.55, [&] {
        ++asked;
        return false;
    });
    ASSERT_TRUE(whole.done());
    const std::size_t all = asked;
    ASSERT_GE(all, 1u);
    for (const std::size_t at : {std::size_t{1}, all}) {
        asked = 0;
        auto cut = job::fdtd::medium_until(*setup, 1.55, [&] { return ++asked == at; });
        ASSERT_FALSE(cut.failed()) << cut.error().to_text();
        EXPECT_TRUE(cut.stopped()) << at;
        EXPECT_EQ(asked, at);
    }
}

TEST(FdtdMedium, BoxAnswersHoldAtEveryPoint) {
    std::string ring = guide;
    ring += "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [3, 0]\nradius_um = 0.75\nwidth_um = 0.3\n";
    std::string three = ring;
    three.replace(three.find("wavelength_um = 1.55\n"), 21, "wavelength_um = 1.55\ndimensions = 3\nz_um = [1.0, 3.2]\n");
    for (const std::string& text : {ring, three}) {
        auto setup = job::fdtd::Setup::make(toml_job(text));
        ASSERT_TRUE(setup) << setup.error().to_text();
        auto m = halt::unstopped(job::fdtd::medium_until(*setup, 1.55, {}));
        ASSERT_TRUE(m) << m.error().to_text();
        std::mt19937 rng(4);
        std::uniform_real_distribution<double> x(-0.5, 6.5), y(-1.5, 1.5), z(1.8, 2.4), d(0, 0.1);
        std::size_t answered = 0, open = 0;
        for (int k = 0; k < 2000; ++k) {
            const std::array<double, 3> lo{x(rng), y(rng), z(rng)};
            const std::array<double, 3> hi{lo[0] + d(rng), lo[1] + d(rng), lo[2] + d(rng)};
            const std::optional<double> v = m->uniform(lo, hi);
            if (!v) {
                ++open;
                continue;
            }
            ++answered;
            for (int i = 0; i <= 4; ++i)
                for (int j = 0; j <= 4; ++j)
                    for (int l = 0; l <= 4; ++l) {
                        const double px = i == 4 ? hi[0] : lo[0] + (hi[0] - lo[0]) * i / 4;
                        const double py = j == 4 ? hi[1] : lo[1] + (hi[1] - lo[1]) * j / 4;
                        const double pz = l == 4 ? hi[2] : lo[2] + (hi[2] - lo[2]) * l / 4;
                        ASSERT_EQ(m->at(px, py, pz), *v) << px << " " << py << " " << pz;
                    }
        }
        EXPECT_GT(answered, 500u);
        EXPECT_GT(open, 50u);
    }
}

// Port modes come out with the same bits whether the box query spares the
// slab's uniform cells or every cell is sampled: a mode source's and a mode
// monitor's in 2-D, a source's launched mode in 3-D. With the query the
// callback is called for a small part of the cells only.
TEST(FdtdMedium, BoxQueryGivesThePortModesOfFullSampling) {
    std::string three = guide;
    three.replace(three.find("wavelength_um = 1.55\n"), 21,
                  "wavelength_um = 1.55\ndimensions = 3\nz_um = [0.9, 3.3]\n");
    three.replace(three.find("step_nm = 40"), 12, "step_nm = 60");
    three.replace(three.find("pml_cells = 12"), 14, "pml_cells = 6");
    three.replace(three.find("y_um = [-1, 1]"), 14, "y_um = [-1, 1]\nz_um = [1.1, 3.1]");
    three.replace(three.rfind("y_um = [-1, 1]"), 14, "y_um = [-1, 1]\nz_um = [1.1, 3.1]");
    std::string two = guide;
    two.replace(two.find("points = 5"), 10, "points = 2");
    for (const std::string& text : {two, three}) {
        auto setup = job::fdtd::Setup::make(toml_job(text));
        ASSERT_TRUE(setup) << setup.error().to_text();
        auto m = halt::unstopped(job::fdtd::medium_until(*setup, 1.55, {}));
        ASSERT_TRUE(m) << m.error().to_text();
        std::atomic<std::size_t> calls{0};
        const fdfd::three::Permittivity counted = [&](double x, double y, double z) {
            ++calls;
            return m->at(x, y, z);
        };
        const double dt = setup->dt();
        const fdtd::Sampling query{m->uniform, {}};
        std::vector<fdfd::three::ports::PortMode3d> a, b;
        std::size_t all = 0, helped = 0;
        if (setup->three_d) {
            const auto& ms = std::get<job::fdtd::ModeSource>(setup->sources[0]);
            const auto mode = [&](const fdtd::Sampling& s) {
                return job::fdtd::port_mode(setup->grid, dt, counted, setup->boundaries, ms.normal, setup->frequency,
                                            ms.node, ms.window, ms.te, nullptr, s);
            };
            auto plain = mode({});
            all = calls.exchange(0);
            auto with = mode(query);
            helped = calls.exchange(0);
            ASSERT_TRUE(!plain.failed() && !with.failed())
                << (plain.failed() ? plain.error() : with.error()).to_text();
            ASSERT_TRUE(plain.done() && with.done());
            a = {*plain};
            b = {*with};
        } else {
            for (const bool use : {false, true}) {
                auto source = job::fdtd::source_modes(setup->grid, dt, counted, *setup, 0, use ? query : fdtd::Sampling{});
                auto monitor = job::fdtd::monitor_modes(setup->grid, dt, counted, *setup, 0, use ? query : fdtd::Sampling{});
                ASSERT_TRUE(!source.failed() && !monitor.failed());
                ASSERT_TRUE(source.done() && monitor.done());
                (use ? helped : all) = calls.exchange(0);
                auto& out = use ? b : a;
                out.push_back(source->launch);
                out.insert(out.end(), source->monitor.begin(), source->monitor.end());
                out.insert(out.end(), monitor->begin(), monitor->end());
            }
            ASSERT_EQ(a.size(), 5u);
        }
        EXPECT_LT(helped * 4, all);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].e_transverse, b[i].e_transverse) << i;
            EXPECT_EQ(a[i].e_normal, b[i].e_normal) << i;
            EXPECT_EQ(a[i].beta, b[i].beta) << i;
            EXPECT_EQ(a[i].power, b[i].power) << i;
            EXPECT_EQ(a[i].window, b[i].window) << i;
        }
    }
}

// A stop requested before the run, or a deadline already past, leaves the
// set-up at its first question: no solver event, and "finished" names the
// stop.
TEST(FdtdRun, AStopBeforeTheSetUpEndsIt) {
    const run::Stop requested = run::Stop::make();
    requested.request();
    const std::pair<run::Stop, std::string> cases[] = {{requested, "requested"},
                                                       {run::Stop::make(std::chrono::seconds(0)), "timeout"}};
    for (const auto& [stop, reason] : cases) {
        const Ran r = run_job(guide, stop);
        ASSERT_EQ(r.result, "ok") << reason;
        EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "finished"})) << reason;
        EXPECT_EQ(*r.events.back().find("stopped")->if_string(), reason);
    }
}

// A field map covers the inside of the margins at each of its wavelengths,
// peaking at 1 on the guide's axis and falling off across it.
TEST(FdtdRun, FieldMapOfTheGuide) {
    std::string job = guide;
    job += "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.6]\n";
    const Ran r = run_job(job);
    ASSERT_EQ(r.result, "ok");
    std::size_t maps = 0;
    for (const auto& e : r.events) {
        if (*e.find("type")->if_string() != "field") continue;
        ++maps;
        const auto& in = *e.find("intensity");
        const auto nx = static_cast<std::size_t>(*in.find("nx")->number());
        const auto ny = static_cast<std::size_t>(*in.find("ny")->number());
        // The 150 x 75 cells of the window less 14 at each end (the CPML
        // and two cells).
        EXPECT_EQ(nx, 122u);
        ASSERT_EQ(ny, 47u);
        const auto& v = *in.find("values")->if_array();
        ASSERT_EQ(v.size(), nx * ny);
        double peak = 0, middle = 0, edge = 0;
        for (std::size_t i = 0; i < v.size(); ++i) peak = std::max(peak, *v[i].number());
        for (std::size_t x = 20; x < 100; ++x) {
            middle += *v[x + nx * (ny / 2)].number();
            edge += *v[x + nx * 1].number();
        }
        EXPECT_EQ(peak, 1.0);
        EXPECT_GT(middle, 100 * edge);
    }
    EXPECT_EQ(maps, 2u);
}

// The run's memory estimate against what the simulation holds once its
// sources and monitors are added and it has stepped (a mode source, a mode
// monitor, a flux box and a field map), and the engine's grid estimate
// against a built simulation, with and without a Bloch twin.
TEST(FdtdMemory, EstimatesMatchWhatIsHeld) {
    std::string job = guide;
    job += "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.6]\n"
           "[[task.monitor]]\ntype = \"flux_box\"\nname = \"box\"\nx_um = [2.5, 3.5]\ny_um = [-0.5, 0.5]\n";
    auto setup = job::fdtd::Setup::make(toml_job(job));
    ASSERT_TRUE(setup) << setup.error().to_text();
    const auto estimate = job::fdtd::memory_estimate(*setup);
    ASSERT_TRUE(estimate);
    auto sim = with_items(*setup);
    ASSERT_TRUE(sim);
    sim->step();
    const double held = static_cast<double>(sim->bytes());
    EXPECT_GT(static_cast<double>(*estimate), held);
    EXPECT_LT(static_cast<double>(*estimate), 1.5 * held);
    // The engine's own estimate is exact but for the per-layer CPML tables.
    for (const double k : {0.0, 1.3}) {
        const fdtd::Boundaries b{fdtd::Absorbing{3, 4}, fdtd::Periodic{k}, fdtd::Absorbing{2, 2}, {}};
        const fdfd::three::Grid3d g{9, 7, 8, 0.05, 0.05, 0.05, 0, 0, 0};
        auto s = fdtd::Simulation::new_parallel(g, [](double, double, double) { return 2.0; }, b, 0.5);
        ASSERT_TRUE(s);
        const auto e = fdtd::Simulation::estimate_bytes(g, b);
        ASSERT_TRUE(e);
        EXPECT_LE(*e, s->bytes());
        EXPECT_GT(static_cast<double>(*e), 0.98 * static_cast<double>(s->bytes())) << k;
    }
}

// A job that the machine can't hold is refused by the dry run and by the
// run before anything is allocated, as a value naming the estimate and the
// machine; with the estimate's bytes the dry run passes.
TEST(FdtdMemory, AJobTheMachineCantHoldIsRefusedBeforeAnything) {
    const std::string job = guide + "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.6]\n";
    auto setup = job::fdtd::Setup::make(toml_job(job));
    ASSERT_TRUE(setup) << setup.error().to_text();
    const auto estimate = job::fdtd::memory_estimate(*setup);
    ASSERT_TRUE(estimate);
    {
        const checked::AssumedMemory machine(*estimate - 1);
        const auto refused = job::check(toml_job(job));
        ASSERT_FALSE(refused);
        const auto* v = refused.error().as<error::InvalidValue>();
        ASSERT_NE(v, nullptr) << refused.error().to_text();
        EXPECT_EQ(v->what, "fdtd");
        EXPECT_EQ(v->reason, text::fmt("the run needs {} for its fields and monitors, more than the machine's {}: "
                                       "take a larger step_nm, a smaller window or fewer monitors",
                                       text::bytes(*estimate), text::bytes(*estimate - 1)));
        const Ran r = run_job(job);
        EXPECT_EQ(r.result, refused.error().to_text());
        EXPECT_EQ(types(r.events), std::vector<std::string>{"started"});
    }
    const checked::AssumedMemory machine(*estimate);
    EXPECT_EQ(outcome(job::check(toml_job(job))), "ok");
}

namespace {

// The events a run records (without "started" and "finished"), as JSON text,
// its wall clock standing still.
std::vector<std::string> run_events(const run::Job& j, const run::Stop& stop, const fdtd::KernelChoice& kernel,
                                    std::uint64_t work = job::fdtd::batch_work_per_thread,
                                    const std::function<void(std::uint64_t)>& asked = {},
                                    const halt::Ask& deadline = {}) {
    TempDir dir;
    auto r = run::Run::create(dir.path, j);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(outcome(job::fdtd::run(j, *r, stop, [] { return 0.0; }, kernel, work, asked, deadline)), "ok");
    std::vector<std::string> out;
    auto replayed = run::replay(r->dir());
    EXPECT_TRUE(replayed.has_value());
    for (const auto& e : *replayed) out.push_back(json::to_text(e));
    return out;
}

}  // namespace

// The run in tiled batches (steps between the ones whose fields are read)
// records every event of the run on the row kernel, bit for bit: spectra,
// frames, progress, the field map, resonances and the last decay measure;
// so it does with batches that ask the stop from inside, and so do plain
// steps that ask from inside.
TEST(FdtdRun, TiledBatchesRecordWhatRowsRecord) {
    std::string job = guide;
    job += "[[task.monitor]]\ntype = \"field\"\n"
           "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n";
    const run::Job j = toml_job(job);
    const auto rows = run_events(j, run::Stop::make(), fdtd::KernelRows{});
    for (const std::uint64_t work : {job::fdtd::batch_work_per_thread, std::uint64_t{1}}) {
        const auto tiled = run_events(j, run::Stop::make(), fdtd::KernelTiled{4, true}, work);
        ASSERT_EQ(rows.size(), tiled.size());
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], tiled[i]) << work << " " << i;
    }
    // Plain steps that ask from inside (a bound of one cell-step) keep the bits.
    const auto asked = run_events(j, run::Stop::make(), fdtd::KernelRows{}, 1);
    ASSERT_EQ(rows.size(), asked.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], asked[i]) << i;
    EXPECT_GT(rows.size(), 10u);
}

namespace {

// Stops the run of `j` on `kernel` (a bound of one cell-step, so that it
// asks from inside its steps) at a few of its questions: each run ends with
// the results of the whole steps before the question. Every event, final
// spectra, resonances and last decay included, is the one the row kernel
// (which asks only between its steps at the usual bound) records when
// stopped after as many steps.
void expect_whole_steps_when_stopped(const run::Job& j, const fdtd::KernelChoice& kernel) {
    std::atomic<std::size_t> questions{0}, inside{0};
    std::atomic<std::uint64_t> last_steps{std::numeric_limits<std::uint64_t>::max()};
    (void)run_events(j, run::Stop::make(), kernel, 1, [&](std::uint64_t steps) {
        ++questions;
        if (last_steps.exchange(steps) == steps) ++inside;   // asked again before a step ended
    });
    ASSERT_GT(questions.load(), 1000u);
    EXPECT_GT(inside.load(), questions.load() / 2);
    for (const std::size_t k : {std::size_t{2}, questions.load() / 3, questions.load() - 1}) {
        const run::Stop stop = run::Stop::make();
        std::atomic<std::size_t> count{0};
        std::atomic<std::uint64_t> made{0};
        const auto part = run_events(j, stop, kernel, 1, [&](std::uint64_t steps) {
            if (++count == k) {
                made = steps;
                stop.request();
            }
        });
        ASSERT_TRUE(stop.requested()) << k;
        const run::Stop rows_stop = run::Stop::make();
        const auto rows = run_events(j, rows_stop, fdtd::KernelRows{}, job::fdtd::batch_work_per_thread,
                                     [&](std::uint64_t steps) {
                                         if (steps == made) rows_stop.request();
                                     });
        ASSERT_TRUE(rows_stop.requested()) << k;
        ASSERT_EQ(part.size(), rows.size()) << k;
        for (std::size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], rows[i]) << k << " " << i;
        std::size_t last = 0;
        for (const auto& e : part) last += e.find("\"last\":true") != std::string::npos;
        EXPECT_GT(last, 0u) << k;
        EXPECT_NE(part.back().find("fdtd_resonances"), std::string::npos) << k;
    }
}

// A job of two wavelengths (whose sums the tiled kernel adds to), a flux
// plane and a resonance monitor.
run::Job stopped_job() {
    std::string job = guide;
    job.replace(job.find("points = 5"), 10, "points = 2");
    job += "[[task.monitor]]\ntype = \"flux\"\nname = \"across\"\nnormal = \"x\"\nat_um = 4.0\n"
           "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n";
    return toml_job(job);
}

}  // namespace

// A request that lands inside a tiled batch ends the run with the results
// of the whole steps before the batch.
TEST(FdtdRun, RequestInsideABatchEndsWithTheResultsOfItsWholeSteps) {
    const run::Job j = stopped_job();
    {
        // The batches ask (a bound of one cell-step) and keep sums aside.
        auto setup = job::fdtd::Setup::make(j);
        ASSERT_TRUE(setup);
        auto sim = with_items(*setup);
        ASSERT_TRUE(sim);
        const std::size_t kept = sim->monitors.kernel_values();
        EXPECT_GT(kept, 0u);
        EXPECT_TRUE(job::fdtd::batching(sim->cells(), 16, kept, 1).asked);
    }
    expect_whole_steps_when_stopped(j, fdtd::KernelTiled{4, true});
}

// The memory estimate counts the sums a batch that asks the stop keeps
// aside: the run's simulation holds no more after such a batch and plain
// steps (the loop's way on when the kernel refuses a batch), which hold the
// transforms' steps besides. (A TM guide lit by a dipole, with a field map
// of one wavelength inside wide CPMLs: its sums, which the kernel adds to,
// are a fifth of the cells.)
TEST(FdtdMemory, EstimateCountsTheSumsKeptAsideForAStop) {
    // One wavelength: its sums are added to by the kernel and kept aside by
    // a batch that asks; five: the batch captures the map's box at each of
    // its steps (four at most) instead.
    for (const std::string waves : {"[1.55]", "[1.5, 1.52, 1.55, 1.58, 1.6]"}) {
        std::string text = guide.substr(0, guide.find("[[task.source]]"));
        text.replace(text.find("pml_cells = 12"), 14, "pml_cells = 24");
        text.replace(text.find("layer = \"Si\"\n"), 0, "polarization = \"tm\"\n");
        text += "[[task.source]]\ntype = \"dipole\"\nposition_um = [3, 0]\ncomponent = \"Ez\"\n"
                "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = " + waves + "\n";
        auto setup = job::fdtd::Setup::make(toml_job(text));
        ASSERT_TRUE(setup) << setup.error().to_text();
        const auto estimate = job::fdtd::memory_estimate(*setup);
        const auto grid = fdtd::Simulation::estimate_bytes(setup->grid, setup->boundaries);
        ASSERT_TRUE(estimate && grid);
        auto sim = with_items(*setup);
        ASSERT_TRUE(sim);
        EXPECT_TRUE(job::fdtd::batching(sim->cells(), 1, sim->monitors.kernel_values(), 1).asked);
        sim->kernel = fdtd::KernelTiled{4, true};
        auto plan = sim->tile_plan();
        ASSERT_TRUE(plan);
        plan->depth = 4;
        const auto beside = [&] { return sim->bytes() - sim->monitors.bytes(); };   // what the transforms don't hold
        const std::uint64_t before = beside();
        const auto whole = sim->step_tiled_until(*plan, 4, [] { return false; });
        ASSERT_TRUE(whole.done());
        const std::uint64_t kept = beside() - before;
        EXPECT_GE(kept, sim->monitors.kernel_values() * sizeof(std::complex<double>)) << waves;
        const std::uint64_t captured = sim->captures.capacity() * sizeof(double);
        EXPECT_EQ(captured > 0, sim->monitors.kernel_values() == 0) << waves;
        sim->step();
        // Beyond the grid's own estimate (exact but for its CPML tables), the
        // run's covers what the transforms hold, the sums kept aside, the
        // boxes captured and the map's pieces while it is recorded.
        const std::uint64_t map = job::fdtd::map_recording_bytes(sim->monitors.dfts.at(0).series.at(0).volume());
        EXPECT_GT(map, 0u);
        EXPECT_GE(*estimate - *grid, sim->monitors.bytes() + kept + captured + map) << waves;
    }
}

// So does a request that lands inside a plain step (asked past the bound,
// here one cell-step, before every row of its curl updates).
TEST(FdtdRun, RequestInsideAPlainStepEndsWithTheResultsOfItsWholeSteps) {
    expect_whole_steps_when_stopped(stopped_job(), fdtd::KernelRows{});
}

// A run that a request or a deadline stopped while it stepped still ends
// with all its results: final spectra, field maps and resonances.
TEST(FdtdRun, AStoppedRunKeepsEveryResult) {
    std::string text = guide;
    text += "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.6]\n"
            "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n";
    const run::Job j = toml_job(text);
    const run::Stop stop = run::Stop::make();
    std::atomic<std::size_t> count{0};
    const auto part = run_events(j, stop, fdtd::KernelRows{}, job::fdtd::batch_work_per_thread,
                                 [&](std::uint64_t) {
                                     if (++count == 20) stop.request();
                                 });
    ASSERT_TRUE(stop.requested());
    // The types of the events after the loop (final spectra and on).
    const auto results = [](const std::vector<std::string>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            const std::size_t at = e.find("\"type\":\"") + 8;
            const std::string type = e.substr(at, e.find('"', at) - at);
            if (!out.empty() || e.find("\"last\":true") != std::string::npos) out.push_back(type);
        }
        return out;
    };
    const std::vector<std::string> all{"fdtd_spectrum", "fdtd_spectrum", "field", "field", "fdtd_resonances"};
    EXPECT_EQ(results(part), all);
    // A deadline that passes at the loop's first question, before any step.
    std::atomic<bool> looping{false};
    const auto timed = run_events(
        j, run::Stop::make(), fdtd::KernelRows{}, job::fdtd::batch_work_per_thread,
        [&](std::uint64_t) { looping = true; }, [&] { return looping.load(); });
    // Without a step its spectra are of nothing, and say so.
    const std::vector<std::string> unstepped{"fdtd_spectrum", "fdtd_spectrum", "solve_error", "solve_error",
                                             "field",         "field",         "fdtd_resonances"};
    EXPECT_EQ(results(timed), unstepped);
    EXPECT_NE(timed.front().find("\"type\":\"scene\""), std::string::npos);
    EXPECT_NE(timed[1].find("\"type\":\"solver\""), std::string::npos);
    EXPECT_EQ(timed.size(), 2 + unstepped.size());
}

// A stop first seen after the loop, while the results are recorded, ends
// them where it is asked, whereas one the loop's end sees keeps them all.
// Each question of the loop calls `asked` and then the deadline once; the
// check at the loop's end and the results' questions call the deadline
// alone, so the n-th call since the last `asked` is the (n - 2)-th question
// after the loop's end.
TEST(FdtdRun, AStopAfterTheLoopEndsTheResultsWhereItIsAsked) {
    const run::Job j = toml_job(guide + "[[task.monitor]]\ntype = \"field\"\nwavelengths_um = [1.5, 1.6]\n"
                                        "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n");
    // The results ask at every transform sum and map value they read.
    const std::uint64_t work = job::fdtd::results_work;
    const auto deadline_at = [&](std::size_t n) {
        std::atomic<bool> looping{false};
        std::atomic<std::size_t> since{0};
        return run_events(
            j, run::Stop::make(), fdtd::KernelRows{}, work,
            [&](std::uint64_t) {
                looping = true;
                since = 0;
            },
            [&] { return looping.load() && ++since >= n; });
    };
    const auto all = run_events(j, run::Stop::make(), fdtd::KernelRows{}, work);
    // The events before the results: up to the first of the final spectra.
    std::size_t results = 0;
    while (results < all.size() && all[results].find("\"last\":true") == std::string::npos) ++results;
    ASSERT_LT(results, all.size());
    // Final spectra, two maps, resonances, the last decay measure.
    EXPECT_GE(all.size() - results, 5u);
    EXPECT_TRUE(deadline_at(2) == all);
    const auto cut = deadline_at(3);
    EXPECT_TRUE(cut == std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(results)))
        << cut.size() << " events, " << results << " expected";
}

// A deadline that passes at a question of the set-up (the permittivity's
// sampling, then the port modes' sampling and solves) ends the run there as
// a request does: no step, and nothing recorded past the scene (no solver,
// no results of steps never made). On one thread: where the set-up asks
// from several threads at once, a question may read the token before
// another thread's request and still be counted after it, so that "the
// question after the request" has no fixed place.
TEST(FdtdRun, ADeadlineInTheSetUpEndsItAsARequestDoes) {
    oneapi::tbb::task_arena one(1);
    one.execute([] {
        const run::Job j = toml_job(guide + "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n");
        // The questions before the stepping loop's first.
        std::atomic<std::size_t> questions{0}, before_loop{0};
        (void)run_events(
            j, run::Stop::make(), fdtd::KernelRows{}, job::fdtd::batch_work_per_thread,
            [&](std::uint64_t) {
                if (before_loop == 0) before_loop = questions.load();
            },
            [&] {
                ++questions;
                return false;
            });
        const std::size_t n = before_loop.load();
        ASSERT_GT(n, 8u);
        for (const std::size_t k : {std::size_t{1}, n / 4, n / 2, 3 * n / 4, n - 1, n}) {
            std::atomic<std::size_t> count{0};
            std::atomic<bool> stepping{false};
            const auto timed = run_events(
                j, run::Stop::make(), fdtd::KernelRows{}, job::fdtd::batch_work_per_thread,
                [&](std::uint64_t) { stepping = true; }, [&] { return ++count >= k; });
            EXPECT_FALSE(stepping.load()) << k;
            ASSERT_EQ(timed.size(), 1u) << k;
            EXPECT_NE(timed[0].find("\"type\":\"scene\""), std::string::npos) << k;
            // The same run with a request made at the question before (before
            // the run for the first).
            const run::Stop stop = run::Stop::make();
            if (k == 1) stop.request();
            std::atomic<std::size_t> asked{0};
            const auto requested = run_events(j, stop, fdtd::KernelRows{}, job::fdtd::batch_work_per_thread, {}, [&] {
                if (++asked == k - 1) stop.request();
                return false;
            });
            EXPECT_EQ(timed, requested) << k;
        }
    });
}

// The batching rule by counting: whole batches of 4 within the work bound,
// asked beyond it, depth bounded by the work (up to 8) where the sums to
// copy aside are large; on a one-cell z axis by 4 bounds per thread and 8 in
// all (up to 16 steps) where that passes the threads' bounds.
TEST(FdtdRun, BatchingByWork) {
    const std::uint64_t w = std::uint64_t{1} << 20;
    struct Case {
        std::size_t cells, threads, sums;
        std::size_t depth;
        bool asked;
        bool planar = false;
    };
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    for (const Case& c : std::vector<Case>{
             {1 << 18, 1, 0, 4, false},                  // 4 steps of 2^18 cells: the bound
             {(1 << 18) + 1, 1, 0, 4, true},             // beyond it: asked
             {(1 << 18) + 1, 0, 0, 4, true},             // no pool counts as one thread
             {1 << 20, 4, 1 << 20, 4, false},            // four threads, four times the work
             {1 << 24, 8, 1 << 22, 4, true},             // sums of a quarter of the cells
             {1 << 24, 8, (1 << 22) + 1, 1, false},      // more: one step of 2^24 cells passes 8 · 2^20
             {1 << 20, 1, 1 << 20, 1, false},            // one step, exactly the bound
             {3 << 19, 4, 1 << 21, 2, false},            // 2 steps of 1.5 · 2^20 within 4 · 2^20
             {1 << 17, 1, 1 << 17, 8, false},            // such sums: as deep as the bound holds
             {1 << 16, 1, 1 << 16, 8, false},            // up to 8 steps
             {1 << 16, 1, 1 << 14, 4, false},            // sums of a quarter: batches of 4
             {1 << 16, 1, 1 << 14, 4, false, true},      // the same on one plane
             {1 << 18, 1, 1 << 18, 16, false, true},     // one plane: 4 bounds on one thread, up to 16
             {1 << 19, 1, 1 << 19, 8, false, true},
             {(1 << 20) + 1, 1, 1 << 20, 3, false, true},
             {1 << 23, 1, 1 << 23, 1, false, true},      // at least one step
             {1 << 20, 2, 1 << 20, 8, false, true},      // 8 bounds in all on two threads
             {1 << 20, 3, 1 << 20, 8, false, true},      // not 12 on three
             {1 << 16, 4, 1 << 16, 16, false, true},     // up to 16 steps while that passes the threads' bounds
             {1 << 16, 8, 1 << 16, 8, false, true},      // not on 8 threads: theirs, up to 8
             {1 << 20, 16, 1 << 20, 8, false, true},     // nor on more
             {1 << 20, 2, 1 << 20, 2, false, false},     // off a plane the threads' bounds alone
         }) {
        const job::fdtd::Batching b = job::fdtd::batching(c.cells, c.threads, c.sums, w, c.planar);
        EXPECT_EQ(b.depth, c.depth) << c.cells << " " << c.threads << " " << c.sums << " " << c.planar;
        EXPECT_EQ(b.asked, c.asked) << c.cells << " " << c.threads << " " << c.sums << " " << c.planar;
    }
    // No overflow at the ends of the ranges.
    const job::fdtd::Batching huge = job::fdtd::batching(SIZE_MAX, SIZE_MAX, 0, most);
    EXPECT_EQ(huge.depth, 4u);
    EXPECT_TRUE(huge.asked);
    EXPECT_EQ(job::fdtd::batching(SIZE_MAX, 1, SIZE_MAX, 1).depth, 1u);
    EXPECT_EQ(job::fdtd::batching(SIZE_MAX, SIZE_MAX, SIZE_MAX, most, true).depth, 1u);
    EXPECT_EQ(job::fdtd::batching(1, SIZE_MAX, 1, most, true).depth, job::fdtd::summing_depth);
}
