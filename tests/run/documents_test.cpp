// Job documents in JSON and YAML: the record by keys (and, in JSON, by
// position), the task table, and every refusal with its place.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"
#include "run/decode.hpp"
#include "run/job.hpp"

namespace {

using run::Format;
using run::Job;

std::string reason(std::string_view text, Format f) {
    const auto job = Job::parse_as(text, f);
    if (job) return "ok";
    const auto* p = job.error().as<error::Parse>();
    if (!p) return job.error().to_text();
    EXPECT_EQ(p->what, "job");
    return p->reason;
}

// The first line of a YAML refusal: the message proper.
std::string yaml_message(std::string_view text) {
    const std::string r = reason(text, Format::Yaml);
    return r.substr(0, r.find('\n'));
}

std::string task(std::string_view text, Format f) {
    const auto job = Job::parse_as(text, f);
    if (!job) return "error: " + job.error().to_text();
    return json::to_text(job->task());
}

TEST(JsonDocument, RecordsAndTheirRefusals) {
    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"null", "invalid type: null, expected struct JobFile at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct JobFile at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct JobFile at line 1 column 3"},
        {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
        {"{}", "missing field `name` at line 1 column 1"},
        {"{\"name\":\"a\",\"nmae\":1}",
         "unknown field `nmae`, expected one of `name`, `timeout_minutes`, `solver`, `task` at line 1 column 18"},
        {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
        {"{\"name\":2024}", "invalid type: integer `2024`, expected a string at line 1 column 12"},
        {"{\"name\":null}", "invalid type: null, expected a string at line 1 column 12"},
        {"{\"name\":\"a\",\"timeout_minutes\":\"30\"}",
         "invalid type: string \"30\", expected f64 at line 1 column 34"},
        {"{\"name\":\"a\",\"timeout_minutes\":true}", "invalid type: boolean `true`, expected f64 at line 1 column 34"},
        {"{\"name\":\"a\",\"timeout_minutes\":1e999}", "number out of range at line 1 column 35"},
        {"{\"name\":\"a\",\"solver\":\"x\"}",
         "invalid type: string \"x\", expected struct SolverFile at line 1 column 24"},
        {"{\"name\":\"a\",\"solver\":{\"iterative\":1}}",
         "unknown field `iterative`, expected `direct` at line 1 column 33"},
        {"{\"name\":\"a\",\"solver\":{\"direct\":\"auto\",\"direct\":null}}",
         "duplicate field `direct` at line 1 column 46"},
        {"{\"name\":\"a\",\"solver\":{\"direct\":5}}", "invalid type: integer `5`, expected a string at line 1 column 32"},
        {"{\"name\":\"a\",\"solver\":[\"auto\",\"x\"]}", "trailing characters at line 1 column 30"},
        {"{\"name\":\"a\",\"task\":null}", "invalid type: null, expected a map at line 1 column 23"},
        {"{\"name\":\"a\",\"task\":5}", "invalid type: integer `5`, expected a map at line 1 column 20"},
        {"{\"name\":\"a\",\"task\":[1]}", "invalid type: sequence, expected a map at line 1 column 19"},
        {"{\"name\":\"a\",\"task\":{\"x\":null}}",
         "invalid type: null, expected any valid TOML value at line 1 column 28"},
        {"{\"name\":\"a\",\"task\":{\"x\":9223372036854775808}}", "u64 value was too large at line 1 column 43"},
        {"{\"name\":\"a\",\"task\":{\"o\":{\"n\":1,\"n\":2}}}", "duplicate key: `n` at line 1 column 34"},
        {"{\"name\":\"a\",\"task\":{\"d\":{\"$__toml_private_datetime\":\"nope\"}}}",
         "failed to parse datetime at line 1 column 58"},
        {"{\"name\":\"a\",\"task\":{\"d\":{\"$__toml_private_datetime\":\"1979-05-27\",\"x\":1}}}",
         "unknown field `x`: a table whose first key is `$__toml_private_datetime` is a date-time and holds no other "
         "key at line 1 column 68"},
        {"{\"name\":\"a\",\"task\":{\"d\":{\"$__toml_private_datetime\":\"1979-05-27\",}}}",
         "trailing comma at line 1 column 66"},
        {"[]", "invalid length 0, expected struct JobFile with 4 elements at line 1 column 1"},
        {"[\"a\"]", "invalid length 1, expected struct JobFile with 4 elements at line 1 column 4"},
        {"[\"a\",null,null,{},5]", "trailing characters at line 1 column 19"},
        {"[\"a\",null,null,{},]", "trailing comma at line 1 column 19"},
        {"{\"name\":\"a\"} {\"name\":\"b\"}", "trailing characters at line 1 column 14"},
        {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
        {"{\"name\":\"a\"\n,\"timeout_minutes\":x}", "expected value at line 2 column 20"},
        {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
        {"{\"name\":\"a\",\"task\":{}}", "ok"},
        {"{\"name\":\"a\",\"solver\":{},\"timeout_minutes\":null}", "ok"},
        {"[\"a\",30]", "ok"},
        {"  {\"name\":\"a\"}\r\n\t ", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(reason(c.text, Format::Json), c.reason) << c.text;
}

TEST(JsonDocument, DecodedValues) {
    auto job = Job::parse_as(R"(["a", 30])", Format::Json);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name(), "a");
    EXPECT_EQ(job->timeout()->seconds, 1800u);
    EXPECT_FALSE(job->solver());

    job = Job::parse_as(R"({"solver":[],"name":"b"})", Format::Json);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->solver(), run::SolverFile{});
    job = Job::parse_as(R"({"name":"b","solver":["tavrinel"]})", Format::Json);
    EXPECT_EQ(job->direct(), backend::Choice::own());
    job = Job::parse_as(R"({"name":"b","solver":null,"timeout_minutes":2})", Format::Json);
    EXPECT_FALSE(job->solver());
    EXPECT_EQ(*job->timeout_minutes(), 2.0);
}

TEST(JsonDocument, TaskTable) {
    EXPECT_EQ(task(R"({"name":"a","task":{"n":1,"b":[1.5,"s",true,[],{"z":1,"y":2}],"n":2}})", Format::Json),
              R"({"b":[1.5,"s",true,[],{"y":2,"z":1}],"n":2})");
    EXPECT_EQ(task(R"({"name":"a","task":{"i":9223372036854775807,"j":18446744073709552000,"k":-9223372036854775808}})",
                   Format::Json),
              R"({"i":9223372036854775807,"j":18446744073709552000,"k":-9223372036854775808})");
    EXPECT_EQ(task(R"({"name":"a","task":{"d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"s":"1979-05-27"}})",
                   Format::Json),
              R"({"d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},"s":"1979-05-27"})");
    // 127 levels in all are read, 128 refused.
    const auto deep_task = [](int levels) {
        return std::string(R"({"name":"a","task":{"x":)") + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    EXPECT_EQ(reason(deep_task(125), Format::Json), "ok");
    EXPECT_EQ(reason(deep_task(126), Format::Json), "recursion limit exceeded at line 1 column 150");
}

