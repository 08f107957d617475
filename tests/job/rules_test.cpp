// The shared validation rules and the two task checks.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halt/ask.hpp"
#include "helpers.hpp"
#include "job/job.hpp"
#include "job/modes.hpp"
#include "job/rules.hpp"
#include "job/scan.hpp"
#include "job/scene.hpp"
#include "job/task.hpp"

namespace {

using jobtest::outcome;
using jobtest::table;
// Non-finite inputs for the checks below. NaN compares false with everything, so a rule written as
// "refuse when x <= 0" would let it through; the cases below expect it to be refused.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// The prefix of the task's own refusals. Expected texts without it, such as "invalid wavelength:
// ", belong to other kinds of error that the checks pass on.
const std::string t = "can't read task: ";

// These rules look at one value or one window at a time. A step of 1e-300 and a window 1e-300 wide
// both pass here, because whether step and window fit together is left to check_cells.
TEST(Rules, StepFiniteWindow) {
    EXPECT_EQ(outcome(job::check_step(1e-300)), "ok");
    EXPECT_EQ(outcome(job::check_step(0)), t + "step_nm must be positive, got 0");
    EXPECT_EQ(outcome(job::check_step(-1)), t + "step_nm must be positive, got -1");
    EXPECT_EQ(outcome(job::check_step(nan)), t + "step_nm must be positive, got NaN");
    EXPECT_EQ(outcome(job::check_step(inf)), t + "step_nm must be positive, got inf");

    // An absent optional is valid: the field wasn't given, so there is no value to refuse.
    EXPECT_EQ(outcome(job::check_finite("cut_x_um", std::nullopt)), "ok");
    EXPECT_EQ(outcome(job::check_finite("cut_x_um", -inf)), t + "cut_x_um must be a number, got -inf");

    // The bounds must be finite and strictly rising, so an empty window such as [1, 1] fails with
    // the same message as a reversed one.
    EXPECT_EQ(outcome(job::check_window("x_um", {0, 1e-300})), "ok");
    EXPECT_EQ(outcome(job::check_window("x_um", {1, 1})), t + "x_um must go from a smaller to a larger number, got [1, 1]");
    EXPECT_EQ(outcome(job::check_window("x_um", {0, inf})), t + "x_um must go from a smaller to a larger number, got [0, inf]");
    EXPECT_EQ(outcome(job::check_window("y_um", {2, 1})), t + "y_um must go from a smaller to a larger number, got [2, 1]");
}

// The count is the width in um times 1000 over the step in nm, and must lie from 2 to 10000. The
// upper limit applies to the rounded count: 1000.04 um at 100 nm is 10000.4 cells, rounds to 10000
// and passes, while 1000.06 um is 10000.6, rounds to 10001 and is refused.
TEST(Rules, Cells) {
    const std::string more = " cells, more than 10000: take a larger step_nm or a smaller window";
    struct Case {
        // The window is in um and the step below in nm, so {0, 0.2} at 100 is 0.2 * 1000 / 100 = 2
        // cells.
        job::Pair w;
        double step;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{0, 1}, 100, "ok"},
        {{0, 0.2}, 100, "ok"},  // exactly 2 cells
        {{0, 1000.04}, 100, "ok"},
        {{0, 0.15}, 100, t + "x_um is 0.15 um across, less than 2 cells at a step of 100 nm: take a smaller step_nm or a larger window"},
        {{0, 0.0005}, 1, t + "x_um is 5.0e-4 um across, less than 2 cells at a step of 1 nm: take a smaller step_nm or a larger window"},
        {{0, 0.0012345678}, 1000, t + "x_um is 0.001235 um across, less than 2 cells at a step of 1000 nm: take a smaller step_nm or a larger window"},
        {{0, 1000.06}, 100, t + "x_um at a step of 100 nm is 10001" + more},
        {{0, 10000.5}, 1000, t + "x_um at a step of 1000 nm is 10001" + more},  // 10000.5 cells round up
        {{0, 1e9}, 1, t + "x_um at a step of 1 nm is 1.0e12" + more},
        {{0, 999999999.9}, 1, t + "x_um at a step of 1 nm is 999999999900" + more},
        // Far beyond any integer type: printed in the exponent form, never
        // converted with undefined behaviour.
        {{0, 1e20}, 1, t + "x_um at a step of 1 nm is 1.0e23" + more},
        {{-1e300, 1e300}, 1, t + "x_um at a step of 1 nm is 2.0e303" + more},
        {{-1.7e308, 1.7e308}, 1, t + "x_um at a step of 1 nm is inf" + more},
    };
    // The large cases also pin how counts print: 999999999900 in full, 1e12 as 1.0e12. In the last
    // one the width itself, 3.4e308, exceeds the largest double, so the count is inf and must
    // still be refused with a readable message.
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(job::check_cells("x_um", c.w, c.step)), c.expected) << c.w[0] << " " << c.w[1] << " " << c.step;
    }
}

