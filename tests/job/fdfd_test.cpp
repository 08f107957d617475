// The fdfd job: the effective-index plane, port placement, the solve with
// its shared analysis, the run's events, the dry run's refusals, and the
// helpers of the field events.
#include <atomic>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fdfd/helpers.hpp"
#include "geometry/shape.hpp"
#include "helpers.hpp"
#include "job/dispatch.hpp"
#include "job/fdfd/device.hpp"
#include "job/fdfd/plane.hpp"
#include "job/fdfd/run.hpp"
#include "job/scene.hpp"
#include "job/slab_index.hpp"
#include "material/material.hpp"
#include "mode/slab.hpp"
#include "run/stop.hpp"
#include "stack/stack.hpp"

namespace {

using jobtest::outcome;
using jobtest::Ran;
using jobtest::run_job;
using jobtest::toml_job;
using jobtest::types;
const std::string t = "can't read task: ";

// A 500 nm silicon wire along x through a 3 × 2.4 µm window at 50 nm: 60 × 48
// cells, PMLs of 10 cells, a port near each end.
const std::string head = R"(name = "guide"
[task]
kind = "fdfd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1.5, 1.5]
y_um = [-1.2, 1.2]
step_nm = 50
pml_cells = 10
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [4, 0.5]
)";
const std::string ports = R"([[task.port]]
x_um = -0.8
side = "left"
[[task.port]]
x_um = 0.8
side = "right"
)";
const std::string guide = head + ports;

std::string with_sweep(const std::string& job, int points, double from = 1.5, double to = 1.6) {
    return job + "[task.sweep]\nparameter = \"wavelength\"\nfrom = " + text::num(from) + "\nto = " + text::num(to) +
           "\npoints = " + std::to_string(points) + "\n";
}

job::fdfd::Device device_of(const std::string& toml) {
    auto d = job::fdfd::Device::make(toml_job(toml));
    EXPECT_TRUE(d.has_value()) << outcome(d);
    return std::move(*d);
}

double num(const json::Value& v) { return *v.number(); }
std::complex<double> cplx(const json::Value& v) { return {num((*v.if_array())[0]), num((*v.if_array())[1])}; }

}  // namespace

TEST(FdfdPlane, OneSlabPerDistinctColumn) {
    const job::fdfd::Device d = device_of(guide);
    for (double w : {1.5, 1.55, 1.6}) {
        auto plane = job::fdfd::Plane::make(d.structure, d.layer_z, d.polarization, d.grid, w);
        ASSERT_TRUE(plane) << outcome(plane);
        // Inside and outside the wire: two columns, however fine the grid.
        EXPECT_EQ(plane->columns(), 2u);
        // Inside: the silicon slab's TE index; outside: silica's own index.
        const auto slab = mode::slab::Slab::make(1.444, 3.476, 1.444, 0.22);
        ASSERT_TRUE(slab);
        EXPECT_GT(plane->index_at(0, 0), 2.5);
        EXPECT_LT(plane->index_at(0, 0), 3.476);
        EXPECT_NEAR(plane->index_at(0, 1), 1.44, 0.01);
    }
    // Without shapes: one column, every point at the background's index.
    const job::fdfd::Device empty = device_of(R"(name = "empty"
[task]
kind = "fdfd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1.5, 1.5]
y_um = [-1.2, 1.2]
step_nm = 50
[[task.port]]
x_um = 0
side = "left"
)");
    auto flat = job::fdfd::Plane::make(empty.structure, empty.layer_z, empty.polarization, empty.grid, 1.55);
    ASSERT_TRUE(flat);
    EXPECT_EQ(flat->columns(), 1u);
    EXPECT_DOUBLE_EQ((*flat)(0.3, -0.2), (*flat)(-1, 1));
    // A material outside its range fails the plane (here silicon at 0.5 µm).
    EXPECT_TRUE(outcome(job::fdfd::Plane::make(d.structure, d.layer_z, d.polarization, d.grid, 0.5))
                    .ends_with("not at 0.5 um"));
}