TEST(YamlDocument, RecordsAndTheirRefusals) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "unexpected end of input"},
        {"# only a comment\n", "unexpected end of input"},
        {"~", "missing field `name`"},
        {"---\n", "missing field `name`"},
        {"!!null ''", "missing field `name`"},
        {"- a\n- b\n", "expected mapping start"},
        {"just text", "expected mapping start"},
        {"name: a\nnmae: b\n", "unknown field `nmae`, expected one of name, timeout_minutes, solver, task"},
        {"name: a\nsolver:\n  iterative: x\n", "unknown field `iterative`, expected one of direct"},
        {"name: a\nname: b\n", "duplicate mapping key: \"name\""},
        {"name: a\ntask:\n  o:\n    n: 1\n    n: 2\n", "duplicate mapping key: \"n\""},
        {"timeout_minutes: 3\n", "missing field `name`"},
        {"name:\n", "invalid type: unit value, expected a string"},
        {"name: [a]\n", "invalid type: sequence, expected a string"},
        {"name: a\ntimeout_minutes: thirty\n", "invalid floating point"},
        {"name: a\ntimeout_minutes: !!str 30\n", "invalid floating point"},
        {"name: a\ntimeout_minutes: 1e999\n", "invalid floating point"},
        {"name: a\nsolver: auto\n", "expected mapping start"},
        {"name: a\ntask: [1]\n", "expected mapping start"},
        {"name: a\ntask:\n  x: ~\n", "invalid type: unit value, expected any valid TOML value"},
        {"name: a\ntask:\n  x: NuLl\n", "invalid type: unit value, expected any valid TOML value"},
        {"name: a\ntask:\n  x: 9223372036854775808\n", "u64 value was too large"},
        {"name: a\ntimeout_minutes: .inf\n", "invalid timeout: must be positive and finite, got inf minutes"},
        {"name: a\ntask:\n  x: .inf\n", "a non-finite float is not accepted here, got .inf"},
        {"name: a\ntask:\n  x: -.INF\n", "a non-finite float is not accepted here, got -.INF"},
        {"name: a\ntask:\n  x: 1e999\n", "a non-finite float is not accepted here, got 1e999"},
        {"name: a\n---\nname: b\n", "multiple YAML documents detected; a job document holds exactly one"},
        {"name: a\ntask:\n  x: *nope\n", "the referenced anchor is not defined"},
        {"name: a\ntask:\n  x: &r [1, *r]\n",
         "an alias refers to the node that holds it, which would repeat without end"},
        {"name: a\ntask:\n  <<: 5\n", "a merge key needs a mapping or a sequence of mappings"},
        {"name: 2024\n", "ok"},
        {"name: a\ntimeout_minutes: \" 30 \"\n", "ok"},
        {"name: a\nsolver: {}\ntask:\n", "ok"},
        {"\xEF\xBB\xBFname: a\n", "ok"},
        {"name: a\n...\n", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_message(c.text), c.message) << c.text;
}

