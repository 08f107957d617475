// The task decoder: every message, the key path, the order in which faults
// are reported, and the values that absent keys take.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halt/meter.hpp"
#include "helpers.hpp"
#include "job/fdfd/task.hpp"
#include "job/fdtd/task.hpp"
#include "job/job.hpp"
#include "job/task.hpp"
#include "json/value.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace {

using jobtest::table;

// Members without their braces, so a test closes the object itself or appends more keys first. An
// appended key may repeat one given here, and the later value is the one read: with "step_nm":"20"
// after "step_nm":20, the string is what the decoder complains about.
const std::string base = R"("kind":"structure","stack":"soi_220","wavelength_um":1.55,"layer":"Si",)"
                         R"("x_um":[0,1],"y_um":[0,1],"step_nm":20)";

// Gives "ok" or the bare message, without the "can't read task: " that to_text() puts before a
// task's fault. The read gets no meter here, so a false result is taken to be an error, whose text
// can be asked for.
template <class R>
std::string failure(const std::string& json_text) {
    auto r = job::decode::record<R>(table(json_text));
    return r ? std::string("ok") : r.error().text();
}

TEST(Decode, MinimalStructureTask) {
    auto r = job::decode::record<job::StructureTask>(table("{" + base + "}"));
    ASSERT_TRUE(r.done()) << r.error().text();
    EXPECT_EQ(r->step_nm, 20.0);  // an integer read as a number
    EXPECT_EQ(r->x_um, (job::Pair{0, 1}));
    // Joined with ||, so a single optional key that took a value without being given fails the
    // check.
    EXPECT_FALSE(r->core_nm || r->bottom_oxide_um || r->z_um || r->side_y_um);
    // An absent list of shapes reads as an empty one, not as a missing key.
    EXPECT_TRUE(r->rect.empty() && r->circle.empty() && r->ring.empty());
}