TEST(FdfdSweep, OneAnalysisAndAtMostTwoSlabSolvesPerWavelength) {
    const job::fdfd::Device d = device_of(guide);
    auto probe = std::make_shared<fdfd_test::Probe>();
    const std::vector<double> ws{1.5, 1.52, 1.54, 1.56, 1.58, 1.6};
    auto r = job::fdfd::s_parameter_sweep(d, ws, fdfd_test::altered_plan(true, false, false, probe));
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(probe->symmetric_analyses + probe->general_analyses, 1);
    EXPECT_EQ(probe->symmetric_factorizations + probe->general_factorizations, static_cast<int>(ws.size()));
    ASSERT_EQ(r->columns.size(), ws.size());
    for (std::size_t c : r->columns) EXPECT_LE(c, 2u);
    EXPECT_EQ(r->wavelength_um, ws);
    // A straight guide transmits everything, reciprocally.
    for (const auto& s : r->s) {
        EXPECT_NEAR(std::abs(s[1][0]), 1.0, 0.02);
        EXPECT_NEAR(std::abs(s[0][1]), std::abs(s[1][0]), 1e-6);
        EXPECT_LT(std::abs(s[0][0]), 0.05);
    }
}

TEST(FdfdSweep, FirstFailingWavelengthInListOrder) {
    const job::fdfd::Device d = device_of(guide);
    auto r = job::fdfd::s_parameter_sweep(d, {1.55, 1.56, -1, 0.5, -2});
    EXPECT_EQ(outcome(r), "invalid wavelength: must be positive and finite, got -1 um");
    auto empty = job::fdfd::s_parameter_sweep(d, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->ports, (std::vector<std::string>{"1 (left, x = -0.8 um)", "2 (right, x = 0.8 um)"}));
    EXPECT_TRUE(empty->s.empty() && empty->wavelength_um.empty() && empty->effective_index.empty());
    EXPECT_DOUBLE_EQ(empty->cell_um[0], 0.05);
}

TEST(FdfdSweep, AStopEndsTheSweepBetweenFronts) {
    // The stop is asked as each wavelength's solve begins, once per row of
    // the permittivity's averaging, after each of the four passes over the
    // entries before the analysis (the assembly, the compressed columns,
    // their symmetrization, the matrix's copy), by its analysis and its
    // factorization (this backend asks once before each), once that is done
    // and before each port's solve: a stop that fires before or during the
    // first factorization factorizes nothing; one that fires after it ends
    // the sweep before its ports are solved.
    const job::fdfd::Device d = device_of(guide);
    const std::vector<double> ws{1.5, 1.55, 1.6};
    // The questions after the first and before the analysis': the rows and
    // the passes.
    const int rows = static_cast<int>(d.h_along_z ? 2 * d.grid.ny + 1 : d.grid.ny) + 4;
    for (int at : {1, 2, rows - 3, rows - 2, rows - 1, rows, 1 + rows, 2 + rows, 3 + rows, 4 + rows, 5 + rows}) {
        auto probe = std::make_shared<fdfd_test::Probe>();
        std::atomic<int> asked{0};
        auto r = job::fdfd::s_parameter_sweep(d, ws, fdfd_test::altered_plan(true, false, false, probe),
                                              [&] { return ++asked >= at; });
        EXPECT_TRUE(r.stopped()) << at;
        // The two ports' solves ask side by side: the second may ask too.
        EXPECT_GE(asked.load(), at);
        EXPECT_LE(asked.load(), at < 5 + rows ? at : at + 1);
        EXPECT_EQ(probe->symmetric_factorizations + probe->general_factorizations, at <= 3 + rows ? 0 : 1) << at;
    }
}