// A table's repeated key is found by a scan in a small table and through a
// set in a larger one: on either side of the switch (16 keys), the repeat
// of the first key or of the one before is refused, and distinct keys read.
TEST(Documents, RepeatedKeysOnEitherSideOfTheScansSize) {
    for (const std::size_t keys : {15, 16, 17, 18})
        for (const int repeat : {-1, 0, 1}) {  // none, the first key, the one before the last
            const auto key = [&](std::size_t i) {
                if (i + 1 == keys && repeat >= 0) return "k" + std::to_string(repeat == 0 ? 0 : keys - 2);
                return "k" + std::to_string(i);
            };
            const std::string repeated = repeat < 0 ? "" : key(keys - 1);
            std::string json = "{\"name\":\"a\",\"task\":{\"o\":{", yaml = "name: a\ntask:\n  o:\n";
            for (std::size_t i = 0; i < keys; ++i) {
                json += (i ? ",\"" : "\"") + key(i) + "\":" + std::to_string(i);
                yaml += "    " + key(i) + ": " + std::to_string(i) + "\n";
            }
            json += "}}}";
            const std::string what = std::to_string(keys) + " keys, repeat " + std::to_string(repeat);
            const std::string from_json = reason(json, Format::Json);
            EXPECT_EQ(from_json.substr(0, from_json.find(" at line")),
                      repeat < 0 ? "ok" : "duplicate key: `" + repeated + "`") << what;
            EXPECT_EQ(yaml_message(yaml), repeat < 0 ? "ok" : "duplicate mapping key: \"" + repeated + "\"") << what;
        }
}