TEST(Decode, StructureTaskMessages) {
    // The list ends with `parameters`, which is no field of the record: the message adds it after
    // the record's own keys, so key_order below doesn't show it.
    const std::string all_keys =
        "`kind`, `stack`, `core_nm`, `bottom_oxide_um`, `temperature_k`, `wavelength_um`, `layer`, `x_um`, `y_um`, `z_um`, "
        "`side_y_um`, `step_nm`, `rect`, `circle`, `ring`, `polygon`, `parameters`";
    // Keys are visited in sorted order, not as written: `zoom` comes after `layer`, so the bad
    // layer is reported, while `area` comes before it and is reported itself. Of several missing
    // keys, the first in record order is named, so `stack` goes before `layer`. The last line of a
    // message is the path: it holds names but no list index, and a key inside an item only if the
    // item is a table. A bad centre in a table is in `rect.center_um`, a bad size given by
    // position just in `rect`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"kind":"structure","stack":"soi_220","wavelength_um":1.55,"x_um":[0,1],"y_um":[0,1],"step_nm":20})",
         "missing field `layer`"},
        {R"({"kind":"structure","wavelength_um":1.55,"x_um":[0,1],"y_um":[0,1],"step_nm":20})",
         "missing field `stack`"},
        {"{" + base + R"(,"step_nm":"20"})", "invalid type: string \"20\", expected f64\nin `step_nm`"},
        {R"({"kind":"structure","stack":"soi_220","wavelength_um":1.55,"layer":3,"x_um":[0,1],"y_um":[0,1],"step_nm":20})",
         "invalid type: integer `3`, expected a string\nin `layer`"},
        {"{" + base + R"(,"x_um":[0,1,2]})", "invalid length 3, expected fewer elements in array\nin `x_um`"},
        {"{" + base + R"(,"x_um":[0]})", "invalid length 1, expected an array of length 2\nin `x_um`"},
        {"{" + base + R"(,"x_um":5.5})", "invalid type: floating point `5.5`, expected an array of length 2\nin `x_um`"},
        {"{" + base + R"(,"x_um":[0,true]})", "invalid type: boolean `true`, expected f64\nin `x_um`"},
        {"{" + base + R"(,"wavelength_um":2.0e0,"core_nm":[1]})", "invalid type: sequence, expected f64\nin `core_nm`"},
        {"{" + base + R"(,"zoom":1,"layer":3})", "invalid type: integer `3`, expected a string\nin `layer`"},
        {"{" + base + R"(,"area":1,"layer":3})", "unknown field `area`, expected one of " + all_keys},
        {"{" + base + R"(,"rect":{"layer":"Si"}})", "invalid type: map, expected a sequence\nin `rect`"},
        {"{" + base + R"(,"rect":[5]})", "invalid type: integer `5`, expected struct RectSpec\nin `rect`"},
        {"{" + base + R"(,"rect":[{"layer":"Si","center_um":[1],"size_um":[1,1]}]})",
         "invalid length 1, expected an array of length 2\nin `rect.center_um`"},
        {"{" + base + R"(,"rect":[{"layer":"Si","center_um":[0,0]}]})", "missing field `size_um`\nin `rect`"},
        {"{" + base + R"(,"rect":[{"layer":"Si","center_um":[0,0],"size_um":[1,1]},{"center_um":[0,0],"size_um":[1,1]}]})",
         "missing field `layer`\nin `rect`"},
        {"{" + base + R"(,"ring":[{"layer":"Si","center_um":[0,0],"radius_um":1,"width_um":0.5,"gap":1}]})",
         "unknown field `gap`, expected one of `layer`, `center_um`, `radius_um`, `width_um`, `center`, `radius`, "
         "`width`\nin `ring`"},
        {"{" + base + R"(,"rect":[["Si",[0,0]]]})", "invalid length 2, expected struct RectSpec with 3 elements\nin `rect`"},
        {"{" + base + R"(,"circle":[["Si",[0,0]]]})",
         "invalid length 2, expected struct CircleSpec with 3 elements\nin `circle`"},
        {"{" + base + R"(,"ring":[["Si",[0,0],1]]})", "invalid length 3, expected struct RingSpec with 4 elements\nin `ring`"},
        {"{" + base + R"(,"rect":[["Si",[0,0],[1,1],4]]})", "invalid length 4, expected fewer elements in array\nin `rect`"},
        {"{" + base + R"(,"rect":[["Si",[0,0],"x"]]})", "invalid type: string \"x\", expected an array of length 2\nin `rect`"},
        {"{" + base + R"(,"layer":{"$__toml_private_datetime":"1979-05-27"},"stack":[]})",
         "invalid type: sequence, expected a string\nin `stack`"},
        {"{" + base + R"(,"side_y_um":{"$__toml_private_datetime":"07:32:00"}})",
         "invalid type: string \"07:32:00\", expected f64\nin `side_y_um`"},
    };
    // The input is printed on a mismatch, since many cases differ only in one appended key.
    for (const auto& [input, expected] : cases) EXPECT_EQ(failure<job::StructureTask>(input), expected) << input;
}

// Every task record's keys in record order, a required key marked with "!":
// the order of the unknown-key message's list and of the missing-key checks.
template <class R>
std::string key_order() {
    std::string out;
    for (const auto& f : R::record().fields) {
        // The space goes before each key but the first, so the text has none at its ends and
        // compares exactly.
        if (!out.empty()) out += ' ';
        out += std::string(f.key) + (f.required ? "!" : "");
    }
    return out;
}

// The expected texts are spelled out, not derived, so that moving a field or changing whether it
// is required shows up here: either one changes what users read when a key is unknown or missing.
TEST(Decode, TaskRecordsKeyOrder) {
    EXPECT_EQ(key_order<job::StructureTask>(),
              "kind! stack! core_nm bottom_oxide_um temperature_k wavelength_um! layer! x_um! y_um! z_um side_y_um step_nm! rect "
              "circle ring polygon");
    // Neither window is required in a modes task, as only the one across the guide is used. Which
    // one that is depends on the propagation, so across() reports it missing, not the decoder.
    EXPECT_EQ(key_order<job::ModesTask>(),
              "kind! stack! core_nm bottom_oxide_um temperature_k wavelength_um! layer! propagation x_um y_um z_um cut_x_um "
              "cut_y_um step_nm! modes modes_above rect circle ring polygon sweep");
    EXPECT_EQ(key_order<job::fdtd::FdtdTask>(),
              "kind! stack! core_nm bottom_oxide_um temperature_k wavelength_um! layer! dimensions polarization dispersion x_um! y_um! z_um "
              "step_nm! courant pml_cells boundaries spectrum rect circle ring polygon source monitor stop view");
    EXPECT_EQ(key_order<job::fdfd::FdfdTask>(),
              "kind! stack! core_nm bottom_oxide_um temperature_k wavelength_um! layer! polarization x_um! y_um! step_nm! pml_cells "
              "field_um rect circle ring polygon port sweep");
}