TEST(FdfdRun, EventsOfOneWavelength) {
    const Ran r = run_job(guide);
    ASSERT_EQ(r.result, "ok");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "solver", "s_parameters", "field",
                                                         "solve_error", "solve_error", "finished"}));
    const json::Value& scene = r.events[1];
    // 60 x 48 cells, margins of 12: the field window is 36 x 24 cells.
    EXPECT_NEAR(num((*scene.find("x_um")->if_array())[0]), -0.9, 1e-12);
    EXPECT_NEAR(num((*scene.find("x_um")->if_array())[1]), 0.9, 1e-12);
    EXPECT_NEAR(num((*scene.find("z_um")->if_array())[0]), 1.0, 1e-12);
    const json::Value& solver = r.events[2];
    EXPECT_EQ(num(*solver.find("unknowns")), 60 * 48);
    const auto& details = *solver.find("details")->if_array();
    ASSERT_EQ(details.size(), 6u);
    EXPECT_EQ(*(*details[2].if_array())[1].if_string(), "10 cells on each side, inside the window");
    EXPECT_EQ(*(*details[5].if_array())[1].if_string(), "tavrinel 0.5.2 (auto: no benchmark records on this machine)");
    const json::Value& s = r.events[3];
    const auto& rows = *s.find("s")->if_array();
    EXPECT_NEAR(std::abs(cplx((*rows[1].if_array())[0])), 1.0, 0.02);
    const auto& field = *r.events[4].find("intensity");
    EXPECT_EQ(num(*field.find("nx")), 36);
    EXPECT_EQ(num(*field.find("ny")), 24);
    EXPECT_EQ(*r.events[4].find("label")->if_string(), "|H_z|^2 from port 1, 2D by the effective index method");
    EXPECT_EQ(*r.events[5].find("measure")->if_string(), "linear residual");
    EXPECT_TRUE(r.events[5].find("point")->is_null());
    EXPECT_LT(num(*r.events[5].find("error")), 1e-8);
    EXPECT_EQ(*r.events[6].find("measure")->if_string(), "reciprocity");
    EXPECT_LT(num(*r.events[6].find("error")), 1e-6);
}

TEST(FdfdRun, SweepEventsAndTheFieldPoint) {
    std::string job = guide;
    job.replace(job.find("pml_cells = 10"), 14, "pml_cells = 10\nfield_um = 1.551");
    const Ran r = run_job(with_sweep(job, 3, 1.6, 1.5));
    ASSERT_EQ(r.result, "ok") << r.result;
    std::vector<std::string> expected{"started", "scene", "solver", "sweep"};
    for (int p = 0; p < 3; ++p) {
        expected.push_back("s_parameters");
        if (p == 1) expected.push_back("field");
        expected.insert(expected.end(), {"sweep_field", "solve_error", "solve_error"});
    }
    expected.push_back("finished");
    EXPECT_EQ(types(r.events), expected);
    // Points run from the longer wavelength to the shorter.
    EXPECT_DOUBLE_EQ(num(*r.events[4].find("wavelength_um")), 1.6);
    const json::Value& sf = r.events[5];
    EXPECT_EQ(num(*sf.find("point")), 0);
    // 36 x 24 cells at 3 points fit without averaging beyond factor 2.
    EXPECT_EQ(num(*sf.find("intensity")->find("nx")), 18);
}

TEST(FdfdRun, AStopBeforeSolvingLeavesTheSetUp) {
    run::Stop stop = run::Stop::make();
    stop.request();
    const Ran r = run_job(with_sweep(guide, 3), stop);
    EXPECT_EQ(r.result, "ok");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "solver", "sweep", "finished"}));
}

TEST(FdfdRun, AnUnavailableDecisionFallsBackToTheOwnBackend) {
    auto s = job::fdfd::settle_decision({"elsewhere", "it was fastest"});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->choice, backend::Choice::own());
    EXPECT_EQ(s->note, "tavrinel 0.5.2 (auto: elsewhere was chosen and couldn't be had: no direct solver is "
                       "registered as \"elsewhere\": there are auto, tavrinel, umfpack)");
    auto named = job::fdfd::settle(*backend::Choice::parse("umfpack"), 100);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->note.rfind("umfpack ", 0), 0u);
}

