// Job files: formats, the top-level record in TOML, the checks on its values.
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/write.hpp"
#include "run/job.hpp"
#include "run/stop.hpp"
#include "run/task.hpp"

namespace {

using run::Format;
using run::Job;

// Success reads as "ok", so a table can hold accepted and refused documents in the same text
// column.
std::string message(const error::Result<Job>& r) { return r ? "ok" : r.error().to_text(); }

// The last line of a framed reader message (the message proper).
std::string last_line(const std::string& s) {
    // Without a newline the whole text is the answer, so messages that carry no frame pass through
    // unchanged.
    const auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

using test_support::TempDir;

// The extension is matched without regard to case. A name that is only a dot and a word, such as
// ".toml", has no extension, whereas "..toml" does have one. A trailing slash doesn't hide the
// extension, and a byte that isn't ASCII simply matches no format.
TEST(JobFormat, FromPathExtension) {
    const struct {
        const char* path;
        // Empty means the path doesn't settle the format; what to fall back on is left to the
        // caller, as Job::load does with TOML.
        std::optional<Format> format;
    } cases[] = {
        {"run.YML", Format::Yaml}, {"run.yaml", Format::Yaml}, {"dir/run.Toml", Format::Toml},
        {"a.b/run.JSON", Format::Json}, {"run.txt", std::nullopt}, {"run", std::nullopt},
        {".toml", std::nullopt}, {"dir/.json", std::nullopt}, {"..toml", Format::Toml},
        {"run.", std::nullopt}, {"run.json/", Format::Json}, {"run.j\xffon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(run::format_from_path(c.path), c.format) << c.path;
    EXPECT_EQ(run::extension(Format::Yaml), "yaml");
}

// An absent timeout or solver stays empty instead of becoming zero or a default record, so callers
// can tell "not given" from a value. The backend choice and the task do get defaults: automatic
// and an empty object.
TEST(JobToml, NameOnlyGivesDefaults) {
    const auto job = Job::parse_as("name = \"demo\"\n", Format::Toml);
    ASSERT_TRUE(job) << message(job);
    EXPECT_EQ(job->name(), "demo");
    EXPECT_FALSE(job->timeout_minutes());
    EXPECT_FALSE(job->timeout());
    EXPECT_FALSE(job->solver());
    EXPECT_EQ(job->direct(), backend::Choice::automatic());
    EXPECT_EQ(json::to_text(job->task()), "{}");
    EXPECT_EQ(job->format(), Format::Toml);
}

// The keys of the task are written out of order on purpose: the expected JSON below has them
// sorted at both levels, so it doesn't depend on the order in the file.
TEST(JobToml, FullDocumentAndTaskTable) {
    const std::string text =
        "# a comment\nname = \"ring-1\"\ntimeout_minutes = 30\n[solver]\ndirect = \"umfpack\"\n"
        "[task]\nkind = \"modes\"\nzeta = [1, 2.5, true, \"x\"]\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
        "alpha = { b = 1, a = -2 }\n";
    const auto job = Job::parse_as(text, Format::Toml);
    ASSERT_TRUE(job) << message(job);
    // The text is kept byte for byte, with its comment line, not written anew from the decoded
    // values.
    EXPECT_EQ(job->text(), text);
    EXPECT_EQ(*job->timeout_minutes(), 30.0);
    // 30 minutes × 60 = 1800 whole seconds and no nanoseconds.
    EXPECT_EQ(*job->timeout(), (run::Duration{1800, 0}));
    EXPECT_EQ(job->solver()->direct, "umfpack");
    EXPECT_EQ(job->direct().kind(), backend::Choice::Kind::Named);
    // JSON has no date type, so a TOML date or time becomes an object with one reserved key
    // holding its text. Integers stay integers: 1 and -2 gain no decimal point, while 2.5 keeps
    // its own.
    EXPECT_EQ(json::to_text(job->task()),
              R"({"alpha":{"a":-2,"b":1},"day":{"$__toml_private_datetime":"1979-05-27"},"kind":"modes",)"
              R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"zeta":[1,2.5,true,"x"]})");
    // The reserved object is turned back into the date's text. An ordinary table such as alpha is
    // an object too, but yields nothing, so the two can be told apart.
    EXPECT_EQ(run::datetime_text(*job->task().find("day")), "1979-05-27");
    EXPECT_FALSE(run::datetime_text(*job->task().find("alpha")));
}

// These documents all decode; what is refused is a value. The name is checked before the timeout,
// so the row with both faults reports the name alone. The bound on the name's length is met from
// both sides, 232 and 233 characters, which leaves 255 - 232 = 23 bytes for the rest of the
// folder's name.
TEST(JobChecks, RefusalsAfterDecoding) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"name = \"\"", R"(invalid job name: must be letters, digits, '-', '_' or '.', got "")"},
        {"name = \"a b\"", R"(invalid job name: must be letters, digits, '-', '_' or '.', got "a b")"},
        {"name = \"r\xC3\xA9\"", "invalid job name: must be letters, digits, '-', '_' or '.', got \"r\xC3\xA9\""},
        {"name = \"q\\\"\"", R"(invalid job name: must be letters, digits, '-', '_' or '.', got "q\"")"},
        {"name = \"a b\"\ntimeout_minutes = -1", R"(invalid job name: must be letters, digits, '-', '_' or '.', got "a b")"},
        {"name = \"a\"\ntimeout_minutes = 0", "invalid timeout: must be positive and finite, got 0 minutes"},
        {"name = \"a\"\ntimeout_minutes = -1.0", "invalid timeout: must be positive and finite, got -1 minutes"},
        {"name = \"a\"\ntimeout_minutes = -0.0", "invalid timeout: must be positive and finite, got -0 minutes"},
        {"name = \"a\"\ntimeout_minutes = inf", "invalid timeout: must be positive and finite, got inf minutes"},
        {"name = \"a\"\ntimeout_minutes = nan", "invalid timeout: must be positive and finite, got NaN minutes"},
        {"name = \"a\"\n[solver]\ndirect = \"Auto\"",
         R"(invalid backend: a backend's name is lower-case letters, digits, '-' and '_', got "Auto")"},
        {"name = \"run-1.v2_b\"", "ok"},
        {"name = \"" + std::string(232, 'n') + "\"", "ok"},
        {"name = \"" + std::string(233, 'n') + "\"",
         "invalid job name: is 233 characters long, more than 232: its run folder's name (date, time, the name and a "
         "suffix) must fit in the 255 bytes of a file name"},
        {"name = \".\"", "ok"},
        {"name = \"a\"\n[solver]\ndirect = \"auto\"", "ok"},
        {"name = \"a\"\n[solver]", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(Job::parse_as(c.text, Format::Toml)), c.message) << c.text;
}

// A duration is whole seconds plus nanoseconds, rounded to the nearest nanosecond. The row of
// 3.0e17 minutes gives 1.8e19 seconds, still below the 64-bit limit of about 1.845e19, so it must
// come out exact and not saturated.
TEST(JobChecks, TimeoutConversion) {
    const struct {
        double minutes;
        run::Duration d;
    } cases[] = {
        {0.5, {30, 0}},
        {30, {1800, 0}},
        {1.0 / 60.0, {1, 0}},
        {0.1, {6, 0}},                                // 60 × 0.1 = 6.000000000000001 s: below half a ns
        {1e-9, {0, 60}},                              // 6e-8 s = 60 ns
        {0.4e-9 / 60, {0, 0}},                        // below half a nanosecond
        {std::numeric_limits<double>::denorm_min(), {0, 0}},
        {3.0e17, {18000000000000000000ull, 0}},
        {1e300, {UINT64_MAX, 0}},                     // beyond the duration: saturates (no deadline)
    };
    for (const auto& c : cases) EXPECT_EQ(run::duration_from_minutes(c.minutes), c.d) << c.minutes;
    // Exact ties go to the even nanosecond: 2^-12 minutes = 14648437.5 ns,
    // 48 · 2^-16 minutes = 43945312.5 ns.
    EXPECT_EQ(run::duration_from_minutes(std::ldexp(1.0, -12)), (run::Duration{0, 14648438}));
    // One tie goes up and the other down, so rounding half up would fail here and cutting off the
    // fraction would fail the check before. Both inputs are sums of powers of two, so the products
    // with 60 are exact and really are ties.
    EXPECT_EQ(run::duration_from_minutes(48 * std::ldexp(1.0, -16)), (run::Duration{0, 43945312}));
    const auto job = Job::parse_as("name = \"a\"\ntimeout_minutes = 1e300", Format::Toml);
    ASSERT_TRUE(job);
    // The saturated count is about 1.8e19 seconds; a lower bound is enough, since the exact value
    // is checked in the table above.
    EXPECT_GT(job->timeout()->as_seconds(), 1e19);
    // Such a timeout never turns into an immediate one: it means no deadline.
    EXPECT_FALSE(run::Stop::after_seconds(job->timeout()->as_seconds()).deadline());
}

// Each row checks the message and the position apart. An unknown field is placed at its key, a
// wrong type at its value (in "task = 5" the 5 stands in column 8), and a missing field at the
// start of the document, having no place of its own.
TEST(JobToml, RecordRefusals) {
    const struct {
        const char* text;
        // The message proper, after the frame that quotes the source line.
        const char* last;
        // The first line of the reason, which gives the position.
        const char* heading;
    } cases[] = {
        {"name = \"a\"\nnmae = \"b\"",
         "unknown field `nmae`, expected one of `name`, `timeout_minutes`, `solver`, `task`",
         "TOML parse error at line 2, column 1"},
        {"name = \"a\"\n[solver]\niterative = \"x\"", "unknown field `iterative`, expected `direct`",
         "TOML parse error at line 3, column 1"},
        {"timeout_minutes = 1", "missing field `name`", "TOML parse error at line 1, column 1"},
        {"name = \"a\"\ntask = 5", "invalid type: integer `5`, expected a map", "TOML parse error at line 2, column 8"},
        {"name = \"a\"\nsolver = \"x\"", "invalid type: string \"x\", expected struct SolverFile",
         "TOML parse error at line 2, column 10"},
        {"name = 2024", "invalid type: integer `2024`, expected a string", "TOML parse error at line 1, column 8"},
        {"name = \"a\"\ntimeout_minutes = \"30\"", "invalid type: string \"30\", expected f64",
         "TOML parse error at line 2, column 19"},
        {"name = \"a\"\ntimeout_minutes = 2.0e0\n[solver]\ndirect = true",
         "invalid type: boolean `true`, expected a string", "TOML parse error at line 4, column 10"},
    };
    for (const auto& c : cases) {
        const auto job = Job::parse_as(c.text, Format::Toml);
        ASSERT_FALSE(job) << c.text;
        // Null when the error is of another variant, so the assertion must come before the pointer
        // is used.
        const auto* p = job.error().as<error::Parse>();
        ASSERT_NE(p, nullptr) << c.text;
        // Text parsed without a path is called "job"; Job::load puts the file's path there
        // instead.
        EXPECT_EQ(p->what, "job");
        EXPECT_EQ(last_line(p->reason), c.last) << c.text;
        EXPECT_EQ(p->reason.substr(0, p->reason.find('\n')), c.heading) << c.text;
    }
}

TEST(JobToml, SyntaxErrorIsFramedWithTheLine) {
    const auto job = Job::parse_as("name = \"a\"\nkey = = 1\n", Format::Toml);
    ASSERT_FALSE(job);
    const std::string m = job.error().to_text();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The column is left open, since only the line matters here.
    EXPECT_EQ(m.rfind("can't read job: TOML parse error at line 2, column ", 0), 0u) << m;
    // The frame quotes the faulty line behind its number.
    EXPECT_NE(m.find("\n2 | key = = 1\n"), std::string::npos) << m;
    // A key repeated in one table is the reader's refusal.
    EXPECT_NE(message(Job::parse_as("name = \"a\"\nname = \"b\"", Format::Toml)).find("line 2"), std::string::npos);
}

// Two limits work together: one on the parts of a key within a line, one on the total depth of the
// task. The inputs below each break just one of them, and the last one breaks neither.
TEST(JobToml, DeeplyDottedKeysAreRefusedNotCrashing) {
    std::string deep = "name = \"a\"\n[task.";
    // The header ends up with 20002 parts, task and b included, all on one line and so far beyond
    // the 64 allowed.
    for (int i = 0; i < 20000; ++i) deep += "a.";
    deep += "b]\n";
    const std::string d = message(Job::parse_as(deep, Format::Toml));
    EXPECT_EQ(d.substr(0, d.find('\n')), "can't read job: TOML parse error at line 2, column 1");
    EXPECT_EQ(d.substr(d.rfind('\n') + 1), "a key has more than 64 dotted parts on one line");
    // Dotted keys inside inline tables inside arrays that span lines: the
    // depth adds up over lines and is refused at conversion.
    std::string spread = "name = \"a\"\n[task]\nx = ";
    // Each round puts a key of 61 parts on a line of its own, under the limit of 64, but nests it
    // inside the round before. Fifty rounds make 50 × 61 = 3050 levels from the keys alone, well
    // over 512.
    for (int i = 0; i < 50; ++i) {
        spread += "[{";
        for (int k = 0; k < 60; ++k) spread += "a.";
        spread += "b = [\n";
    }
    spread += "1";
    // Closes each round from the inside out: the inner array, the inline table, the outer array.
    for (int i = 0; i < 50; ++i) spread += "]}]";
    spread += "\n";
    const std::string m = message(Job::parse_as(spread, Format::Toml));
    // The depth is known only once the document is read, so the position is that of the [task]
    // header, not of the line that went too deep.
    EXPECT_EQ(m.substr(0, m.find('\n')), "can't read job: TOML parse error at line 2, column 1");
    EXPECT_EQ(m.substr(m.rfind('\n') + 1), "the task nests deeper than 512 levels");
    // A long array of floats on one line is no dotted key.
    std::string floats = "name = \"a\"\n[task]\nx = [";
    // 2001 numbers put 2001 dots on one line, so counting dots without telling keys from values
    // would refuse this.
    for (int i = 0; i < 1000; ++i) floats += "1.5, -2.25e3, ";
    floats += "0.5]\n";
    EXPECT_EQ(message(Job::parse_as(floats, Format::Toml)), "ok");
}

TEST(JobLoad, FormatByExtensionAndPathInErrors) {
    TempDir dir;
    const auto yml = dir.write("run.YML", "name: demo # comment\n");
    const auto job = Job::load(yml);
    ASSERT_TRUE(job) << message(job);
    EXPECT_EQ(job->format(), Format::Yaml);
    EXPECT_EQ(job->text(), "name: demo # comment\n");

    // An extension that names no format is read as TOML. The hidden file below gets there the same
    // way, because ".toml" counts as a name without an extension.
    const auto txt = dir.write("job.txt", "name = \"t\"\n");
    EXPECT_EQ(Job::load(txt)->format(), Format::Toml);
    const auto hidden = dir.write(".toml", "name = \"h\"\n");
    EXPECT_EQ(Job::load(hidden)->format(), Format::Toml);

    const auto bad = dir.write("bad.json", "{\"name\":1}");
    const auto e = Job::load(bad);
    ASSERT_FALSE(e);
    // The path takes the place of "job" and the rest of the message is the same as for bare text.
    // In {"name":1} the value 1 is the ninth character.
    EXPECT_EQ(e.error().to_text(),
              "can't read " + bad.string() + ": invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(Job::parse_as("{\"name\":1}", Format::Json).error().to_text(),
              "can't read job: invalid type: integer `1`, expected a string at line 1 column 9");
    // Other errors keep their variant and text.
    EXPECT_EQ(Job::load(dir.write("n.toml", "name = \"a b\"")).error().to_text(),
              R"(invalid job name: must be letters, digits, '-', '_' or '.', got "a b")");

    // A failure to read the file gives the path and the system's reason, without the "can't read"
    // that starts a parse error.
    const auto missing = dir.path / "nope.toml";
    EXPECT_EQ(Job::load(missing).error().to_text(), missing.string() + ": No such file or directory");
    // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so the text is
    // refused before any TOML message can arise.
    const auto latin = dir.write("latin.toml", "name = \"caf\xe9\"\n");
    EXPECT_EQ(Job::load(latin).error().to_text(), latin.string() + ": stream did not contain valid UTF-8");
}

}  // namespace
// A key or table given twice is named as written, quoted or dotted.
TEST(JobToml, RepeatedKeysAreNamed) {
    const struct {
        const char* text;
        const char* last;
        // For a repeated key the column is that of the second value, not of the key: in name = "b"
        // the value starts in column 8. A repeated table is placed at its header's opening
        // bracket.
        const char* heading;
    } cases[] = {
        {"name = \"a\"\nname = \"b\"", "duplicate key `name`", "TOML parse error at line 2, column 8"},
        {"name = \"a\"\n\"name\" = \"b\"", "duplicate key `name`", "TOML parse error at line 2, column 10"},
        {"name = 'a'\n  'name' = \"b\"", "duplicate key `name`", "TOML parse error at line 2, column 12"},
        {"name = \"a\"\n[task]\nx.y = 1\n\"x\".'y' = 2\n", "duplicate key `x.y`", "TOML parse error at line 4, column 11"},
        {"name = \"a\"\n[task]\n\"a b\" = 1\n\"a\\u0020b\" = 1\n", "duplicate key `\"a b\"`",
         "TOML parse error at line 4, column 14"},
        {"name = \"a\"\ntask = {b = 1, \"b\" = 2}\n", "duplicate key `b`", "TOML parse error at line 2, column 22"},
        {"name = \"a\"\n[\"task\"]\n[ task ]\n", "duplicate table `task`", "TOML parse error at line 3, column 1"},
    };
    for (const auto& c : cases) {
        const auto job = Job::parse_as(c.text, Format::Toml);
        ASSERT_FALSE(job) << c.text;
        const auto* p = job.error().as<error::Parse>();
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(last_line(p->reason), c.last) << c.text;
        EXPECT_EQ(p->reason.substr(0, p->reason.find('\n')), c.heading) << c.text;
    }
}
