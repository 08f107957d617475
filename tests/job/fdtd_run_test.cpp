// tests/job/fdtd_run_test.cpp — fdtd jobs run end to end on small grids.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/write.hpp"
#include "job/fdtd/run.hpp"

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

// A run whose deadline has passed before the first step still records its
// final spectra and monitor results, and "finished" says "timeout".
TEST(FdtdRun, TimeoutStillRecordsResults) {
    std::string job = guide;
    job += "[[task.monitor]]\ntype = \"resonance\"\nposition_um = [3, 0]\n";
    const Ran r = run_job(job, run::Stop::make(std::chrono::seconds(0)));
    ASSERT_EQ(r.result, "ok");
    const auto ty = types(r.events);
    EXPECT_EQ(ty, (std::vector<std::string>{"started", "scene", "solver", "fdtd_spectrum", "fdtd_spectrum",
                                            "fdtd_resonances", "finished"}));
    EXPECT_EQ(*r.events.back().find("stopped")->if_string(), "timeout");
    EXPECT_EQ(*r.events[3].find("last")->if_bool(), true);
    EXPECT_TRUE(r.events[5].find("resonances")->if_array()->empty());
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
time_um = 110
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
            EXPECT_EQ(*e.find("until_um")->number(), 110.0);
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

TEST(FdtdFrame, Base64) {
    using job::fdtd::base64;
    EXPECT_EQ(base64({}), "");
    EXPECT_EQ(base64({0, 0}), "AAA=");
    EXPECT_EQ(base64({0, 0, 0}), "AAAA");
    EXPECT_EQ(base64({-127, 0, 64}), "gQBA");  // 0x81 0x00 0x40
    EXPECT_EQ(base64({'M', 'a'}), "TWE=");
}