// A column's signature holds a bit a layer: one word up to 64 layers,
// several held on the stack up to 512, more on the heap. Stacks of 64, 65,
// 512 and 513 layers with the wire drawn in the top one: each finds the
// wire's column and the cladding's.
TEST(FdfdPlane, SignaturesOnEitherSideOfTheirWordBounds) {
    for (const std::size_t layers : {64u, 65u, 512u, 513u}) {
        std::vector<stack::Layer> list;
        for (std::size_t k = 0; k + 1 < layers; ++k)
            list.push_back({material::silica(), material::silica(), "L" + std::to_string(k), 0.01});
        list.push_back({material::silicon(), material::silica(), "Si", 0.22});
        auto made = stack::LayerStack::make(material::silicon(), std::move(list), material::silica());
        ASSERT_TRUE(made) << outcome(made);
        stack::Structure structure(std::move(*made));
        ASSERT_TRUE(structure.draw("Si", geometry::Shape::rect(4, 0.5, {0, 0})));
        const auto si = structure.stack().layer("Si");
        ASSERT_TRUE(si);
        const job::Pair z{si->z_bottom, si->z_top};
        const fdfd::Grid2d grid{6, 6, 0.2, 0.2, -0.6, -0.6};
        auto plane = job::fdfd::Plane::make(structure, z, mode::Polarization::Te, grid, 1.55);
        ASSERT_TRUE(plane) << outcome(plane);
        EXPECT_EQ(plane->columns(), 2u) << layers;
        EXPECT_GT(plane->index_at(0, 0), 2.5) << layers;
        EXPECT_NEAR(plane->index_at(0, 0.5), 1.44, 0.01) << layers;
    }
}