TEST(Rules, Sweep) {
    // The arguments are points, from and to. A falling sweep, here 2 down to 1, is valid; the ends
    // need only be finite and different.
    EXPECT_EQ(outcome(job::check_sweep(5, 2, 1)), "ok");
    EXPECT_EQ(outcome(job::check_sweep(1, 0, 1)), t + "a sweep needs from, to and at least 2 points");
    EXPECT_EQ(outcome(job::check_sweep(5, 0, inf)), t + "a sweep needs from, to and at least 2 points");
    EXPECT_EQ(outcome(job::check_sweep(5, nan, 1)), t + "a sweep needs from, to and at least 2 points");
    EXPECT_EQ(outcome(job::check_sweep(5, 2, 2)), t + "a sweep's from and to must differ, got 2 for both");
}

// Builds the smallest job that check_direct needs. The name comes first because TOML gives a key
// to the last table header above it. An empty direct leaves out the whole [solver] table, which
// tests the default instead of an empty backend name.
run::Job job_with(std::string_view kind, std::string_view direct) {
    std::string text = "name = \"j\"\n";
    if (!direct.empty()) text += "[solver]\ndirect = \"" + std::string(direct) + "\"\n";
    text += "[task]\nkind = \"" + std::string(kind) + "\"\n";
    return jobtest::toml_job(text);
}

// A job without a direct solve accepts a missing backend or "auto", which ask for nothing in
// particular. A named backend is refused there, since the setting would have no effect, and the
// message names the job's kind.
TEST(Rules, Direct) {
    EXPECT_EQ(outcome(job::check_direct(job_with("structure", ""), "structure")), "ok");
    EXPECT_EQ(outcome(job::check_direct(job_with("structure", "auto"), "structure")), "ok");
    EXPECT_EQ(outcome(job::check_direct(job_with("structure", "tavrinel"), "structure")),
              t + "[solver] direct = \"tavrinel\" is for fdfd jobs: a structure job has no direct solve to give a backend");
    EXPECT_EQ(outcome(job::check_direct(job_with("modes", "tavrinel"), "modes")),
              t + "[solver] direct = \"tavrinel\" is for fdfd jobs: a modes job has no direct solve to give a backend");
    EXPECT_EQ(outcome(job::check_direct(job_with("fdfd", "tavrinel"), "fdfd")), "ok");
    // An unregistered name is the registry's error, whatever the kind.
    const std::string unknown = outcome(job::check_direct(job_with("fdfd", "no-such-backend"), "fdfd"));
    EXPECT_TRUE(unknown.starts_with("invalid backend: ")) << unknown;
    // The structure job gets the same text as the fdfd job, so the name is looked up before the
    // kind is considered. With the order reversed, a misspelt name would be reported as a backend
    // for the wrong kind of job.
    EXPECT_EQ(outcome(job::check_direct(job_with("structure", "no-such-backend"), "structure")), unknown);
}