TEST(YamlDocument, RefusalShowsPlaceAndSourceWindow) {
    EXPECT_EQ(reason("name: a\ntask:\n  k: 1\n  x: ~\n", Format::Yaml),
              "invalid type: unit value, expected any valid TOML value\n"
              " --> <input>:4:6\n"
              "  |\n"
              "2 | task:\n"
              "3 |   k: 1\n"
              "4 |   x: ~\n"
              "  |      ^");
    EXPECT_EQ(reason("timeout_minutes: 3\n", Format::Yaml),
              "missing field `name`\n --> <input>:1:1\n  |\n1 | timeout_minutes: 3\n  | ^");
}

// A refusal shows its line whole up to 160 bytes; a longer one is cut to
// a window around the place. On either side, in TOML and YAML, the line
// shown is the line or a part of it, and the marker stands under the
// character refused.
TEST(Documents, RefusalsShowLinesWholeOrCutAroundThePlace) {
    struct Case {
        Format format;
        std::string first, tail;  // line 2: filler, then the tail
        char refused;
    };
    const Case cases[] = {{Format::Toml, "name = \"a\"", " = =", '='}, {Format::Yaml, "name: a", ": a: b", ':'}};
    for (const Case& c : cases)
        for (const std::size_t length : {160, 161}) {
            const std::string line = std::string(length - c.tail.size(), 'k') + c.tail;
            const std::string r = reason(c.first + "\n" + line + "\n", c.format) + "\n";
            const std::string what = std::string(c.format == Format::Toml ? "TOML, " : "YAML, ") + std::to_string(length);
            const std::size_t at = r.find("\n2 | ");
            ASSERT_NE(at, std::string::npos) << what << "\n" << r;
            const std::size_t from = at + 5, to = r.find('\n', from);
            const std::string shown = r.substr(from, to - from);
            const std::size_t bar = r.find(" | ", to), caret = r.find('^', to);
            ASSERT_LT(caret, r.find('\n', to + 1)) << what << "\n" << r;
            const std::size_t marker = caret - (bar + 3);
            if (length <= 160) {
                EXPECT_EQ(shown, line) << what;
            } else {
                EXPECT_LT(shown.size(), line.size()) << what;
                EXPECT_NE(line.find(shown), std::string::npos) << what;
            }
            ASSERT_LT(marker, shown.size()) << what << "\n" << r;
            EXPECT_EQ(shown[marker], c.refused) << what << "\n" << r;
        }
}

TEST(YamlDocument, DecodedValues) {
    auto job = Job::parse_as("name: 2024\ntimeout_minutes: \"30\"\nsolver:\n  direct: umfpack\n", Format::Yaml);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->name(), "2024");
    EXPECT_EQ(*job->timeout_minutes(), 30.0);
    EXPECT_EQ(job->solver()->direct, "umfpack");
    job = Job::parse_as("name: a\nsolver:\n", Format::Yaml);
    EXPECT_FALSE(job->solver());
    job = Job::parse_as("name: a\nsolver: {direct: ~}\n", Format::Yaml);
    EXPECT_EQ(job->solver(), run::SolverFile{});
}

TEST(YamlDocument, TaskTable) {
    const struct {
        const char* text;
        const char* task;
    } cases[] = {
        {"name: a\ntask:\n  b: [true, FALSE, 'true', 1, -2, +3, 1.5, .5, 1e3, 18446744073709551616, x, '.inf', 2024-01-01]\n",
         R"({"b":[true,false,"true",1,-2,3,1.5,0.5,1000,18446744073709552000,"x",".inf","2024-01-01"]})"},
        {"name: a\ntask:\n  i: 9223372036854775807\n  j: -9223372036854775808\n  s: !!str 12\n  f: !!float 2\n"
         "  t: !!bool True\n  q: \"null\"\n  m: |\n    two\n    lines\n",
         R"({"f":2,"i":9223372036854775807,"j":-9223372036854775808,"m":"two\nlines\n","q":"null","s":"12","t":true})"},
        {"name: a\ntask:\n  base: &b {x: 1, y: 2}\n  more: &m {z: 3}\n  c:\n    <<: [*b, *m]\n    y: 5\n",
         R"({"base":{"x":1,"y":2},"c":{"x":1,"y":5,"z":3},"more":{"z":3}})"},
        {"name: a\ntask:\n  base: &b {x: 1}\n  c: {<<: *b, x: 0}\n  d: *b\n",
         R"({"base":{"x":1},"c":{"x":0},"d":{"x":1}})"},
        {"name: a\ntask:\n  d: {$__toml_private_datetime: '1979-05-27T07:32:00Z'}\n",
         R"({"d":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"}})"},
        {"name: a\ntask:\n", "{}"},
        {"name: a\ntask: {}\n", "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(task(c.text, Format::Yaml), c.task) << c.text;
}