TEST(Decode, ItemsByTableAndByPosition) {
    // An item given as an array takes its values in record order: ["Si",[1,2],3] is layer, centre,
    // radius. The second `layer` replaces the one in the base, and a table whose one key is the
    // date-time marker is read as a string.
    auto r = job::decode::record<job::StructureTask>(table(
        "{" + base +
        R"(,"rect":[],"circle":[["Si",[1,2],3]],"ring":[{"layer":"Si","center_um":[0,0],"radius_um":1,"width_um":0.5}],)"
        R"("layer":{"$__toml_private_datetime":"1979-05-27"}})"));
    ASSERT_TRUE(r.done()) << r.error().text();
    EXPECT_TRUE(r->rect.empty());
    ASSERT_EQ(r->circle.size(), 1u);
    EXPECT_EQ(r->circle[0].layer, "Si");
    EXPECT_EQ(r->circle[0].center_um, (job::Pair{1, 2}));
    EXPECT_EQ(r->circle[0].radius_um, 3.0);
    ASSERT_EQ(r->ring.size(), 1u);
    EXPECT_EQ(r->ring[0].width_um, 0.5);
    EXPECT_EQ(r->layer, "1979-05-27");  // a date-time counts as its text
}

// Has no windows and no shapes, and still decodes: whether the task can be solved is decided after
// the read.
const std::string modes_base = R"("kind":"modes","stack":"soi_220","wavelength_um":1.55,"layer":"Si","step_nm":20)";