// Wavelengths are checked in the order given and the first failure is the one reported; an empty
// list has nothing to fail.
TEST(Rules, Materials) {
    const stack::LayerStack soi = stack::LayerStack::soi_220();
    EXPECT_EQ(outcome(job::check_materials(soi, std::vector<double>{})), "ok");
    EXPECT_EQ(outcome(job::check_materials(soi, std::vector<double>{1.55, 1.31})), "ok");
    // The first wavelength is fine, so this passes only if the check goes on to the second.
    const double bad_second[] = {1.55, -1};
    EXPECT_EQ(outcome(job::check_materials(soi, bad_second)), "invalid wavelength: must be positive and finite, got -1 um");
    const double bad_first[] = {nan, 1000};
    EXPECT_EQ(outcome(job::check_materials(soi, bad_first)), "invalid wavelength: must be positive and finite, got NaN um");
    // Out of range at the first wavelength before a bad second one; the
    // substrate (silicon) is asked first.
    const double far[] = {1000, -1};
    auto r = job::check_materials(soi, far);
    ASSERT_FALSE(r);
    // as() gives null when the error is of another kind, so the pointer is asserted before the
    // material and wavelength are read through it.
    const auto* o = r.error().as<error::OutsideValidity>();
    ASSERT_NE(o, nullptr) << r.error().to_text();
    EXPECT_EQ(o->material, soi.substrate().name());
    EXPECT_EQ(o->wavelength_um, 1000);
}

// Decodes a modes task from a common base. The extra text is spliced in before the closing brace,
// so it must be empty or begin with a comma. A key repeated there replaces the base's: "step_nm":0
// overrides the 20. Decoding doesn't validate, which lets the tests build tasks that validate()
// must refuse.
job::ModesTask modes(const std::string& extra) {
    auto r = job::decode::record<job::ModesTask>(
        table(R"({"kind":"modes","stack":"soi_220","wavelength_um":1.55,"layer":"Si","step_nm":20)" + extra + "}"));
    EXPECT_TRUE(r.done()) << r.error().text();
    return *r;
}

// modes_above must lie below the highest index that the cross-section holds. The guide is 0.5 um
// wide and 10 um long about the origin, so it covers x from -0.25 to 0.25 and y from -5 to 5; a
// cut at y = 7 passes beyond its end and leaves silica's 1.4440, below the 1.5 asked for.
TEST(Rules, Threshold) {
    const std::string guide = R"(,"x_um":[-1,1],"rect":[{"layer":"Si","center_um":[0,0],"size_um":[0.5,10]}])";
    auto structure_of = [](const job::ModesTask& m) {
        auto s = job::draw(stack::LayerStack::soi_220(), m.rect, m.circle, m.ring);
        EXPECT_TRUE(s.has_value());
        return *s;
    };
    const double w[] = {1.55};
    const job::Pair z{1, 3.22};
    {
        auto m = modes(guide + R"(,"modes_above":1.5)");
        EXPECT_EQ(outcome(job::check_threshold(m, structure_of(m), w, z)), "ok");
    }
    {
        // The cut misses the guide: silica is the highest index.
        auto m = modes(guide + R"(,"modes_above":1.5,"cut_y_um":7)");
        const std::string got = outcome(job::check_threshold(m, structure_of(m), w, z));
        EXPECT_EQ(got, t + "modes_above = 1.5 is not below the highest index the cross-section holds at 1.55 um, 1.4440: "
                           "no mode lies above it (the cladding's index gives every guided mode)");
    }
    {
        // A window that only grazes the guide's edge still finds it: the
        // scan ends exactly on the window's end.
        auto m = modes(R"(,"x_um":[-1,-0.25],"rect":[{"layer":"Si","center_um":[0,0],"size_um":[0.5,10]}],"modes_above":3)");
        // The window ends at x = -0.25, the guide's left edge. Only silicon's index is above the
        // threshold of 3, so "ok" proves that the last point of the scan was tested; without it
        // silica would be the highest and the task refused.
        EXPECT_EQ(outcome(job::check_threshold(m, structure_of(m), w, z)), "ok");
    }
    {
        auto m = modes(guide);  // no threshold: nothing is examined
        // A wavelength of -1 would be an error if any index were computed, so "ok" shows that the
        // check returns before using it.
        const double bad[] = {-1};
        EXPECT_EQ(outcome(job::check_threshold(m, structure_of(m), bad, z)), "ok");
    }
}

