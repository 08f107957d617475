// The dispatcher and the dry runs, through real run folders: the events
// written, their order, the stop reasons, and the failures.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "checked/memory.hpp"
#include "helpers.hpp"
#include "job/dispatch.hpp"
#include "job/params.hpp"
#include "job/scene.hpp"
#include "job/structure.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"
#include "run/run.hpp"

namespace {

using jobtest::outcome;
using jobtest::Ran;
using jobtest::run_job;
using jobtest::types;
using jobtest::TempDir;
using jobtest::toml_job;
const std::string t = "can't read task: ";

const std::string structure_toml = test_support::structure_job_toml(100) + R"([[task.rect]]
layer = "Si"
center_um = [0, 0.5]
size_um = [0.5, 0.5]
)";

double num(const json::Value& v) { return *v.number(); }

TEST(Dispatch, StructureJobEvents) {
    const Ran r = run_job(structure_toml);
    ASSERT_EQ(r.result, "ok");
    ASSERT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "permittivity", "permittivity", "finished"}));
    EXPECT_EQ(json::to_text(r.events[0]), R"({"job":"demo","kind":"structure","type":"started"})");

    const json::Value& scene = r.events[1];
    EXPECT_EQ(json::to_text(*scene.find("z_um")), "[1,3.22]");  // the Si layer widened by 1 µm
    EXPECT_EQ(scene.find("shapes")->if_array()->size(), 1u);

    const json::Value& top = r.events[2];
    EXPECT_EQ(*top.find("view")->if_string(), "top view of layer Si");
    EXPECT_EQ(json::to_text(*top.find("axes")), R"(["x","y"])");
    const json::Value& raster = *top.find("raster");
    EXPECT_EQ(num(*raster.find("nx")), 20);
    EXPECT_EQ(num(*raster.find("ny")), 20);
    EXPECT_EQ(num(*raster.find("x0")), -1);
    EXPECT_EQ(num(*raster.find("y1")), 1);
    const json::Array& values = *raster.find("values")->if_array();
    ASSERT_EQ(values.size(), 400u);
    // Row j at y = -0.95 + 0.1 j, column i at x = -0.95 + 0.1 i: the
    // rectangle covers x in [-0.25, 0.25] and y in [0.25, 0.75].
    const double inside = num(values[15 * 20 + 10]);   // (0.05, 0.55)
    const double outside = num(values[5 * 20 + 10]);   // (0.05, -0.45)
    EXPECT_NEAR(inside, 12.1, 0.1);
    EXPECT_NEAR(outside, 2.09, 0.02);

    const json::Value& side = r.events[3];
    EXPECT_EQ(*side.find("view")->if_string(), "side view at y = 0 um");
    EXPECT_EQ(json::to_text(*side.find("axes")), R"(["x","z"])");
    const json::Value& sr = *side.find("raster");
    EXPECT_EQ(num(*sr.find("y0")), 1);
    EXPECT_EQ(num(*sr.find("y1")), 3.22);
    EXPECT_EQ(num(*sr.find("nx")), 20);
    EXPECT_EQ(num(*sr.find("ny")), 22);
    // The cut at y = 0 misses the rectangle: the silicon layer shows silica.
    const json::Array& sv = *sr.find("values")->if_array();
    const double in_layer = num(sv[11 * 20 + 10]);  // z = 1 + 0.11·11.5 ≈ 2.11, inside Si layer
    EXPECT_NEAR(in_layer, 2.09, 0.02);
    const double below = num(sv[0 * 20 + 10]);  // z ≈ 1.05: the box
    EXPECT_NEAR(below, 2.09, 0.02);

    const json::Value& fin = r.events[4];
    EXPECT_TRUE(fin.find("stopped")->is_null());
    EXPECT_GE(num(*fin.find("seconds")), 0);
}