TEST(Decode, ModesTaskAndSweep) {
    auto r = job::decode::record<job::ModesTask>(table("{" + modes_base + "}"));
    ASSERT_TRUE(r.done()) << r.error().text();
    EXPECT_FALSE(r->x_um || r->y_um || r->propagation || r->cut_x_um || r->cut_y_um || r->modes || r->modes_above ||
                 r->sweep);

    // The sweep is given as a table without its optional `rect`, which then stays empty. The same
    // sweep given by position, further down, has no such freedom.
    auto w = job::decode::record<job::ModesTask>(
        table("{" + modes_base + R"(,"modes":3,"sweep":{"parameter":"width","from":0.4,"to":0.6,"points":5}})"));
    ASSERT_TRUE(w.done()) << w.error().text();
    EXPECT_EQ(*w->modes, 3u);
    EXPECT_FALSE(w->sweep->rect);
    EXPECT_EQ(w->sweep->points, 5u);

    const std::string all_keys =
        "`kind`, `stack`, `core_nm`, `bottom_oxide_um`, `temperature_k`, `wavelength_um`, `layer`, `propagation`, `x_um`, `y_um`, "
        "`z_um`, `cut_x_um`, `cut_y_um`, `step_nm`, `modes`, `modes_above`, `rect`, `circle`, `ring`, `polygon`, `sweep`, `parameters`";
    // A count is stricter than a length: 2.0 is refused as a wrong type although it is whole, and
    // -1 as a wrong value of the right type, while an f64 field takes an integer. A sweep by
    // position needs all five values, the optional `rect` included, so four are refused.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{" + modes_base + R"(,"modes":2.0})", "invalid type: floating point `2.0`, expected usize\nin `modes`"},
        {"{" + modes_base + R"(,"modes":-1})", "invalid value: integer `-1`, expected usize\nin `modes`"},
        {"{" + modes_base + R"(,"sweep":{"parameter":"width","from":0.4,"to":0.6}})", "missing field `points`\nin `sweep`"},
        {"{" + modes_base + R"(,"sweep":{"parameter":"width","from":0.4,"to":0.6,"points":-3}})",
         "invalid value: integer `-3`, expected usize\nin `sweep.points`"},
        {"{" + modes_base + R"(,"sweep":["width",0.4,0.6,5]})",
         "invalid length 4, expected struct SweepSpec with 5 elements\nin `sweep`"},
        {"{" + modes_base + R"(,"sweep":5})", "invalid type: integer `5`, expected struct SweepSpec\nin `sweep`"},
        {"{" + modes_base + R"(,"sweep":{"parameter":"width","from":0.4,"to":0.6,"points":5,"step":1}})",
         "unknown field `step`, expected one of `parameter`, `from`, `to`, `points`, `rect`\nin `sweep`"},
        {"{" + modes_base + R"(,"zzz":1})", "unknown field `zzz`, expected one of " + all_keys},
        {R"({"kind":"modes","stack":"soi_220","layer":"Si"})", "missing field `wavelength_um`"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(failure<job::ModesTask>(input), expected) << input;

    // The fifth value is the `rect` index, after the 5 that is `points`.
    auto by_position = job::decode::record<job::ModesTask>(table("{" + modes_base + R"(,"sweep":["width",0.4,0.6,5,1]})"));
    ASSERT_TRUE(by_position.done());
    EXPECT_EQ(*by_position->sweep->rect, 1u);
}

TEST(Decode, PlaneOfAModesTask) {
    // The text added to the base task, then what along(), across() and cut() should give for it,
    // as a value or as an error's text.
    struct Case {
        std::string extra;
        std::string along, across, cut;
    };
    // One printer for three result types, so values and errors compare as text. The branches must
    // be if constexpr: indexing suits only the pair and job::letter only the axis, and a plain if
    // would have to compile every branch for each type.
    auto show = [](const auto& r) {
        if (!r) return r.error().to_text();
        if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, job::Axis>) return std::string(job::letter(*r));
        else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, job::Pair>)
            return text::fmt("[{}, {}]", (*r)[0], (*r)[1]);
        else return text::fmt("{}", *r);
    };
    // Without a propagation the guide runs along y and the cut is at 0. Along x, the window is
    // y_um and the cut is cut_x_um, so the 5 in cut_y_um has no effect. Along y, a cut_x_um of 2
    // is likewise passed over and the cut stays 0. The letter's case counts: "X" is an error for
    // all three questions.
    const std::vector<Case> cases = {
        {"", "y", "can't read task: a modes job along y needs x_um, its window across the guide", "0"},
        {R"(,"propagation":"x","y_um":[-1,1],"cut_x_um":2,"cut_y_um":5)", "x", "[-1, 1]", "2"},
        {R"(,"propagation":"y","x_um":[0,3],"cut_x_um":2)", "y", "[0, 3]", "0"},
        {R"(,"propagation":"X")", "can't read task: unknown propagation \"X\": x or y",
         "can't read task: unknown propagation \"X\": x or y", "can't read task: unknown propagation \"X\": x or y"},
    };
    for (const Case& c : cases) {
        auto t = job::decode::record<job::ModesTask>(table("{" + modes_base + c.extra + "}"));
        // Holds for "X" too: the decoder takes any string as the propagation, and the three
        // methods refuse it when asked.
        ASSERT_TRUE(t.done()) << t.error().text();
        EXPECT_EQ(show(t->along()), c.along) << c.extra;
        EXPECT_EQ(show(t->across()), c.across) << c.extra;
        EXPECT_EQ(show(t->cut()), c.cut) << c.extra;
    }
}