TEST(YamlDocument, AliasBombsAndDeepNestingAreBounded) {
    // Nine levels of ten aliases each expand to 10^9 nodes.
    std::string bomb = "name: a\ntask:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int i = 1; i <= 9; ++i) {
        bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) bomb += (k ? ", *l" : "*l") + std::to_string(i - 1);
        bomb += "]\n";
    }
    EXPECT_EQ(yaml_message(bomb),
              "YAML document too large or too complex: more than 2000000 nodes once aliases are expanded");
    const std::string deep = "name: a\ntask:\n  x: " + std::string(100000, '[') + "\n";
    EXPECT_EQ(yaml_message(deep), "YAML document too large or too complex: nesting deeper than 128 levels");
    std::string deep_block = "name: a\ntask:\n";
    for (int i = 0; i < 200; ++i) deep_block += std::string(2 * i + 2, ' ') + "k:\n";
    EXPECT_EQ(yaml_message(deep_block), "YAML document too large or too complex: nesting deeper than 128 levels");
}

TEST(Documents, ThreeFormatsAgree) {
    const char* toml = "name = \"a\"\ntimeout_minutes = 1.5\n[solver]\ndirect = \"auto\"\n[task]\nkind = \"fdtd\"\n"
                       "n = 3\nx = [0.5, -1]\nsub = { flag = true }\n";
    const char* json = R"({"task":{"sub":{"flag":true},"x":[0.5,-1],"n":3,"kind":"fdtd"},"name":"a",)"
                       R"("solver":{"direct":"auto"},"timeout_minutes":1.5})";
    const char* yaml = "name: a\ntimeout_minutes: 1.5\nsolver: {direct: auto}\ntask:\n  kind: fdtd\n  n: 3\n"
                       "  x: [0.5, -1]\n  sub: {flag: true}\n";
    const auto a = Job::parse_as(toml, Format::Toml);
    const auto b = Job::parse_as(json, Format::Json);
    const auto c = Job::parse_as(yaml, Format::Yaml);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->task(), b->task());
    EXPECT_EQ(a->task(), c->task());
    EXPECT_EQ(a->timeout(), c->timeout());
    EXPECT_EQ(b->solver(), c->solver());
    EXPECT_EQ(json::to_text(a->task()), R"({"kind":"fdtd","n":3,"sub":{"flag":true},"x":[0.5,-1]})");
}

// The three readers fill a top-level key's member through `read_job_key`:
// each key hands over a member of its own, of the key's kind, so that two
// keys of one kind can never write into the same member.
TEST(Documents, EachTopLevelKeyFillsAMemberOfItsOwn) {
    using namespace run::decode;
    run::JobFile out;
    std::set<const void*> members;
    for (std::size_t i = 0; i < std::size(job_fields); ++i) {
        const void* where = nullptr;
        std::optional<Kind> kind;
        const int read = read_job_key(i, out, [&]<class T>(T& member) {
            where = &member;
            kind = kind_of<T>();
            return 1;
        });
        EXPECT_EQ(read, 1) << job_fields[i].key;
        EXPECT_EQ(kind, job_fields[i].kind) << job_fields[i].key;
        EXPECT_TRUE(members.insert(where).second) << job_fields[i].key;
    }
    EXPECT_EQ(read_job_key(std::size(job_fields), out, [](auto&) { return 1; }), 0);
    // The required keys and the message for the first one missing.
    std::array<bool, job_key_count> seen{};
    EXPECT_EQ(missing_job_key(seen), std::optional<std::string_view>("name"));
    seen[0] = true;
    EXPECT_EQ(missing_job_key(seen), std::nullopt);
}

