// Task parameters: resolved tables and every message of the resolution.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked/memory.hpp"
#include "helpers.hpp"
#include "job/params.hpp"
#include "job/task.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace {

using jobtest::table;

// The resolved table as compact JSON (keys sorted), or the error's text.
std::string resolved(const std::string& task, std::optional<job::params::Point> at = std::nullopt) {
    auto r = job::params::resolve(table(task), at);
    if (!r) return r.error().to_text();
    json::Value v = *r;
    v.sort_keys();
    return json::to_text(v);
}

TEST(Params, ResolvedTables) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Nothing to resolve: an equal copy.
        {R"({"kind":"structure","rect":[{"center_um":[1,2],"layer":"Si","size_um":[3,4]}],"x_um":[0,1]})",
         R"({"kind":"structure","rect":[{"center_um":[1,2],"layer":"Si","size_um":[3,4]}],"x_um":[0,1]})"},
        // Parameters go; expressions become numbers in µm under the _um keys.
        {R"({"parameters":{"gap":"200 nm","w":"2*gap + 100 nm"},"rect":[{"center":["1 um","gap"],"size":["w","1 mm"]}]})",
         R"({"rect":[{"center_um":[1,0.2],"size_um":[0.5,1000]}]})"},
        {R"({"rect":[{"center":[0,"2 um"]}]})", R"({"rect":[{"center_um":[0,2]}]})"},  // the literal zero is a length
        {R"({"circle":[{"radius":"300 nm"}]})", R"({"circle":[{"radius_um":0.3}]})"},
        {R"({"parameters":{"w":"3 um"},"rect":[{"center_um":[1,"w / 2"]}]})", R"({"rect":[{"center_um":[1,1.5]}]})"},
        {R"({"rect":[{"center_um":[1,2]}]})", R"({"rect":[{"center_um":[1,2]}]})"},
        {R"({"ring":[{"radius_um":"2","width":"0.5 um"}]})", R"({"ring":[{"radius_um":2,"width_um":0.5}]})"},
        // Elements that are no tables are left for the decoder.
        {R"({"rect":[5,{"size":["1 um","1 um"]}]})", R"({"rect":[5,{"size_um":[1,1]}]})"},
        {R"({"rect":{"size":"x"}})", R"({"rect":{"size":"x"}})"},
        // Integers and floats are parameter expressions too.
        {R"({"parameters":{"n":3,"h":0.5},"circle":[{"radius":"n * h * 1 um"}]})", R"({"circle":[{"radius_um":1.5}]})"},
        {R"({"parameters":{"widths":"1 um"},"circle":[{"radius":"widths"}]})", R"({"circle":[{"radius_um":1}]})"},
        // Sweep bounds.
        {R"({"parameters":{"gap":"200 nm"},"sweep":{"parameter":"gap","from":"80 nm","to":0.3}})",
         R"({"sweep":{"from":0.08,"parameter":"gap","to":0.3}})"},
        {R"({"sweep":{"parameter":"wavelength","from":1.5,"to":"1.6 um"}})",
         R"({"sweep":{"from":1.5,"parameter":"wavelength","to":1.6}})"},
        {R"({"sweep":{"parameter":"nothing","from":"2 deg","to":"1 + 1"}})",
         R"({"sweep":{"from":0.03490658503988659,"parameter":"nothing","to":2}})"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(resolved(input), expected) << input;
}

TEST(Params, SweepPointRederivesDependents) {
    const std::string task =
        R"({"parameters":{"gap":"200 nm","w":"2*gap"},"rect":[{"size":["w","1 um"]}]})";
    EXPECT_EQ(resolved(task, job::params::Point{"gap", 0.5}), R"({"rect":[{"size_um":[1,1]}]})");
    EXPECT_EQ(resolved(task), R"({"rect":[{"size_um":[0.4,1]}]})");
}