TEST(FdfdHelpers, WindowsFactorsChunksAndFieldPoints) {
    using job::fdfd::Window;
    fdfd::Grid2d g{44, 45, 0.1, 0.1, 0, 0};
    Window w = job::fdfd::field_window(g, 20);
    EXPECT_EQ(w.mx, 0u);  // 44 is not above 2·20 + 4
    EXPECT_EQ(w.nx, 44u);
    EXPECT_EQ(w.my, 22u);
    EXPECT_EQ(w.ny, 1u);
    // A PML too large to add up never wraps into a margin.
    w = job::fdfd::field_window(g, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(w.mx + w.my, 0u);
    auto window = [](std::size_t nx, std::size_t ny) { return Window{nx, ny, 0, 0, 1, 1, 0, 0}; };
    EXPECT_EQ(job::fdfd::coarsening(window(100, 100), 10), 2u);
    EXPECT_EQ(job::fdfd::coarsening(window(2, 500), 10), 2u);
    EXPECT_EQ(job::fdfd::coarsening(window(1, 500), 10), 1u);
    EXPECT_EQ(job::fdfd::coarsening(window(10000, 10000), 10000), 435u);
    // On either side of the sweep's budget of coarse values (5·10⁶): 500 ×
    // 500 cells at each of 20 points fit it, at 21 they don't.
    EXPECT_EQ(job::fdfd::coarsening(window(1000, 1000), 20), 2u);
    EXPECT_EQ(job::fdfd::coarsening(window(1000, 1000), 21), 3u);
    EXPECT_EQ(job::fdfd::chunk_of(100, 100, 8), 8u);
    EXPECT_EQ(job::fdfd::chunk_of(800, 500, 8), 4u);
    EXPECT_EQ(job::fdfd::chunk_of(2000, 1000, 8), 1u);
    // Wavelengths at once: as many as 8·10⁹ bytes hold at 5000 bytes a cell,
    // on either side of 8 (200 000 cells) and of 2 (800 000 cells).
    EXPECT_EQ(job::fdfd::chunk_of(400, 500, 8), 8u);
    EXPECT_EQ(job::fdfd::chunk_of(401, 500, 8), 7u);
    EXPECT_EQ(job::fdfd::chunk_of(800, 1000, 8), 2u);
    EXPECT_EQ(job::fdfd::chunk_of(801, 1000, 8), 1u);
    EXPECT_EQ(job::fdfd::field_point({1.5, 1.55, 1.6}, 1.575), 1u);
    EXPECT_EQ(job::fdfd::field_point({1.5, 1.55, 1.6}, 9.0), 2u);
    EXPECT_EQ(job::fdfd::field_point({1.5}, 9.0), 0u);
    EXPECT_EQ(job::fdfd::field_point({1.5, 1.6}, std::nullopt), 0u);
    // Averages of 2 × 2 blocks, the ragged column dropped, three decimals.
    const std::vector<double> v{1, 3, 0, 5, 7, 0, 2, 2, 9, 2, 2, 9};
    raster::Raster c = job::fdfd::coarse(v, window(3, 4), 2);
    EXPECT_EQ(c.nx, 1u);
    EXPECT_EQ(c.ny, 2u);
    EXPECT_DOUBLE_EQ(c.x1, 2);
    EXPECT_EQ(c.values, (std::vector<float>{1.0f, 0.5f}));
    // All zero: all zero.
    EXPECT_EQ(job::fdfd::coarse(std::vector<double>(4, 0.0), window(2, 2), 1).values, std::vector<float>(4, 0.0f));
    // Sweep wavelengths as the formula computes them.
    const job::fdfd::Device d = device_of(with_sweep(guide, 5));
    EXPECT_EQ(d.task.wavelengths(), (std::vector<double>{1.5, 1.525, 1.55, 1.5750000000000002, 1.6}));
}

TEST(FdfdPlace, ColumnsRowsAndClearance) {
    const fdfd::Grid2d g{100, 50, 0.1, 0.1, 0, 0};
    const fdfd::Boundaries2d b{fdfd::Pml{20, 20}, fdfd::Pml{20, 20}, {1e-8, 3, std::nullopt}};
    auto at = [&](double x, std::string side = "left", std::optional<job::Pair> y = std::nullopt) {
        return outcome(job::fdfd::place(g, b, job::fdfd::PortSpec{x, side, y}));
    };
    EXPECT_EQ(at(2.25), "ok");
    EXPECT_EQ(at(7.75), "ok");
    EXPECT_EQ(at(2.15), t + "the port at x = 2.15 um: column 21 must be two cells clear of the PMLs (20 and 20 "
                            "cells) and the ends of 100 columns");
    EXPECT_EQ(at(7.85), t + "the port at x = 7.85 um: column 78 must be two cells clear of the PMLs (20 and 20 "
                            "cells) and the ends of 100 columns");
    EXPECT_EQ(at(-0.01), t + "the port at x = -0.01 um is outside the window (x from 0 to 10 um, 100 columns)");
    EXPECT_EQ(at(5, "Left"), t + "the port at x = 5 um: unknown port side \"Left\": left or right");
    EXPECT_EQ(at(5, "left", job::Pair{1.0, 1.1}),
              t + "the port at x = 5 um: its y_um [1, 1.1] covers 1 row of the window (y from 0 to 5 um, 50 rows); "
                  "a port needs 3 rows or more");
    EXPECT_EQ(at(5, "left", job::Pair{-3, -2}),
              t + "the port at x = 5 um: its y_um [-3, -2] covers 0 rows of the window (y from 0 to 5 um, 50 "
                  "rows); a port needs 3 rows or more");
    // A PML beyond any count never wraps into a pass.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    const fdfd::Boundaries2d h{fdfd::Pml{huge, huge}, fdfd::Pml{20, 20}, {1e-8, 3, std::nullopt}};
    EXPECT_FALSE(job::fdfd::place(g, h, job::fdfd::PortSpec{5, "left", std::nullopt}));
}

// A left port launches towards +x and a right port towards -x: a left port
// in a column right of a right port's, on rows both windows hold, faces
// away from it. A left and a right port in one column, or on rows apart,
// do not.
TEST(FdfdPlace, PortsFacingAwayFromEachOther) {
    const fdfd::Grid2d g{100, 50, 0.1, 0.1, 0, 0};
    const fdfd::Boundaries2d b{fdfd::Pml{20, 20}, fdfd::Pml{20, 20}, {1e-8, 3, std::nullopt}};
    using Spec = job::fdfd::PortSpec;
    const auto left = [](double x, std::optional<job::Pair> y = std::nullopt) { return Spec{x, "left", y}; };
    const auto right = [](double x, std::optional<job::Pair> y = std::nullopt) { return Spec{x, "right", y}; };
    const auto away = [](const std::string& a, const std::string& b) {
        return t + "ports " + a + " and " + b +
               " face away from each other: the left one launches towards +x from right of the right one, which "
               "launches towards -x, on rows both windows hold, so each sends its mode into a PML with nothing of "
               "the device before it; put the left port left of the right one";
    };
    struct Case {
        std::vector<Spec> ports;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{left(3.05), right(6.05)}, "ok"},
        {{left(6.05), right(3.05)}, away("1 (left, x = 6.05 um)", "2 (right, x = 3.05 um)")},
        {{right(3.05), left(6.05)}, away("1 (right, x = 3.05 um)", "2 (left, x = 6.05 um)")},
        // One column apart faces away; one column is a device of length 0.
        {{left(5.15), right(5.05)}, away("1 (left, x = 5.15 um)", "2 (right, x = 5.05 um)")},
        {{left(5.09), right(5.01)}, "ok"},
        // Rows [0, 25) and [25, 50) are apart; [0, 26) shares row 25.
        {{left(6.05, job::Pair{0, 2.5}), right(3.05, job::Pair{2.5, 5})}, "ok"},
        {{left(6.05, job::Pair{0, 2.6}), right(3.05, job::Pair{2.5, 5})},
         away("1 (left, x = 6.05 um)", "2 (right, x = 3.05 um)")},
        // The first pair in task order is named.
        {{left(3.05), right(6.05), left(7.05), right(2.55)},
         away("2 (right, x = 6.05 um)", "3 (left, x = 7.05 um)")},
        {{right(3.05), right(6.05), left(2.25), left(2.55)}, "ok"},
        // A port that cannot be placed is left to its placement's refusal.
        {{left(6.05), right(3.05), left(1.05)}, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(job::fdfd::check_facing(g, b, c.ports)), c.expected);

    // The dry run and the solve refuse them alike; the same column passes.
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        return s.replace(s.find(from), from.size(), to);
    };
    const std::string facing = replace(guide, "x_um = -0.8", "x_um = 0.85");
    const std::string refused = away("1 (left, x = 0.85 um)", "2 (right, x = 0.8 um)");
    EXPECT_EQ(outcome(job::check(toml_job(facing))), refused);
    EXPECT_EQ(outcome(job::fdfd::fdfd_s_parameters(toml_job(facing), std::vector<double>{1.55})), refused);
    EXPECT_EQ(outcome(job::check(toml_job(replace(guide, "x_um = -0.8", "x_um = 0.78")))), "ok");
}

