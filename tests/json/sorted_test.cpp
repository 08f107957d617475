// Rewriting a JSON text with its keys in order, against reading it whole,
// sorting its keys and writing it again.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "checked/memory.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "json/read.hpp"
#include "json/sorted.hpp"
#include "json/write.hpp"
#include "reclaim/reclaim.hpp"

namespace {

// The rendering of work that is never stopped.
json::ReadResult<std::string> sorted_text(std::string_view text) {
    return halt::unstopped(json::sorted_text_until(text, {}));
}

void expect_as_read_sorted_written(const std::string& text) {
    auto whole = json::parse(text);
    ASSERT_TRUE(whole) << text;
    whole->sort_keys();
    auto r = sorted_text(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, json::to_text(*whole)) << text.substr(0, 200);
}

TEST(JsonSorted, MatchesReadingBackWhole) {
    const char* lines[] = {
        R"({"type":"x","b":[1,2.5,-0,0.1],"a":{"z":null,"y":"s\"q\u00e9","x":true}})",
        R"({"b":1,"a":2,"b":3})",
        R"({"a":1,"b":2,"a":3,"c":4,"b":5,"d":{"z":[{"q":1,"p":2}],"y":0}})",
        R"({"z":1,"y":2,"x":3,"w":4,"v":[5,{"c":1,"b":2,"a":3}],"u":"six"})",
        R"({"n":[1.50,-0.0,1e3,2E-2,0.30000000000000004,12345678901234567890,123456789012345,1234567890123456]})",
        R"({"n":[0.000000000000000000000001,100000000000000000000000000000,9007199254740993,-12.080714]})",
        R"({"values":[2.0852318,12.080714,null,[],{}]})",
        // Numbers copied as they stand up to 24 characters and 15 digits,
        // written again beyond.
        R"({"n":[0.0000000000000000000001,0.00000000000000000000001,-0.000000000000000000001,-0.0000000000000000000001]})",
        R"({"n":[12345678901234567890123,123456789012345678901234,0.123456789012345,0.1234567890123456]})",
        R"(  {"w" : [ 1 , { "b" : 2 , "a" : 1 } ] }  )",
        R"({"a":1,"a":2,"a":3})",
        R"({})",
        R"([])",
    };
    for (const char* line : lines) expect_as_read_sorted_written(line);
}

TEST(JsonSorted, ManyKeysAndLargeMembers) {
    // Many keys in falling order, with repeats: the object is put in order
    // through a copy.
    std::string many = "{";
    for (int i = 3000; i > 0; --i) many += "\"k" + std::to_string(i % 1000) + "\":" + std::to_string(i) + ",";
    many += "\"end\":0}";
    expect_as_read_sorted_written(many);
    // Members holding arrays beyond the copy limit are moved in place.
    std::string large = "{\"z\":[";
    for (int i = 0; i < 200000; ++i) large += (i ? "," : "") + std::to_string(i) + ".25";
    large += "],\"m\":{\"b\":1,\"a\":2},\"y\":[";
    for (int i = 0; i < 200000; ++i) large += (i ? "," : "") + std::to_string(-i);
    large += "],\"a\":\"first\",\"z\":[1,2,3],\"c\":true}";
    expect_as_read_sorted_written(large);
}

// An object whose members take up to `sorted_copy_bytes` is put in order
// through a copy, a longer one in place: on either side (a member padded to
// make the body exactly that long, or a byte longer), with the large member
// first, in the middle or last, the text is the one read, sorted and
// written whole.
TEST(JsonSorted, EitherSideOfTheCopyLimit) {
    for (const std::size_t body : {json::sorted_copy_bytes, json::sorted_copy_bytes + 1})
        for (const int place : {0, 1, 2}) {
            // The members other than the padded one: `"c":[1,2],"a":{"y":1,"x":2}`
            // with the padded `"p":"…"` inserted at `place`.
            std::vector<std::string> members = {R"("c":[1,2])", R"("a":{"y":1,"x":2})"};
            std::size_t rest = members.size();  // the commas
            for (const std::string& m : members) rest += m.size();
            const std::string padded = R"("p":")" + std::string(body - rest - 6, 'x') + "\"";
            members.insert(members.begin() + place, padded);
            std::string text = "{";
            for (std::size_t i = 0; i < members.size(); ++i) text += (i ? "," : "") + members[i];
            text += "}";
            ASSERT_EQ(text.size(), body + 2);
            SCOPED_TRACE(testing::Message() << body << " bytes, padded member at " << place);
            expect_as_read_sorted_written(text);
        }
}