TEST(YamlDocument, AnchorsBelongToOneDecoding) {
    // Each thread defines the same anchor name with its own value; an alias
    // only ever sees the anchor of its own document.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string doc =
                "name: a\ntask:\n  v: &x " + std::to_string(t) + "\n  w: *x\n";
            for (int k = 0; k < 50; ++k) got[t] = task(doc, Format::Yaml);
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(got[t], "{\"v\":" + std::to_string(t) + ",\"w\":" + std::to_string(t) + "}");
    // An alias of a later document never reaches an anchor of an earlier one.
    EXPECT_EQ(yaml_message("name: a\ntask:\n  w: *x\n"), "the referenced anchor is not defined");
}

}  // namespace

namespace {

// The same task of `items` small tables in each format, about 60 bytes each.
std::string big_document(Format f, int items) {
    std::string s;
    switch (f) {
        case Format::Toml:
            s = "name = \"big\"\n[task]\nkind = \"structure\"\n";
            for (int i = 0; i < items; ++i) s += "[[task.ring]]\ncenter_um = [" + std::to_string(i) + ", 0.5]\nw = 1\n";
            break;
        case Format::Json:
            s = R"({"name": "big", "task": {"kind": "structure", "ring": [)";
            for (int i = 0; i < items; ++i)
                s += std::string(i ? ", " : "") + R"({"center_um": [)" + std::to_string(i) + R"(, 0.5], "w": 1})";
            s += "]}}";
            break;
        case Format::Yaml:
            s = "name: big\ntask:\n  kind: structure\n  ring:\n";
            for (int i = 0; i < items; ++i) s += "    - center_um: [" + std::to_string(i) + ", 0.5]\n      w: 1\n";
            break;
    }
    return s;
}

}  // namespace

// What a stopped read has made (the reader's tree, the task's values so far)
// is left to the thread's release when that defers (a caller that asked the
// stop waits only for the answer), and freed at once when it doesn't. A
// TOML read stopped as the text is read still returns its tree, which then
// goes to the release with the part of the task made from it.
TEST(Documents, AStoppedReadLeavesWhatItMadeToADeferringRelease) {
    for (Format f : {Format::Toml, Format::Json}) {
        const std::string text = big_document(f, 8000);
        SCOPED_TRACE(std::string(run::extension(f)));
        int asked = 0;
        ASSERT_TRUE(Job::parse_until(text, f, [&] { return ++asked, false; }));
        const int all = asked;
        // A TOML text is first scanned for its keys' dots, asking once per
        // step: the second question of the read comes after those.
        const int scanned = f == Format::Toml ? int(text.size() / run::decode::text_step) : 0;
        for (int k : {scanned + 2, all / 2, all - 1, all}) {
            for (const bool defer : {true, false}) {
                reclaim::Releases releases;
                {
                    const reclaim::Releases::Bind bind(releases);
                    if (defer) releases.defer();
                    int n = 0;
                    const auto stopped = Job::parse_until(text, f, [&] { return ++n >= k; });
                    EXPECT_TRUE(stopped.stopped());
                }
                if (defer) EXPECT_GE(releases.kept(), f == Format::Toml ? 2u : 1u) << k;
                else EXPECT_EQ(releases.kept(), 0u) << k;
            }
        }
    }
}

