// The writer's styles: members in byte order of their names and whole
// doubles with a fraction, alone and together, at every depth.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "json/write.hpp"

namespace {

// Checks json::to_text with each style flag off, alone and combined, against literal texts, and
// checks that styling leaves the value as it was. obj appends members in the order given, so the
// tests can start from objects that are out of byte order.
json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.push_back(k, v);
    return json::Value(std::move(o));
}

TEST(WriterStyle, NumbersKeepAFractionOnlyWhenAsked) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        json::Value v;
        const char* plain;
        const char* pointed;
    };
    // The point follows the type, not the number: a whole double or float gains ".0", while the
    // integer 5 stays "5". Values that aren't finite are "null" in both columns.
    const Row rows[] = {
        {json::Value(2.0), "2", "2.0"},
        {json::Value(-0.0), "-0", "-0.0"},
        {json::Value(0.0), "0", "0.0"},
        {json::Value(2.5), "2.5", "2.5"},
        {json::Value(0.1), "0.1", "0.1"},
        {json::Value(1e-7), "0.0000001", "0.0000001"},
        {json::Value(1e20), "100000000000000000000", "100000000000000000000.0"},
        {json::Value(0.15000000000000002), "0.15000000000000002", "0.15000000000000002"},
        {json::Value(inf), "null", "null"},
        {json::Value(-inf), "null", "null"},
        {json::Value(std::nan("")), "null", "null"},
        {json::Value(3.0f), "3", "3.0"},
        {json::Value(std::int64_t{5}), "5", "5"},
        {json::Value(std::size_t{12}), "12", "12"},
        {json::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
        {json::Value(true), "true", "true"},
        {json::Value(nullptr), "null", "null"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(json::to_text(r.v), r.plain);
        EXPECT_EQ(json::to_text(r.v, json::Style{.point_on_whole = true}), r.pointed) << r.plain;
        // The pointed form reads back to the same double.
        if (const double* d = r.v.if_float(); d && std::isfinite(*d)) {
            auto back = json::parse(json::to_text(r.v, json::Style{.point_on_whole = true}));
            ASSERT_TRUE(back);
            // This comparison takes -0.0 and 0.0 as equal, so the sign of zero is covered only by
            // the texts in the row above.
            EXPECT_EQ(*back->if_float(), *d);
        }
    }
}

TEST(WriterStyle, SortedMembersAtEveryDepthWithoutTouchingTheValue) {
    // Byte order puts "Z" (0x5A) before "a" (0x61), and "\xc3\xa9" last only if bytes compare as
    // unsigned. The object inside the array is out of order too, so sorting has to reach through
    // arrays.
    json::Value v = obj({{"z", 1.0},
                         {"a", json::Array{obj({{"y", 2}, {"b", json::Array{}}, {"B", 3.5}}), json::Value(-1.0)}},
                         {"m", obj({})},
                         {"\xc3\xa9", 0.0},
                         {"Z", nullptr}});
    const json::Value before = v;
    EXPECT_EQ(json::to_text(v), "{\"z\":1,\"a\":[{\"y\":2,\"b\":[],\"B\":3.5},-1],\"m\":{},\"\xc3\xa9\":0,\"Z\":null}");
    EXPECT_EQ(json::to_text(v, json::Style{.sorted_members = true}),
              "{\"Z\":null,\"a\":[{\"B\":3.5,\"b\":[],\"y\":2},-1],\"m\":{},\"z\":1,\"\xc3\xa9\":0}");
    EXPECT_EQ(json::to_text(v, json::Style{.sorted_members = true, .point_on_whole = true}),
              "{\"Z\":null,\"a\":[{\"B\":3.5,\"b\":[],\"y\":2},-1.0],\"m\":{},\"z\":1.0,\"\xc3\xa9\":0.0}");
    EXPECT_EQ(v, before);
    // The same as putting the members in order first.
    json::Value sorted = v;
    sorted.sort_keys();
    EXPECT_EQ(json::to_text(sorted), json::to_text(v, json::Style{.sorted_members = true}));
}

TEST(WriterStyle, DeepTrees) {
    // Each round wraps the last value as "b", ahead of "a", so all 2000 levels need reordering.
    json::Value v(1.0);
    for (int i = 0; i < 2000; ++i) {
        json::Object o;
        o.push_back("b", std::move(v));
        o.push_back("a", json::Array{});
        v = json::Value(std::move(o));
    }
    const std::string t = json::to_text(v, json::Style{.sorted_members = true, .point_on_whole = true});
    EXPECT_EQ(t.substr(0, 16), "{\"a\":[],\"b\":{\"a\"");
    // The only number sits at the innermost level, so finding "1.0" shows that the style was still
    // applied at the bottom.
    EXPECT_NE(t.find("1.0"), std::string::npos);
}

}  // namespace