TEST(JsonSorted, ErrorsAreTheReaders) {
    for (const char* bad : {"{\"a\":}", "[1,]", "{} x", "01"}) {
        auto r = sorted_text(bad);
        auto whole = json::parse(bad);
        ASSERT_FALSE(r) << bad;
        ASSERT_FALSE(whole);
        EXPECT_EQ(r.error().to_text(), whole.error().to_text()) << bad;
    }
}

// A long text asks the stop once per step of text as it is rendered: a stop
// answered at the k-th question ends it there with nothing, and one that
// never comes gives the plain rendering.
TEST(JsonSorted, ALongTextAsksTheStopAsItIsRendered) {
    std::string text = R"({"z":1,"values":[)";
    for (int i = 0; i < 60000; ++i) text += (i ? "," : "") + std::to_string(i) + ".25";
    text += "]}";
    const int steps = int(text.size() / json::text_step);
    ASSERT_GE(steps, 5);
    int asked = 0;
    auto whole = json::sorted_text_until(text, [&] { return ++asked, false; });
    ASSERT_TRUE(whole.done());
    EXPECT_EQ(*whole, *sorted_text(text));
    EXPECT_GE(asked, steps);
    EXPECT_LE(asked, steps + 1);
    for (int k : {1, asked}) {
        int n = 0;
        auto stopped = json::sorted_text_until(text, [&] { return ++n >= k; });
        EXPECT_TRUE(stopped.stopped());
        EXPECT_EQ(n, k);
        // What was rendered (GBs for a long view) waits for the caller's
        // answer when the thread's release defers.
        reclaim::Releases releases;
        {
            const reclaim::Releases::Bind bind(releases);
            releases.defer();
            n = 0;
            EXPECT_TRUE(json::sorted_text_until(text, [&] { return ++n >= k; }).stopped());
        }
        EXPECT_EQ(releases.kept(), 1u);
    }
}

}  // namespace

// A text meter asks where the bytes read pass another step, whatever the
// offsets it is given between: once for offsets that jump over several
// steps, never for offsets within one step or going back, and no more once
// its stop has answered true.
TEST(JsonSorted, ATextMeterAsksWhereTheBytesReadPassAStep) {
    constexpr std::size_t s = json::text_step;
    struct Case {
        std::vector<std::size_t> offsets;
        int questions;
    };
    const std::vector<Case> cases = {
        {{1, 2, s - 1}, 0},
        {{s - 1, s}, 1},
        {{s, s + 1, 2 * s - 1, 2 * s}, 2},
        {{5 * s + 3}, 1},
        {{2 * s, s, 2 * s + 1, 3 * s}, 2},
    };
    for (const Case& c : cases) {
        int asked = 0;
        halt::LocalMeter meter = json::text_meter([&] { return ++asked, false; });
        for (std::size_t offset : c.offsets) EXPECT_FALSE(json::read_to(meter, offset));
        EXPECT_EQ(asked, c.questions) << c.offsets.back();
    }
    int asked = 0;
    halt::LocalMeter meter = json::text_meter([&] { return ++asked, true; });
    EXPECT_FALSE(json::read_to(meter, s - 1));
    EXPECT_TRUE(json::read_to(meter, s));
    EXPECT_TRUE(json::read_to(meter, s + 1));
    EXPECT_TRUE(json::read_to(meter, 3 * s));
    EXPECT_EQ(asked, 1);
}