TEST(Dispatch, DecodeFailureAndSideViewCut) {
    const Ran r = run_job(structure_toml + "[task.extra]\n");  // a decode failure keeps "started"
    EXPECT_EQ(r.result, t + "unknown field `extra`, expected one of `kind`, `stack`, `core_nm`, `bottom_oxide_um`, "
                            "`temperature_k`, `wavelength_um`, `layer`, `x_um`, `y_um`, `z_um`, `side_y_um`, `step_nm`, `rect`, "
                            "`circle`, `ring`, `polygon`, `parameters`");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"started"}));

    std::string cut = structure_toml;
    cut.insert(cut.find("step_nm"), "side_y_um = 0.5\nz_um = [2, 2.22]\nstep_nm = 20\n#");
    const Ran through = run_job(cut);
    ASSERT_EQ(through.result, "ok");
    const json::Value& side = through.events[3];
    EXPECT_EQ(*side.find("view")->if_string(), "side view at y = 0.5 um");
    const json::Array& sv = *side.find("raster")->find("values")->if_array();
    // 100 cells along x from -1, 11 along z through the Si layer only.
    ASSERT_EQ(sv.size(), 100u * 11u);
    EXPECT_NEAR(num(sv[5 * 100 + 50]), 12.1, 0.1);  // x = 0.01: inside
    EXPECT_NEAR(num(sv[5 * 100 + 10]), 2.09, 0.02); // x = -0.79: outside
}

TEST(Dispatch, KindRefusals) {
    const std::string no_kind = "name = \"demo\"\n[task]\nstack = \"soi_220\"\n";
    const std::string int_kind = "name = \"demo\"\n[task]\nkind = 5\n";
    for (const std::string& toml : {no_kind, int_kind}) {
        const Ran r = run_job(toml);
        EXPECT_EQ(r.result, t + "needs a kind, e.g. kind = \"structure\"");
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(outcome(job::check(toml_job(toml))), r.result);
    }
    const std::string wrong_case = "name = \"demo\"\n[task]\nkind = \"Structure\"\n";
    const Ran r = run_job(wrong_case);
    EXPECT_EQ(r.result, t + "unknown kind \"Structure\": structure, modes, fdtd or fdfd");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"started"}));
    EXPECT_EQ(outcome(job::check(toml_job(wrong_case))), r.result);

    // A direct-solver choice is refused before anything is written.
    const std::string direct = "name = \"demo\"\n[solver]\ndirect = \"tavrinel\"\n[task]\nkind = \"structure\"\n";
    const Ran d = run_job(direct);
    EXPECT_EQ(d.result, t + "[solver] direct = \"tavrinel\" is for fdfd jobs: a structure job has no direct solve to "
                            "give a backend");
    EXPECT_TRUE(d.events.empty());
}

TEST(Dispatch, StopReasons) {
    {
        const run::Stop stop = run::Stop::make();
        stop.request();
        const Ran r = run_job(structure_toml, stop);
        ASSERT_EQ(r.result, "ok");
        // Stopped after the top view: no side view.
        EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "permittivity", "finished"}));
        EXPECT_EQ(*r.events.back().find("stopped")->if_string(), "requested");
    }
    {
        const run::Stop stop = run::Stop::after_seconds(1e-9);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const Ran r = run_job(structure_toml, stop);
        ASSERT_EQ(r.result, "ok");
        EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "permittivity", "finished"}));
        EXPECT_EQ(*r.events.back().find("stopped")->if_string(), "timeout");
    }
    {
        // Requested wins over a passed deadline.
        const run::Stop stop = run::Stop::after_seconds(1e-9);
        stop.request();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(job::reason(stop), "requested");
        EXPECT_EQ(job::reason(run::Stop::make()), std::nullopt);
    }
}