TEST(Rules, ScanLineThroughTheIndexMatchesEveryShapeTested) {
    // Layers of many shapes are searched through their spatial index; the
    // answer must be the one of testing every shape at every point.
    std::mt19937 g(11);
    // Small shapes scattered over a 10 by 10 um square leave wide gaps, so some lines meet a shape
    // and others miss them all, as the counts at the end require.
    std::uniform_real_distribution<double> pos(-5, 5), size(0.01, 0.1);
    stack::Structure s(stack::LayerStack::soi_220());
    for (int i = 0; i < 150; ++i) {
        const geometry::Point c{pos(g), pos(g)};
        const double a = size(g);
        // The three kinds take turns, 50 of each, so the indexed search is compared on the bounds
        // of each kind.
        geometry::Shape shape = i % 3 == 0   ? geometry::Shape::rect(a, 2 * a, c)
                                : i % 3 == 1 ? geometry::Shape::circle(a, c)
                                             : geometry::Shape::ring(a, 1.5 * a, c);
        ASSERT_TRUE(s.draw("Si", std::move(shape)));
    }
    const halt::Ask never;
    int meets = 0;
    for (int k = 0; k < 60; ++k) {
        // Lines alternate between the two axes, each at a random cut, running from -5 to 5 in
        // steps of 0.02.
        const job::ScanLine line{k % 2 ? job::Axis::X : job::Axis::Y, pos(g), -5, 5, 0.02};
        bool brute = false;
        // The brute search must visit the same points as the scan, since a rectangle as narrow as
        // 0.01 can fall between two points 0.02 apart. std::min clamps the last step to line.hi
        // itself, which makes the exact comparison that ends the loop reliable despite rounding in
        // the sums.
        for (double p = line.lo;; p = std::min(p + line.m, line.hi)) {
            const double x = line.along == job::Axis::Y ? p : line.cut, y = line.along == job::Axis::Y ? line.cut : p;
            // Index 1 is the Si layer the shapes were drawn on, the same layer number that
            // line_meets is given below.
            for (const auto& shape : s.shapes()[1]) brute = brute || shape.contains(x, y);
            if (brute || p == line.hi) break;
        }
        halt::LocalMeter meter(never, static_cast<double>(stack::kWorkPerPoll));
        const auto got = job::line_meets(s, 1, line, meter);
        ASSERT_TRUE(got.done());
        EXPECT_EQ(*got, brute) << k;
        meets += brute;
        halt::LocalMeter none(never, static_cast<double>(stack::kWorkPerPoll));
        const auto box = job::line_meets(s, 0, line, none);
        ASSERT_TRUE(box.done());
        EXPECT_FALSE(*box);  // the BOX holds no shape
    }
    // Both answers must occur among the 60 lines; otherwise a line_meets that gave the same answer
    // every time could pass the comparison.
    EXPECT_GT(meets, 0);
    EXPECT_LT(meets, 60);
}

TEST(Rules, GuideCheckAsksTheStop) {
    // The guide covers x from 99.85 to 99.95 in a window from -100 to 100, so a scan from the low
    // end crosses almost all of it before finding silicon, enough work to reach a question.
    const std::string far = R"(,"x_um":[-100,100],"rect":[{"layer":"Si","center_um":[99.9,0],"size_um":[0.1,1]}])";
    auto m = modes(far);
    auto s = job::draw(stack::LayerStack::soi_220(), m.rect, m.circle, m.ring);
    ASSERT_TRUE(s);
    const job::Pair z{1, 3.22};
    EXPECT_EQ(outcome(job::modes_guide(m, *s, z)), "ok");
    int asked = 0;
    // The callback says stop at the first question. A count of exactly 1 shows that the check
    // doesn't ask again once told to stop.
    auto r = job::modes_guide_until(m, *s, z, [&] { return ++asked > 0; });
    EXPECT_TRUE(r.stopped());
    EXPECT_EQ(asked, 1);
    // Failures are found before the scan, and a guide near the start is
    // found before any question.
    auto near = modes(R"(,"x_um":[-100,100],"rect":[{"layer":"Si","center_um":[-99.9,0],"size_um":[0.1,1]}])");
    // This guide starts at x = -99.95, 0.05 um into the window, so the scan ends before enough
    // work has built up for a question, and a callback that would stop it is not called.
    auto sn = job::draw(stack::LayerStack::soi_220(), near.rect, near.circle, near.ring);
    asked = 0;
    EXPECT_TRUE(job::modes_guide_until(near, *sn, z, [&] { return ++asked > 0; }).done());
    EXPECT_EQ(asked, 0);
}