TEST(Params, Messages) {
    const std::string p = "can't read task: ";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"parameters":[1]})", p + "[task.parameters] must be a table: name = \"expression\""},
        {R"({"parameters":4})", p + "[task.parameters] must be a table: name = \"expression\""},
        {R"({"parameters":{"width":"1 um"}})",
         p + "[task.parameters] width: \"width\" is a sweep's own (the job's wavelength, or a rectangle's width): give "
             "the parameter another name"},
        {R"({"parameters":{"wavelength":"1 um"}})",
         p + "[task.parameters] wavelength: \"wavelength\" is a sweep's own (the job's wavelength, or a rectangle's "
             "width): give the parameter another name"},
        {R"({"parameters":{"on":true}})",
         p + "[task.parameters] on: must be an expression in a string, e.g. \"500 nm\", or a number, got true"},
        {R"({"parameters":{"a":[1,"x",2.0]}})",
         p + "[task.parameters] a: must be an expression in a string, e.g. \"500 nm\", or a number, got [1, \"x\", 2.0]"},
        {R"({"parameters":{"a":{"b":1,"c d":"e"}}})",
         p + "[task.parameters] a: must be an expression in a string, e.g. \"500 nm\", or a number, got { b = 1, \"c d\" = \"e\" }"},
        {R"({"parameters":{"a":"a + 1"}})", p + "[task.parameters] a: uses itself: a = a + 1"},
        {R"({"parameters":{"a":"b","b":"a"}})", p + "[task.parameters]: the parameters a and b use each other in a cycle: a -> b -> a"},
        {R"({"rect":[{"size":["1 um","1 um"]},{"size":[3,"1 um"]}]})",
         p + "[[task.rect]] #2, size: value 1: needs a length, got a number: give its unit (\"3 um\" or \"3 nm\"), or use "
             "the _um key"},
        {R"({"rect":[{"center":[1,2]}]})",
         p + "[[task.rect]] #1, center: value 1: needs a length, got a number: give its unit (\"1 um\" or \"1 nm\"), or "
             "use the _um key"},
        {R"({"rect":[{"size":["1 um","1 um"],"size_um":[1,1]}]})", p + "[[task.rect]] #1, size: give size or size_um, not both"},
        {R"({"circle":[{"radius":["300 nm"]}]})", p + "[[task.circle]] #1, radius: needs one value, not a list"},
        {R"({"circle":[{"center":"1 um"}]})", p + "[[task.circle]] #1, center: needs a list of 2 values"},
        {R"({"ring":[{"radius_um":"90 deg"}]})", p + "[[task.ring]] #1, radius: needs a length, got an angle"},
        {R"({"ring":[{"width":"1 um * 1 um"}]})", p + "[[task.ring]] #1, width: needs a length, got an area"},
        {R"({"rect":[{"center":["x","1 um"]}]})",
         p + "[[task.rect]] #1, center: value 1: x is a coordinate, which this field has no value of"},
        {R"({"rect":[{"center":[true,"1 um"]}]})",
         p + "[[task.rect]] #1, center: value 1: must be an expression or a number, got true"},
        {R"({"circle":[{"radius":"1 um +"}]})", p + "[[task.circle]] #1, radius: column 7: expected a number, a name or \"(\", found the end"},
        {R"({"parameters":{"gap":"200 nm"},"sweep":{"parameter":"gap","from":"2 deg","to":1}})",
         p + "[task.sweep] from: needs a length, got an angle"},
        {R"({"parameters":{"gap":"200 nm"},"sweep":{"parameter":"gap","from":1,"to":"1 um * 1 um"}})",
         p + "[task.sweep] to: needs a length, got an area"},
        {R"({"sweep":{"parameter":"width","from":"90 deg","to":1}})", p + "[task.sweep] from: needs a length, got an angle"},
        // Domain errors while evaluating.
        {R"x({"parameters":{"gap":"200 nm"},"sweep":{"parameter":"gap","from":"1 um * 1 um / (gap - 200 nm)","to":1}})x",
         p + "[task.sweep] from: column 13: division by zero"},
        {R"x({"parameters":{"gap":"200 nm"},"circle":[{"radius":"sqrt(gap * 1 um - 300 nm * 1 um)"}]})x",
         p + "[[task.circle]] #1, radius: column 1: sqrt of a negative number, -0.09999999999999998"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(resolved(input), expected) << input;
}

TEST(Params, SweepPointMessages) {
    const std::string task = R"({"parameters":{"gap":"200 nm"}})";
    EXPECT_EQ(resolved(task, job::params::Point{"core", 1}),
              "can't read task: [task.parameters] core, at the sweep's 1: isn't a parameter");
    EXPECT_EQ(resolved(task, job::params::Point{"gap", std::numeric_limits<double>::infinity()}),
              "can't read task: [task.parameters] gap, at the sweep's inf: can't be set to inf");
}