TEST(Dispatch, AStopAskedByTheLastWorkBeforeFinishedShowsInIt) {
    // The caller's last work on the run (reading its events back) runs after
    // the views and before "finished": a stop asked then is recorded.
    TempDir dir;
    const run::Job j = toml_job(structure_toml);
    auto r = run::Run::create(dir.path, j);
    ASSERT_TRUE(r.has_value());
    const run::Stop stop = run::Stop::make();
    int ran = 0;
    const auto done = job::execute(j, *r, stop, [&]() -> error::Result<void> {
        ++ran;
        stop.request();
        return {};
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(ran, 1);
    auto events = run::replay(r->dir());
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(types(*events), (std::vector<std::string>{"started", "scene", "permittivity", "permittivity", "finished"}));
    EXPECT_EQ(*events->back().find("stopped")->if_string(), "requested");
    // Its failure ends the run without "finished".
    auto failed = run::Run::create(dir.path, j);
    ASSERT_TRUE(failed.has_value());
    const auto refused = job::execute(j, *failed, run::Stop::make(),
                                      [] { return error::Result<void>(error::invalid("events", "unreadable")); });
    EXPECT_EQ(outcome(refused), "invalid events: unreadable");
    EXPECT_EQ(types(*run::replay(failed->dir())).back(), "permittivity");
}

TEST(Dispatch, ALargeViewEndsAtTheStopWithoutBeingRecorded) {
    // 400 x 400 cells: the view asks the stop while it is made, so a stop
    // due from the start ends the job inside the top view, which is not
    // recorded (a small view, above, is made whole first).
    std::string large = structure_toml;
    large.replace(large.find("step_nm = 100"), 13, "step_nm = 5");
    for (const run::Stop& stop : {run::Stop::make(), run::Stop::after_seconds(1e-300)}) {
        if (!stop.deadline()) stop.request();
        const Ran r = run_job(large, stop);
        ASSERT_EQ(r.result, "ok");
        EXPECT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "finished"}));
        EXPECT_EQ(*r.events.back().find("stopped")->if_string(), stop.deadline() ? "timeout" : "requested");
    }
    // A scene of many shapes asks the stop while its outlines are written:
    // cut short, it is not recorded either.
    std::string many = structure_toml;
    for (int i = 0; i < 600; ++i)  // 38400 outline points
        many += "[[task.circle]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nradius_um = 0.1\n";
    const run::Stop stop = run::Stop::make();
    stop.request();
    const Ran cut = run_job(many, stop);
    ASSERT_EQ(cut.result, "ok");
    EXPECT_EQ(types(cut.events), (std::vector<std::string>{"started", "finished"}));
    // Without a stop both views are recorded.
    const Ran whole = run_job(large);
    ASSERT_EQ(whole.result, "ok");
    EXPECT_EQ(types(whole.events),
              (std::vector<std::string>{"started", "scene", "permittivity", "permittivity", "finished"}));
}

// Once recorded, a scene's shapes are freed asking the stop once per
// kShapesPerPoll: a stop there leaves the scene recorded (the caller sees
// the stop at its next question) and the shapes not yet freed to the
// release.
TEST(Dispatch, ARecordedScenesShapesAreFreedAskingTheStop) {
    TempDir dir;
    const run::Job j = toml_job(structure_toml);
    job::Scene scene;
    scene.shapes.assign(3 * job::kShapesPerPoll, job::SceneShape{"Si", {{0, 0}, {1, 0}, {1, 1}}});
    std::size_t all = 0;
    {
        auto r = run::Run::create(dir.path, j);
        ASSERT_TRUE(r);
        auto whole = job::record_until(*r, job::Event(job::Scene(scene)), [&all] { return ++all == 0; });
        ASSERT_TRUE(whole.done());
    }
    ASSERT_GE(all, 2u);  // at least the questions of the freeing
    reclaim::Releases releases;
    auto r = run::Run::create(dir.path, j);
    ASSERT_TRUE(r);
    {
        const reclaim::Releases::Bind bind(releases);
        releases.defer();
        std::size_t asked = 0;
        auto last = job::record_until(*r, job::Event(job::Scene(scene)), [&] { return ++asked == all; });
        ASSERT_FALSE(last.failed());
        EXPECT_TRUE(last.done());
        EXPECT_EQ(asked, all);
    }
    EXPECT_EQ(releases.kept(), 1u);
    EXPECT_EQ(types(*run::replay(r->dir())), (std::vector<std::string>{"scene"}));
}

TEST(Dispatch, SecondsCountFromTheRunsCreation) {
    const Ran r = run_job(structure_toml, run::Stop::make(), std::chrono::milliseconds(60));
    ASSERT_EQ(r.result, "ok");
    EXPECT_GE(num(*r.events.back().find("seconds")), 0.06);
}

TEST(Dispatch, FailuresKeepTheEventsSoFar) {
    std::string negative = structure_toml;
    negative.replace(negative.find("1.55"), 4, "-1.5");
    const Ran r = run_job(negative);
    EXPECT_EQ(r.result, "invalid wavelength: must be positive and finite, got -1.5 um");
    EXPECT_EQ(types(r.events), (std::vector<std::string>{"started"}));

    // With z_um given the scene is drawn; the top view then misses the layer.
    std::string missing = structure_toml;
    missing.replace(missing.find("layer = \"Si\""), 12, "layer = \"Core\"\nz_um = [0, 3]");
    const Ran m = run_job(missing);
    EXPECT_EQ(m.result, "invalid raster: the stack has no layer Core: BOX or Si");
    EXPECT_EQ(types(m.events), (std::vector<std::string>{"started", "scene"}));

    std::string far = structure_toml;
    far.replace(far.find("1.55"), 4, "99.0");
    const Ran f = run_job(far);
    EXPECT_TRUE(f.result.ends_with("um, not at 99 um")) << f.result;
    EXPECT_EQ(types(f.events), (std::vector<std::string>{"started"}));
}