// Every refusal of the task, the device and the dry run, in their order.
TEST(FdfdCheck, MemoryIsBudgetedBeforeAnySolve) {
    // 10000 × 10000 cells: the dry run, the run and the S-parameters all
    // refuse it from the grid's estimate, before anything is allocated.
    std::string huge = with_sweep(guide, 3);
    huge.replace(huge.find("x_um = [-1.5, 1.5]"), 18, "x_um = [-250, 250]");
    huge.replace(huge.find("y_um = [-1.2, 1.2]"), 18, "y_um = [-250, 250]");
    const std::string starts = "invalid fdfd: solving 10000 × 10000 cells at 3 wavelengths needs about ";
    const std::string needs = outcome(job::check(toml_job(huge)));
    EXPECT_TRUE(needs.starts_with(starts)) << needs;
    EXPECT_NE(needs.find(" of memory, more than this machine's "), std::string::npos) << needs;
    EXPECT_TRUE(needs.ends_with(": take a larger step_nm or a smaller window")) << needs;
    EXPECT_EQ(outcome(job::fdfd::fdfd_s_parameters(toml_job(huge), std::nullopt)), needs);
    // One wavelength needs less than three, but still more than any machine.
    const std::string one = outcome(job::fdfd::fdfd_s_parameters(toml_job(huge), std::vector<double>{1.55}));
    EXPECT_TRUE(one.starts_with("invalid fdfd: solving 10000 × 10000 cells at 1 wavelength needs about ")) << one;
    // The grid's estimate grows with the wavelengths solved at once.
    const job::fdfd::Device d = device_of(guide);
    EXPECT_GT(job::fdfd::peak_bytes(d, 2), job::fdfd::peak_bytes(d, 1));
    EXPECT_EQ(job::fdfd::peak_bytes(d, 0), 0u);
    // The list of wavelengths shares the sweep's bound.
    EXPECT_EQ(outcome(job::fdfd::fdfd_s_parameters(toml_job(guide), std::vector<double>(10001, 1.55))),
              "invalid wavelength: 10001 wavelengths are more than 10000: every wavelength is a solve of its own, "
              "so take fewer or split them into several calls");
}