TEST(Rules, StructureTaskValidate) {
    const std::string base = R"("kind":"structure","stack":"soi_220","wavelength_um":1.55,"layer":"Si","step_nm":100)";
    // Decodes the base with the extra keys after it, then validates. As the later of two equal
    // keys counts, a case can replace the base's step of 100 nm.
    auto check = [&](const std::string& extra) {
        auto r = job::decode::record<job::StructureTask>(table("{" + base + extra + "}"));
        EXPECT_TRUE(r.done()) << r.error().text();
        return outcome(r->validate());
    };
    // Several cases break one rule on purpose while others hold, and the second breaks two: its
    // reversed x_um is reported before its step of -1. The side cut may lie on the window's edge,
    // so 2 is inside [1, 2], while the default of 0 is not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(,"x_um":[0,1],"y_um":[-1,1])", "ok"},
        {R"(,"x_um":[1,0],"y_um":[-1,1],"step_nm":-1)", t + "x_um must go from a smaller to a larger number, got [1, 0]"},
        {R"(,"x_um":[0,1],"y_um":[0,0])", t + "y_um must go from a smaller to a larger number, got [0, 0]"},
        {R"(,"x_um":[0,1],"y_um":[-1,1],"z_um":[3,1])", t + "z_um must go from a smaller to a larger number, got [3, 1]"},
        {R"(,"x_um":[0,1],"y_um":[1,2])",
         t + "the side view's cut, side_y_um = 0 by default, is outside y_um [1, 2]: give a side_y_um inside it"},
        {R"(,"x_um":[0,1],"y_um":[1,2],"side_y_um":2)", "ok"},
        {R"(,"x_um":[0,1],"y_um":[1,2],"side_y_um":3)",
         t + "the side view's cut, side_y_um = 3, is outside y_um [1, 2]: give a side_y_um inside it"},
        {R"(,"x_um":[0,1],"y_um":[-1,1],"step_nm":0)", t + "step_nm must be positive, got 0"},
        {R"(,"x_um":[0,0.1],"y_um":[-1,1])",
         t + "x_um is 0.1 um across, less than 2 cells at a step of 100 nm: take a smaller step_nm or a larger window"},
        {R"(,"x_um":[0,1],"y_um":[-1,1],"z_um":[0,2000])",
         t + "z_um at a step of 100 nm is 20000 cells, more than 10000: take a larger step_nm or a smaller window"},
    };
    for (const auto& [extra, expected] : cases) EXPECT_EQ(check(extra), expected) << extra;
    // side_y_um: NaN and inf are refused by name before the range test.
    auto r = job::decode::record<job::StructureTask>(table("{" + base + R"(,"x_um":[0,1],"y_um":[-1,1]})"));
    // JSON has no way to write NaN, so the value is set on the decoded record.
    r->side_y_um = nan;
    EXPECT_EQ(outcome(r->validate()), t + "side_y_um must be a number, got NaN");
}