const std::string modes_head = R"(name = "m"
[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
step_nm = 20
)";
const std::string guide = "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nsize = [\"w\", \"10 um\"]\n";

TEST(Dispatch, StructureDryRun) {
    EXPECT_EQ(outcome(job::check(toml_job(structure_toml))), "ok");
    std::string given_z = structure_toml;
    given_z.replace(given_z.find("layer = \"Si\""), 12, "layer = \"Core\"\nz_um = [0, 3]");
    EXPECT_EQ(outcome(job::check(toml_job(given_z))), t + "the stack has no layer Core: BOX or Si");
    std::string no_z = structure_toml;
    no_z.replace(no_z.find("layer = \"Si\""), 12, "layer = \"Core\"");
    EXPECT_EQ(outcome(job::check(toml_job(no_z))), t + "the stack has no layer Core: BOX or Si");
    std::string far = structure_toml;
    far.replace(far.find("1.55"), 4, "0.1");
    const std::string got = outcome(job::check(toml_job(far)));
    EXPECT_TRUE(got.ends_with("um, not at 0.1 um")) << got;
}

// The dry run of a structure job asks the stop after it has read the task
// (twice: resolved, then as records) and after it has drawn the shapes (each
// long for half a million shapes) when its document is long (a shorter one
// is checked whole, as it is read whole); a stop answered at the k-th
// question ends it there, passing, and what it made by then waits for the
// caller's answer when the thread's release defers. Here the job would fail
// at its end.
TEST(Dispatch, AStructureDryRunAsksTheStopBetweenItsPhases) {
    std::string text = structure_toml;
    text.replace(text.find("layer = \"Si\""), 12, "layer = \"Core\"\nz_um = [0, 3]");
    const run::Job small = toml_job(text);
    std::size_t asked = 0;
    EXPECT_EQ(outcome(job::check(small, [&asked] { return ++asked == 0; })), t + "the stack has no layer Core: BOX or Si");
    EXPECT_EQ(asked, 0u);
    for (int i = 0; i < 1000; ++i)
        text += "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [" + std::to_string(i) + ", 0]\nradius_um = 0.3\nwidth_um = 0.1\n";
    ASSERT_GE(text.size(), json::text_step);
    const run::Job j = toml_job(text);
    EXPECT_EQ(outcome(job::check(j, [&asked] { return ++asked == 0; })), t + "the stack has no layer Core: BOX or Si");
    ASSERT_EQ(asked, 3u);
    for (const std::size_t k : {1u, 2u, 3u}) {
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            releases.defer();
            asked = 0;
            EXPECT_EQ(outcome(job::check(j, [&asked, k] { return ++asked >= k; })), "ok") << k;
            EXPECT_EQ(asked, k);
        }
        // Nothing (its shapes need no resolving, so the task is read as the
        // job holds it, not copied); then its records; then the records and
        // the shapes drawn.
        EXPECT_EQ(releases.kept(), k - 1);
    }
}

