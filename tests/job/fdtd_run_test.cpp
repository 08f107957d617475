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

TEST(FdtdRun, StraightGuideTransmission) {
    const Ran r = run_job(guide);
    EXPECT_EQ(r.result, "ok");
    for (const auto& e : r.events) {
        const std::string t = *e.find("type")->if_string();
        if (t == "fdtd_spectrum" || t == "solver" || t == "solve_error") {
            std::printf("%s\n", json::to_text(e).c_str());
        }
    }
    std::printf("%zu events\n", r.events.size());
}