// Reading a large task asks the stop by work inside each pass, once per
// kItemsPerPoll items (none for a pass of one item fewer, one for a pass of
// that many), and between the passes; a stop at any question gives nothing,
// what was made by then kept for after the caller's answer when the release
// defers. A task that needs no resolving is read as the job holds it: no
// copy to make or free.
TEST(Params, ReadingATaskAsksTheStopByWorkAndAStopLeavesNothing) {
    constexpr std::size_t k = job::params::kItemsPerPoll;
    for (const std::size_t n : {k - 1, k, 3 * k - 1}) {
        const std::string head = "name = \"s\"\n[task]\nkind = \"structure\"\nstack = \"soi_220\"\nwavelength_um = 1.55\n"
                                 "layer = \"Si\"\nx_um = [-1, 1]\ny_um = [-1, 1]\nstep_nm = 20\n";
        struct Case {
            std::string ring;  // {} is the ring's index
            bool copied;
        };
        const std::vector<Case> cases = {
            {"center_um = [{}, 0]\nradius_um = 0.3\nwidth_um = 0.1\n", false},
            {"center = [\"{} um\", \"0 um\"]\nradius = \"300 nm\"\nwidth_um = 0.1\n", true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << n << " rings, " << (c.copied ? "copied" : "read as they stand"));
            std::string text = head;
            for (std::size_t i = 0; i < n; ++i)
                text += "[[task.ring]]\nlayer = \"Si\"\n" + text::fmt(c.ring, i);
            const run::Job job = jobtest::toml_job(text);
            ASSERT_TRUE(job::params::asks_stop(job));
            std::size_t questions = 0;
            auto whole = job::params::task_until<job::StructureTask>(job, [&] {
                ++questions;
                return false;
            });
            ASSERT_TRUE(whole.done()) << c.ring;
            ASSERT_EQ(whole->ring.size(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const job::RingSpec& r = whole->ring[i];
                EXPECT_EQ(r.center_um, (job::Pair{static_cast<double>(i), 0})) << i;
                EXPECT_EQ(r.radius_um, 0.3) << i;
            }
            if (!c.copied) {
                // The look for anything to resolve and the decoding, n items
                // each, and a question after each.
                EXPECT_EQ(questions, 2 * (n / k) + 2);
            } else {
                // Each ring is at least 6 values (its table, layer, centre and
                // two coordinates, radius), copied and then freed; between
                // them every entry is resolved and decoded.
                EXPECT_GE(questions, 7 * n / k + n / k + 6 * n / k + 2) << questions;
            }
            // A stop at each question (of the largest task).
            for (std::size_t at = 1; n == 3 * k - 1 && at <= questions; ++at) {
                reclaim::Releases releases;
                std::size_t asked = 0;
                {
                    const reclaim::Releases::Bind bind(releases);
                    releases.defer();
                    auto cut = job::params::task_until<job::StructureTask>(job, [&] { return ++asked == at; });
                    ASSERT_FALSE(cut.failed()) << cut.error().to_text();
                    EXPECT_TRUE(cut.stopped()) << "stopped at question " << at;
                    EXPECT_EQ(asked, at);
                }
                if (c.copied) {
                    EXPECT_GE(releases.kept(), 1u) << "stopped at question " << at;
                }
            }
        }
    }
}

// A job document of at least one step of the reader's meter asks the stop
// as its task is read; one a byte shorter is read whole, without a
// question, into the same task.
TEST(Params, OnlyADocumentOfAReadersStepAsksTheStop) {
    const std::string head = "name = \"s\"\n[task]\nkind = \"structure\"\nstack = \"soi_220\"\nwavelength_um = 1.55\n"
                             "layer = \"Si\"\nx_um = [-1, 1]\ny_um = [-1, 1]\nstep_nm = 20\n"
                             "[[task.ring]]\nlayer = \"Si\"\ncenter = [\"1 um\", \"0 um\"]\nradius = \"300 nm\"\n"
                             "width_um = 0.1\n# ";
    for (const std::size_t size : {json::text_step - 1, json::text_step}) {
        const run::Job job = jobtest::toml_job(head + std::string(size - head.size() - 1, 'x') + "\n");
        ASSERT_EQ(job.text().size(), size);
        EXPECT_EQ(job::params::asks_stop(job), size >= json::text_step);
        std::size_t questions = 0;
        auto read = job::params::task_until<job::StructureTask>(job, [&] { return ++questions, false; });
        ASSERT_TRUE(read.done()) << size;
        EXPECT_EQ(questions == 0, size < json::text_step) << size;
        ASSERT_EQ(read->ring.size(), 1u);
        EXPECT_EQ(read->ring[0].center_um, (job::Pair{1, 0}));
        EXPECT_EQ(read->ring[0].radius_um, 0.3);
    }
}

TEST(Params, ExpressionTexts) {
    EXPECT_EQ(job::params::text(json::Value(2.0)), "2");
    EXPECT_EQ(job::params::text(json::Value(0.5)), "0.5");
    EXPECT_EQ(job::params::text(json::Value(-12)), "-12");
    EXPECT_EQ(job::params::text(json::Value("1 um")), "1 um");
    EXPECT_FALSE(job::params::text(json::Value(true)));
    EXPECT_FALSE(job::params::text(json::Value(json::Array{})));
}

}  // namespace