// A large document asks the stop as it is read, once per step of text: a
// stop answered at the k-th question ends the read there (no more questions,
// no job), and a stop that never comes reads the same job as without one.
TEST(Documents, ALargeDocumentAsksTheStopAsItIsRead) {
    for (Format f : {Format::Toml, Format::Json, Format::Yaml}) {
        const std::string text = big_document(f, 8000);
        SCOPED_TRACE(std::string(run::extension(f)) + ", " + std::to_string(text.size()) + " bytes");
        const std::size_t steps = text.size() / run::decode::text_step;
        ASSERT_GE(steps, 4u);
        int asked = 0;
        const halt::Ask never = [&] { return ++asked, false; };
        const auto whole = Job::parse_until(text, f, never);
        ASSERT_TRUE(whole.done());
        const auto plain = Job::parse_as(text, f);
        ASSERT_TRUE(plain);
        EXPECT_EQ(whole->task(), plain->task());
        // At least once per step of the text, and not much more (TOML's
        // text is scanned for its keys before it is read, and its task is
        // converted after, asking on).
        EXPECT_GE(asked, int(steps));
        EXPECT_LE(asked, (f == Format::Toml ? 3 : 2) * int(steps) + 2);
        const int all = asked;
        for (int k : {1, 3, all - 1}) {
            int n = 0;
            const halt::Ask at_k = [&] { return ++n >= k; };
            const auto stopped = Job::parse_until(text, f, at_k);
            ASSERT_FALSE(stopped.failed()) << stopped.error().to_text();
            EXPECT_TRUE(stopped.stopped()) << k;
            EXPECT_EQ(n, k);
        }
    }
}


// A TOML text is scanned for its keys before it is read, asking the stop
// once per step: a stop at the first question ends the call before the
// reader runs (a refusal on the first line is then never reached).
TEST(Documents, ATomlTextsKeyScanAsksTheStop) {
    std::string text = "= no key\n";
    while (text.size() < 3 * run::decode::text_step) text += "# padding of a long document\n";
    EXPECT_FALSE(Job::parse_as(text, Format::Toml));
    int n = 0;
    const auto stopped = Job::parse_until(text, Format::Toml, [&] { return ++n >= 1; });
    ASSERT_FALSE(stopped.failed()) << stopped.error().to_text();
    EXPECT_TRUE(stopped.stopped());
    EXPECT_EQ(n, 1);
}

// A large TOML text read with a stop is read on a thread of its own (here
// from 0 bytes on, so that a small document takes that path): it decodes as
// read in place, refusals included; a stop at the first question of the
// read (after the key scan's) answers at once, the reader's thread kept by
// the calling thread's releases, and the text is never read once the stop
// has answered (it is freed here before the reader has surely ended).
TEST(Documents, ATomlTextReadApartDecodesAsInPlaceAndStopsAtOnce) {
    using run::decode::text_step;
    const std::string big = big_document(Format::Toml, 8000);
    const std::string wrong = big + "[task]\nkind = 1\n";
    for (const std::string* text : {&big, &wrong}) {
        const halt::Ask never = [] { return false; };
        halt::LocalMeter in_place = run::decode::text_meter(never), apart = run::decode::text_meter(never);
        const auto here = run::decode::toml(*text, in_place);
        const auto there = run::decode::toml(*text, apart, 0);
        ASSERT_EQ(here.done(), there.done());
        if (here) {
            EXPECT_EQ(here->name, there->name);
            EXPECT_EQ(here->task, there->task);
        } else {
            EXPECT_EQ(here.error(), there.error());
        }
    }
    const int scanned = int(big.size() / text_step);
    for (const bool bound : {true, false}) {
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            releases.defer();
            auto text = std::make_unique<std::string>(big);
            int n = 0;
            const halt::Ask at_first_apart = [&] { return ++n > scanned; };
            std::optional<reclaim::Releases::Bind> unbound;
            if (!bound) unbound.emplace(nullptr);
            halt::LocalMeter meter = run::decode::text_meter(at_first_apart);
            EXPECT_TRUE(run::decode::toml(*text, meter, 0).stopped());
            EXPECT_TRUE(meter.stopped());
            EXPECT_EQ(n, scanned + 1);
            text.reset();
        }
        EXPECT_EQ(releases.kept() > 0, bound);
    }
}
