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

TEST(FdtdRun, StraightGuideTransmitsItsMode) {
    const Ran r = run_job(guide);
    ASSERT_EQ(r.result, "ok");
    const auto forward = last_series(r, "out", 0);
    const auto back = last_series(r, "out", 1);
    ASSERT_EQ(forward.size(), 5u);
    for (double t : forward) EXPECT_NEAR(t, 1.0, 0.01);
    for (double b : back) EXPECT_LT(b, 1e-3);
    const auto reflection = last_series(r, "source 1");
    for (double x : reflection) EXPECT_LT(x, 1e-3);
    EXPECT_EQ(types(r.events).front(), "started");
    EXPECT_EQ(types(r.events)[1], "scene");
    EXPECT_EQ(types(r.events)[2], "solver");
    EXPECT_EQ(types(r.events).back(), "finished");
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