TEST(Decode, SweepKinds) {
    // Sets the parameter names by hand after the read, which lets each case choose them freely.
    // The check inside is an EXPECT because ASSERT returns without a value, which a lambda that
    // returns a task can't do.
    auto task = [](const std::string& parameter, std::vector<std::string> names) {
        auto t = job::decode::record<job::ModesTask>(
            table("{" + modes_base + R"(,"sweep":{"parameter":")" + parameter + R"(","from":1,"to":2,"points":2}})"));
        EXPECT_TRUE(t.done());
        t->parameter_names = std::move(names);
        return *t;
    };
    // Only the exact word "wavelength" sweeps the wavelength. Any other word must match one of the
    // task's parameter names, in the same case, or it is neither kind of sweep. Each task is a
    // temporary that ends with its statement, so the pointers are compared with null and not
    // followed.
    EXPECT_NE(task("wavelength", {}).wavelength_sweep(), nullptr);
    EXPECT_EQ(task("Wavelength", {}).wavelength_sweep(), nullptr);
    EXPECT_EQ(task("Wavelength", {}).parameter_sweep(), nullptr);
    EXPECT_NE(task("Wavelength", {"Wavelength"}).parameter_sweep(), nullptr);
    EXPECT_EQ(task("gap", {"core"}).parameter_sweep(), nullptr);
    EXPECT_NE(task("gap", {"core", "gap"}).parameter_sweep(), nullptr);
}

// A read with a meter whose ask answers true at its k-th question (one unit
// per list element) ends there stopped, neither a value nor a failure, also
// where the record would fail after the questions (a key after the list);
// what it made by then waits for the caller's release.
TEST(Decode, AStopAnswersStoppedNotAFailure) {
    // With a step of 8, 50 rings give questions at 8, 16, 24, 32, 40 and 48: six, with two rings
    // left after the last, so even the last stop falls inside the list.
    constexpr std::size_t rings = 50;
    std::string list;
    for (std::size_t i = 0; i < rings; ++i)
        list += text::fmt(R"({}{{"layer":"Si","center_um":[{},0],"radius_um":0.3,"width_um":0.1}})", i ? "," : "", i);
    const json::Value whole = table("{" + base + R"(,"ring":[)" + list + "]}");
    // `zzz` sorts after `ring`, so its fault is found only once the whole list has been read and
    // every question asked.
    const json::Value failing = table("{" + base + R"(,"ring":[)" + list + R"(],"zzz":1})");
    constexpr double kStep = 8.0;
    for (const json::Value* v : {&whole, &failing}) {
        const bool fails = v == &failing;
        std::size_t asked = 0;
        // Counts the questions of a read that isn't stopped; the comma expression adds one and
        // then answers false. This run also shows how each document ends when left alone.
        halt::Meter never([&] { return ++asked, false; }, kStep);
        auto read = job::decode::record<job::StructureTask>(*v, &never);
        if (fails) {
            ASSERT_TRUE(read.failed());
            // The first 19 characters are just the part that names the key; the list of expected
            // keys follows.
            EXPECT_EQ(read.error().text().substr(0, 19), "unknown field `zzz`");
        } else {
            ASSERT_TRUE(read.done()) << read.error().text();
            EXPECT_EQ(read->ring.size(), rings);
        }
        // The stops below are chosen from this count, so a wrong one would leave some k that is
        // never reached.
        ASSERT_EQ(asked, rings / static_cast<std::size_t>(kStep));
        // The first, a middle and the last question: 1, 3 and 6.
        for (const std::size_t k : {std::size_t{1}, asked / 2, asked}) {
            // Declared outside the inner block so that it outlives both the binding and the read,
            // and can still be asked what it kept.
            reclaim::Releases releases;
            std::size_t questions = 0;
            {
                // Bound before `cut` is made, and so unbound after `cut` is destroyed: what the
                // stopped read leaves behind is given up while the deferring release is still in
                // force.
                const reclaim::Releases::Bind bind(releases);
                releases.defer();
                // Answers true from the k-th question on, not just at it, so a read that asked
                // again would still be told to stop, and the count would show the extra question.
                halt::Meter meter([&] { return ++questions >= k; }, kStep);
                auto cut = job::decode::record<job::StructureTask>(*v, &meter);
                // Checked before the stop, with the error's text: for the failing document it
                // shows that the stop ended the read before `zzz` was reported.
                ASSERT_FALSE(cut.failed()) << cut.error().text();
                EXPECT_TRUE(cut.stopped()) << "stopped at question " << k;
            }
            // Exactly k: the read asked nothing more after the answer that stopped it.
            EXPECT_EQ(questions, k);
            EXPECT_GE(releases.kept(), 1u) << "stopped at question " << k;
        }
    }
}

}  // namespace