TEST(Dispatch, ModesDryRun) {
    const std::string params = "[task.parameters]\nw = \"500 nm\"\n";
    struct Case {
        std::string toml;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {modes_head + params + guide, "ok"},
        {modes_head + params + guide + "[task.sweep]\nparameter = \"w\"\nfrom = \"400 nm\"\nto = 0\npoints = 3\n",
         t + "at the sweep's w = 0: invalid rectangle: needs a finite centre and a positive size, got 0 um x 10 um"},
        {modes_head + params + guide + "[task.sweep]\nparameter = \"w\"\nfrom = \"400 nm\"\nto = \"600 nm\"\npoints = 3\n",
         "ok"},
        {modes_head + params, t + "the cross-section at y = 0 um meets no shape between x = -1 and 1 um: there is no "
                                  "guide there to solve"},
        {modes_head + "z_um = [5, 6]\n" + params + guide,
         t + "z_um, 5 to 6, doesn't reach the layer Si (2 to 2.22 um): the cross-section would hold no guide"},
        {modes_head + params + guide + "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 90\npoints = 3\n",
         "silicon? is only valid"},
        {modes_head + "modes_above = 1.5\n" + params + guide, "ok"},
        {modes_head + "modes_above = 3.6\n" + params + guide,
         t + "modes_above = 3.6 is not below the highest index the cross-section holds at 1.55 um, 3.4757: no mode lies "
             "above it (the cladding's index gives every guided mode)"},
    };
    for (const Case& c : cases) {
        const std::string got = outcome(job::check(toml_job(c.toml)));
        if (c.expected == "silicon? is only valid") EXPECT_TRUE(got.ends_with("um, not at 90 um")) << got;
        else EXPECT_EQ(got, c.expected) << c.toml;
    }
    // A solve that cannot fit in a machine's memory (10^4 × 10^4 cells at
    // 0.2 nm: 2·10^8 unknowns, hundreds of GB) is refused by the dry run,
    // before a cell is made, with what it needs and what the machine has;
    // the run refuses it alike.
    std::string fine = modes_head + "z_um = [1, 3]\n" + params + guide;
    fine.replace(fine.find("step_nm = 20"), 12, "step_nm = 0.2");
    fine.replace(fine.find("center_um = [0, 0]"), 18, "center_um = [-1, 0]");
    for (const std::string& got : {outcome(job::check(toml_job(fine))), run_job(fine).result}) {
        EXPECT_TRUE(got.starts_with("invalid cross-section: solving 2 modes on 10001 × 10001 nodes (200040002 "
                                    "unknowns) needs about "))
            << got;
        EXPECT_NE(got.find("more than this machine's "), std::string::npos) << got;
    }
}

TEST(Dispatch, KindsWithoutTheirEngine) {
    // An fdtd task is read as such: its missing keys are reported.
    const std::string fdtd = "name = \"f\"\n[task]\nkind = \"fdtd\"\n";
    const Ran f = run_job(fdtd);
    EXPECT_EQ(f.result, t + "missing field `stack`");
    EXPECT_EQ(types(f.events), (std::vector<std::string>{"started"}));
    EXPECT_EQ(outcome(job::check(toml_job(fdtd))), f.result);
    // Task parameters are resolved first, so their faults are reported.
    const std::string bad = "name = \"f\"\n[task]\nkind = \"fdfd\"\nparameters = 3\n";
    EXPECT_EQ(outcome(job::check(toml_job(bad))), t + "[task.parameters] must be a table: name = \"expression\"");
    // An fdfd job may name a direct solver.
    const std::string fdfd = "name = \"f\"\n[solver]\ndirect = \"tavrinel\"\n[task]\nkind = \"fdfd\"\n";
    EXPECT_TRUE(outcome(job::check(toml_job(fdfd))).starts_with(t + "missing field `stack`"));

    const Ran bad_modes = run_job(modes_head);
    EXPECT_EQ(bad_modes.result, t + "the cross-section at y = 0 um meets no shape between x = -1 and 1 um: there is "
                                    "no guide there to solve");

    // A guide check that scans long (40000 points to a guide at the far
    // end) asks the stop as it goes: a run stopped there ends with success.
    std::string far = modes_head;
    far.replace(far.find("x_um = [-1, 1]"), 14, "x_um = [-100, 100]");
    far += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [99.9, 0]\nsize_um = [0.1, 1]\n";
    EXPECT_EQ(outcome(job::check(toml_job(far))), "ok");
    const run::Stop stop = run::Stop::make();
    stop.request();
    const Ran stopped = run_job(far, stop);
    ASSERT_EQ(stopped.result, "ok");
    EXPECT_EQ(types(stopped.events), (std::vector<std::string>{"started", "finished"}));
    EXPECT_EQ(*stopped.events.back().find("stopped")->if_string(), "requested");
}