TEST(Rules, ModesTaskValidate) {
    // Cases with two mistakes fix the order of the checks: 51 modes is reported before the unknown
    // propagation, that before the missing window, and an empty window before a count of 0. A
    // wavelength sweep ignores rect, so even 9 passes with no rectangles drawn.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"(,"x_um":[-1,1])", "ok"},
        {R"(,"modes":51,"propagation":"q")",
         t + "modes must be at most 50, got 51: the solve's time and memory grow with the modes asked for, and a guide has a few"},
        {R"(,"propagation":"q")", t + "unknown propagation \"q\": x or y"},
        {R"(,"x_um":[-1,1],"y_um":[0,1])",
         t + "y_um is for a modes job along x; this one's modes travel along y (propagation = \"y\")"},
        {R"(,"x_um":[-1,1],"cut_x_um":1)",
         t + "cut_x_um is for a modes job along x; this one's modes travel along y (propagation = \"y\")"},
        {R"(,"propagation":"x","x_um":[-1,1],"y_um":[-1,1])",
         t + "x_um is for a modes job along y; this one's modes travel along x (propagation = \"x\")"},
        {R"(,"propagation":"x","y_um":[-1,1],"cut_y_um":0)",
         t + "cut_y_um is for a modes job along y; this one's modes travel along x (propagation = \"x\")"},
        {"", t + "a modes job along y needs x_um, its window across the guide"},
        {R"(,"propagation":"x")", t + "a modes job along x needs y_um, its window across the guide"},
        {R"(,"x_um":[1,-1])", t + "x_um must go from a smaller to a larger number, got [1, -1]"},
        {R"(,"x_um":[-1,1],"z_um":[1,1])", t + "z_um must go from a smaller to a larger number, got [1, 1]"},
        {R"(,"x_um":[-1,1],"modes":0)", t + "modes must be at least 1, got 0"},
        {R"(,"x_um":[1,1],"modes":0)", t + "x_um must go from a smaller to a larger number, got [1, 1]"},
        {R"(,"x_um":[-1,1],"modes":3,"modes_above":1.5)",
         t + "modes = 3 and modes_above = 1.5 are two ways to choose the modes: give a count or a threshold, not both"},
        {R"(,"x_um":[-1,1],"modes_above":0)", t + "modes_above must be a positive effective index, got 0"},
        {R"(,"x_um":[-1,1],"step_nm":0)", t + "step_nm must be positive, got 0"},
        {R"(,"x_um":[-1,1],"step_nm":2000)",
         t + "x_um is 2 um across, less than 2 cells at a step of 2000 nm: take a smaller step_nm or a larger window"},
        {R"(,"x_um":[-1,1],"sweep":{"parameter":"width","from":0.4,"to":0.6,"points":1})",
         t + "a sweep needs from, to and at least 2 points"},
        {R"(,"x_um":[-1,1],"rect":[{"layer":"Si","center_um":[0,0],"size_um":[1,1]},{"layer":"Si","center_um":[0,0],"size_um":[1,1]}],)"
         R"("sweep":{"parameter":"width","from":0.4,"to":0.6,"points":3,"rect":2})",
         t + "the width sweep's rect 2 isn't there: rect counts from 0, so it is rectangle 3 of the job's 2"},
        {R"(,"x_um":[-1,1],"sweep":{"parameter":"width","from":0.4,"to":0.6,"points":3})",
         t + "the width sweep's rect 0 isn't there: rect counts from 0, so it is rectangle 1 of the job's 0"},
        {R"(,"x_um":[-1,1],"rect":[{"layer":"Si","center_um":[0,0],"size_um":[1,1]}],)"
         R"("sweep":{"parameter":"width","from":0,"to":0.5,"points":3})",
         t + "a width sweep's widths must be positive, got 0 to 0.5"},
        {R"(,"x_um":[-1,1],"sweep":{"parameter":"wavelength","from":0,"to":1.6,"points":3})",
         "invalid wavelength: must be positive and finite, got 0 um"},
        {R"(,"x_um":[-1,1],"sweep":{"parameter":"wavelength","from":1.5,"to":1.6,"points":3,"rect":9})", "ok"},
        {R"(,"x_um":[-1,1],"sweep":{"parameter":"gap","from":1,"to":2,"points":3})",
         t + "unknown sweep parameter \"gap\": wavelength, width or a parameter of [task.parameters]"},
    };
    for (const auto& [extra, expected] : cases) EXPECT_EQ(outcome(modes(extra).validate()), expected) << extra;

    auto named = modes(R"(,"x_um":[-1,1],"sweep":{"parameter":"gap","from":1,"to":2,"points":3})");
    // The same sweep was refused above as unknown; it becomes valid once its name is among the
    // task's parameter names.
    named.parameter_names = {"gap"};
    EXPECT_EQ(outcome(named.validate()), "ok");
    // Zero is also the rectangle a width sweep takes when none is given, so this refusal depends
    // on rect being present, not on its value.
    named.sweep->rect = 0;
    EXPECT_EQ(outcome(named.validate()),
              t + "the sweep of the parameter \"gap\" takes no rect: rect is for a width sweep");
}

}  // namespace