TEST(FdfdCheck, Refusals) {
    struct Case {
        std::string toml;
        std::string expected;
    };
    auto replace = [](std::string s, const std::string& from, const std::string& to) {
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    const std::string port3 = "[[task.port]]\nx_um = 0\nside = \"left\"\n";
    const std::vector<Case> cases{
        {guide, "ok"},
        {with_sweep(guide, 3), "ok"},
        {replace(guide, "x_um = [-1.5, 1.5]", "x_um = [5, -5]"),
         t + "x_um must go from a smaller to a larger number, got [5, -5]"},
        {replace(guide, "y_um = [-1.2, 1.2]", "y_um = [1, 1]"),
         t + "y_um must go from a smaller to a larger number, got [1, 1]"},
        {replace(guide, "step_nm = 50", "step_nm = 0"), t + "step_nm must be positive, got 0"},
        {replace(guide, "step_nm = 50", "step_nm = 2000"),
         t + "x_um is 3 um across, less than 2 cells at a step of 2000 nm: take a smaller step_nm or a larger window"},
        {replace(guide, "step_nm = 50", "step_nm = 0.0001"),
         t + "x_um at a step of 0.0001 nm is 30000000 cells, more than 10000: take a larger step_nm or a smaller "
             "window"},
        {replace(guide, "pml_cells = 10", "pml_cells = 10\nfield_um = nan"), t + "field_um must be a number, got NaN"},
        {replace(guide, "pml_cells = 10", "pml_cells = 0"),
         t + "pml_cells must be at least 1: without PMLs the window's walls send everything back, and the "
             "S-parameters are a closed box's"},
        {replace(guide, "pml_cells = 10", "pml_cells = 20.0"), "pml"},
        {replace(guide, "wavelength_um = 1.55", "wavelength_um = 2"), "ok"},
        {replace(guide, "x_um = -0.8", "x_um = inf"), t + "a port's x_um must be a number, got inf"},
        {guide + "y_um = [0.5, 0.2]\n", t + "a port's y_um must go from a smaller to a larger number, got [0.5, 0.2]"},
        {guide + "y_um = [-1, 1.2000001]\n",
         t + "the port at x = 0.8 um: its y_um, -1 to 1.2000001, must lie inside the window's, -1.2 to 1.2"},
        {guide + port3 + "[[task.port]]\nx_um = 0\nside = \"left\"\n",
         t + "ports 3 and 4 are the same (x = 0 um, left): each port needs its own place"},
        {replace(with_sweep(guide, 3), "\"wavelength\"", "\"lambda\""),
         t + "an fdfd job sweeps the wavelength, not \"lambda\""},
        {with_sweep(guide, 1), t + "a sweep needs from, to and at least 2 points"},
        {with_sweep(guide, 3, 1.55, 1.55), t + "a sweep's from and to must differ, got 1.55 for both"},
        {with_sweep(guide, 3, 0, 1.55), "invalid wavelength: must be positive and finite, got 0 um"},
        {with_sweep(guide, 10001),
         t + "a sweep of 10001 points is more than 10000: every point is a solve of its own, so take fewer points "
             "or split the sweep into several jobs"},
        {replace(guide, "stack = \"soi_220\"", "stack = \"glass\""),
         t + "unknown stack \"glass\": soi_220, soi or nitride"},
        {replace(guide, "stack = \"soi_220\"", "stack = \"soi\"\ncore_nm = 220"),
         t + "stack \"soi\" needs core_nm and bottom_oxide_um"},
        {replace(guide, "size_um = [4, 0.5]", "size_um = [4, 0]"),
         "invalid rectangle: needs a finite centre and a positive size, got 4 um x 0 um"},
        {replace(guide, "layer = \"Si\"\nx_um", "layer = \"Ge\"\nx_um"), t + "the stack has no layer Ge: BOX or Si"},
        {replace(guide, "pml_cells = 10", "pml_cells = 10\npolarization = \"TE\""),
         t + "unknown polarization \"TE\": te or tm"},
        {head, t + "an fdfd job needs at least one [[task.port]]"},
        {replace(head, "layer = \"Si\"\nx_um", "layer = \"Ge\"\nx_um"), t + "the stack has no layer Ge: BOX or Si"},
        {replace(guide, "pml_cells = 10", "pml_cells = 24"),
         "invalid fdfd boundaries: PMLs of 24 and 24 cells leave nothing of 48 cells"},
        {replace(guide, "pml_cells = 10", "pml_cells = 9223372036854775807"),
         "invalid fdfd boundaries: PMLs of 9223372036854775807 and 9223372036854775807 cells leave nothing of 60 "
         "cells"},
        {replace(guide, "x_um = 0.8", "x_um = 0.93"),
         t + "the port at x = 0.93 um: column 48 must be two cells clear of the PMLs (10 and 10 cells) and the ends "
             "of 60 columns"},
        {replace(guide, "x_um = 0.8", "x_um = 2"), t + "the port at x = 2 um is outside the window (x from -1.5 to 1.5 um, 60 columns)"},
        {replace(guide, "side = \"right\"", "side = \"Right\""),
         t + "the port at x = 0.8 um: unknown port side \"Right\": left or right"},
        {replace(guide, "wavelength_um = 1.55", "wavelength_um = 0"),
         "invalid wavelength: must be positive and finite, got 0 um"},
        {with_sweep(guide, 3, 0.5, 1.55), "silicon"},
        {replace(guide, "wavelength_um = 1.55", "wavelength = 1.55"), t + "unknown field `wavelength`"},
        {replace(head, "pml_cells = 10", "pml_cells = 10\nport = [[-0.8, \"left\"]]"),
         t + "invalid length 2, expected struct PortSpec with 3 elements"},
        {replace(head, "pml_cells = 10", "pml_cells = 10\nport = [[-0.8, \"left\", [-1, 1]]]"),
         "ok"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(job::check(toml_job(c.toml)));
        if (c.expected == "pml") EXPECT_TRUE(got.starts_with(t + "invalid type: floating point `20.0`")) << got;
        else if (c.expected == "silicon") EXPECT_TRUE(got.ends_with("um, not at 0.5 um")) << got;
        else EXPECT_TRUE(got == c.expected || got.starts_with(c.expected + "\n") || got.starts_with(c.expected + ","))
            << got << "\n" << c.toml;
    }
    // A negative pml_cells is no count.
    EXPECT_TRUE(outcome(job::check(toml_job(replace(guide, "pml_cells = 10", "pml_cells = -1"))))
                    .starts_with(t + "invalid value: integer `-1`"));
    // The port list must be a list.
    EXPECT_TRUE(outcome(job::check(toml_job(head + "[task.port]\nx_um = 1\nside = \"left\"\n")))
                    .starts_with(t + "invalid type: map, expected a sequence"));
    // The port count is bounded before the ports are compared.
    std::string many = head;
    for (int k = 0; k <= 1000; ++k) many += "[[task.port]]\nx_um = 0\nside = \"left\"\ny_um = [-1, " + std::to_string(k) + "]\n";
    EXPECT_EQ(outcome(job::check(toml_job(many))),
              t + "an fdfd job takes at most 1000 ports, got 1001: every port is a solve of its own at every "
                  "wavelength");
}