// The dry run of a 3-D job solves its port modes (seconds at fine steps) and
// asks the stop while it does. Here the TM mode of a coarse strip keeps too
// much of its field at the window's edge: only a check that runs to its end
// sees that and refuses the port. A stop answered at the k-th question ends
// the check, passing, by the next question (a solver that saw the stop
// asks once more to tell it from a failure); also where a plane wave's
// surface is sampled, and through the guide scan of a modes job.
TEST(Dispatch, TheDryRunAsksTheStopInItsLongPhases) {
    const std::string tm_strip = R"(name = "strip"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-2, 2]
y_um = [-1.1, 1.1]
z_um = [1.15, 3.05]
step_nm = 60
pml_cells = 8
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 3
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [10, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = -0.9
polarization = "tm"
)";
    // A plane wave whose box's faces cut the strip: the dry run samples
    // every node its surface reads before it refuses the source.
    std::string plane_wave = tm_strip.substr(0, tm_strip.find("[[task.source]]")) + R"([[task.source]]
type = "plane_wave"
direction = "+x"
x_um = [-1.2, 1.2]
y_um = [-0.45, 0.45]
z_um = [1.8, 2.4]
polarization = "y"
)";
    std::string far_guide = modes_head;
    far_guide.replace(far_guide.find("x_um = [-1, 1]"), 14, "x_um = [-100, 100]");
    far_guide += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [99.9, 0]\nsize_um = [0.1, 1]\n";
    // On one thread, so that the questions come in one order.
    oneapi::tbb::task_arena(1).execute([&] {
        for (const std::string& text : {tm_strip, plane_wave, far_guide}) {
            const run::Job j = toml_job(text);
            std::size_t asked = 0;
            const std::string whole = outcome(job::check(j, [&asked] { return ++asked == 0; }));
            const std::size_t all = asked;
            ASSERT_GT(all, 2u) << whole;
            if (text == tm_strip) EXPECT_NE(whole.find("no TM mode is guided"), std::string::npos) << whole;
            else if (text == plane_wave) EXPECT_NE(whole.find("must be uniform"), std::string::npos) << whole;
            else EXPECT_EQ(whole, "ok");
            for (const std::size_t k : {std::size_t{1}, all / 2, all}) {
                asked = 0;
                EXPECT_EQ(outcome(job::check(j, [&asked, k] { return ++asked >= k; })), "ok") << k;
                EXPECT_TRUE(asked == k || asked == k + 1) << asked << " questions after a stop at " << k;
            }
        }
    });
}

// The modes, fdtd and fdfd jobs and their dry runs ask the stop while a
// large task is read and its shapes drawn (once per 1024 items of each
// pass), as the structure job does: the dry run stopped at any question
// ends there, passing, and a run whose stop was asked before it began
// records nothing but its start and its end.
TEST(Dispatch, EveryKindAsksTheStopWhileItReadsAndDrawsItsShapes) {
    const auto head = [](const std::string& kind) {
        return "name = \"" + kind + "\"\n[task]\nkind = \"" + kind +
               "\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\ny_um = [-1, 1]\nstep_nm = 40\n"
               "pml_cells = 8\n";
    };
    std::string fdtd = head("fdtd") +
                       "x_um = [0, 2]\n[[task.source]]\ntype = \"dipole\"\nposition_um = [1, 0]\ncomponent = \"Ey\"\n";
    std::string fdfd = head("fdfd") +
                       "x_um = [-2, 2]\n[[task.port]]\nx_um = -1.5\nside = \"left\"\n[[task.rect]]\nlayer = \"Si\"\n"
                       "center_um = [0, 0]\nsize_um = [5, 0.5]\n";
    std::string modes = modes_head + "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nsize_um = [0.5, 10]\n";
    constexpr std::size_t k = job::params::kItemsPerPoll, n = 2 * k + 1;
    // Rings far from every window: they change nothing but the work.
    std::string rings;
    for (std::size_t i = 0; i < n; ++i)
        rings += "[[task.ring]]\nlayer = \"Si\"\ncenter_um = [" + std::to_string(1000 + i) +
                 ", 1000]\nradius_um = 0.3\nwidth_um = 0.1\n";
    for (std::string* text : {&fdtd, &fdfd, &modes}) {
        *text += rings;
        const run::Job j = toml_job(*text);
        std::size_t asked = 0;
        ASSERT_EQ(outcome(job::check(j, [&asked] { return ++asked == 0; })), "ok") << *text;
        // The look for anything to resolve, the decoding and the drawing
        // each go over the n rings at least once.
        const std::size_t all = asked;
        EXPECT_GE(all, 3 * (n / k)) << *text;
        for (std::size_t at = 1; at <= all; ++at) {
            asked = 0;
            EXPECT_EQ(outcome(job::check(j, [&asked, at] { return ++asked >= at; })), "ok") << at;
            EXPECT_EQ(asked, at);
        }
        const run::Stop stop = run::Stop::make();
        stop.request();
        const Ran stopped = run_job(*text, stop);
        ASSERT_EQ(stopped.result, "ok");
        EXPECT_EQ(types(stopped.events), (std::vector<std::string>{"started", "finished"})) << *text;
        EXPECT_EQ(*stopped.events.back().find("stopped")->if_string(), "requested");
    }
}

}  // namespace
