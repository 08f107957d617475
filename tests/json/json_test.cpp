// The shared JSON value, writer and reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace {

using json::Value;

// Reduces a parse to one string for the tables: "ok" for any accepted text, whose value is
// dropped, otherwise the message with its place.
std::string err(std::string_view text) {
    auto r = json::parse(text);
    if (r) return "ok";
    return r.error().to_text();
}

TEST(JsonRead, RefusalsWithMessageAndPlace) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 7"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[1]\n x", "trailing characters at line 2 column 2"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"@", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(err(c.text), c.message) << c.text;
}

TEST(JsonRead, NumbersKeepTheirKinds) {
    // Dereferences the result unchecked, so it is only for texts that must parse.
    const auto one = [](std::string_view t) { return *json::parse(t); };
    EXPECT_EQ(one("9223372036854775807"), Value(std::int64_t{9223372036854775807}));
    EXPECT_EQ(one("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
    // One above the largest signed 64-bit value moves to the unsigned kind, which reaches 2^64 -
    // 1. Integers beyond that, or below the signed minimum, become doubles. Since values of
    // different kinds are unequal, the comparisons below check the kind too.
    EXPECT_EQ(one("9223372036854775808").kind(), Value::Kind::UInt);
    EXPECT_EQ(*one("18446744073709551615").if_uint(), 18446744073709551615ull);
    EXPECT_EQ(one("18446744073709551616"), Value(18446744073709551616.0));
    EXPECT_EQ(one("-9223372036854775809"), Value(-9223372036854775809.0));
    // An integer has no negative zero, so "-0" is read as a float to keep its sign. The sign bit
    // is tested because -0.0 == 0.0 holds.
    const Value z = one("-0");
    ASSERT_EQ(z.kind(), Value::Kind::Float);
    EXPECT_TRUE(std::signbit(*z.if_float()));
    EXPECT_EQ(one("0.1"), Value(0.1));
    EXPECT_EQ(one("2.5e-3"), Value(0.0025));
    EXPECT_EQ(one("1e-400"), Value(0.0));  // underflow is not an error
    // The smallest subnormal has to survive; only smaller magnitudes, like the 1e-400 above, may
    // become zero.
    EXPECT_EQ(one("4.9406564584124654e-324"), Value(std::numeric_limits<double>::denorm_min()));
}

TEST(JsonRead, StringsDecodeEscapesAndSurrogatePairs) {
    // In a raw string the backslashes reach the reader as written, so it is the reader that
    // decodes them, not the compiler.
    const Value v = *json::parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u20ac\ud83d\ude00", "é€"])");
    const json::Array& a = *v.if_array();
    EXPECT_EQ(*a[0].if_string(), "a\"\\/\b\f\n\r\t");
    // The escapes become two, three and four bytes of UTF-8. The pair d83d de00 joins into one
    // code point: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    EXPECT_EQ(*a[1].if_string(), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(*a[2].if_string(), "\xC3\xA9\xE2\x82\xAC");
}

TEST(JsonRead, DepthLimitCountsTheTopLevel) {
    const auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    // 127 open levels are the most accepted. The 128th bracket is refused as it opens, so the
    // error column equals the depth.
    EXPECT_EQ(err(nest(127)), "ok");
    EXPECT_EQ(err(nest(128)), "recursion limit exceeded at line 1 column 128");
    // Deeper still is refused at the same place, without recursion trouble.
    EXPECT_EQ(err(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
    // Exactly at the limit and never closed: the complaint is about the missing end, not the
    // depth.
    EXPECT_EQ(err(std::string(127, '[')), "EOF while parsing a list at line 1 column 127");
}

TEST(JsonRead, RepeatedKeyKeepsFirstPlaceAndLastValue) {
    // The second "b" puts 3 into the first place and the second "a" puts 5 into the second, giving
    // b, a, c. Key order changes only when sort_keys is called.
    const Value v = *json::parse(R"({"b":1,"a":2,"b":3,"c":4,"a":5})");
    EXPECT_EQ(json::to_text(v), R"({"b":3,"a":5,"c":4})");
    Value s = v;
    s.sort_keys();
    EXPECT_EQ(json::to_text(s), R"({"a":5,"b":3,"c":4})");
}

// Repeats are looked for by a scan in objects of up to 16 members and by
// sorting in larger ones: on either side, a repeated key keeps its first
// place and its last value, and distinct keys stay as written.
TEST(JsonRead, RepeatedKeysEitherSideOfTheScansSize) {
    for (const std::size_t members : {16, 17})
        for (const int repeat : {-1, 0, 7}) {  // none, or the key repeated by the last member
            std::string text = "{", expected = "{";
            for (std::size_t i = 0; i < members; ++i) {
                const bool last = i + 1 == members;
                // With a repeat, the last member takes an earlier key instead of its own. For 16
                // members and repeat 7 the text ends in "k7":15, so the expected object has 15
                // members, with 15 as the value in the eighth place.
                const std::size_t k = last && repeat >= 0 ? static_cast<std::size_t>(repeat) : i;
                text += (i ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(i);
                if (last && repeat >= 0) continue;
                const std::size_t value = repeat >= 0 && i == static_cast<std::size_t>(repeat) ? members - 1 : i;
                expected += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(value);
            }
            text += "}";
            expected += "}";
            EXPECT_EQ(json::to_text(*json::parse(text)), expected) << members << " members, repeat " << repeat;
        }
}

TEST(JsonWrite, CompactFormRoundTrips) {
    // The text must already be in the form the writer chooses for the comparison to hold: no
    // spaces, shortest numbers, control characters escaped and other UTF-8 left as it is.
    const std::string text =
        R"({"type":"x","n":-12,"u":18446744073709551615,"f":0.1,"w":2,"t":true,"z":null,"a":[[],{},[1,{"k":"v"}]],"s":"q\"\\\n\u0001é"})";
    const Value v = *json::parse(text);
    EXPECT_EQ(json::to_text(v), text);
}

TEST(JsonWrite, NumbersAndStrings) {
    // JSON has no NaN or infinity, so they are written as null. Large and small numbers are
    // spelled out without an exponent. A float gets the shortest digits for its own precision, 0.1
    // and not 0.10000000149; 16777217 is 2^24 + 1, which a float cannot hold, so it is already
    // 16777216 here. The invalid byte ff becomes the replacement character.
    json::Array a{Value(std::nan("")), Value(INFINITY), Value(-INFINITY), Value(1e21), Value(1e-7), Value(-0.0),
                  Value(0.1f), Value(16777217.0f), Value(std::numeric_limits<float>::infinity()),
                  Value(std::uint64_t{5}), Value(std::string("\xff\tx\x7f"))};
    EXPECT_EQ(json::to_text(Value(std::move(a))),
              "[null,null,null,1000000000000000000000,0.0000001,-0,0.1,16777216,null,5,\"\xEF\xBF\xBD\\tx\x7f\"]");
    // A float written as float reads back to the same float.
    const float f = 3.14159274f;
    std::string out;
    json::write_number(out, f);
    EXPECT_EQ(out, "3.1415927");
    EXPECT_EQ(static_cast<float>(*json::parse(out)->number()), f);
}

TEST(JsonWrite, PrettyForm) {
    // Two spaces are added per level, empty arrays and objects stay on one line, and no newline
    // follows the last brace.
    json::Object o;
    o.push_back("tavrinel", "0.5.2");
    o.push_back("threads", 8);
    o.push_back("list", json::Array{Value(1), Value(json::Object())});
    o.push_back("empty", json::Array{});
    EXPECT_EQ(json::to_pretty_text(Value(std::move(o))),
              "{\n  \"tavrinel\": \"0.5.2\",\n  \"threads\": 8,\n  \"list\": [\n    1,\n    {}\n  ],\n"
              "  \"empty\": []\n}");
}

TEST(JsonValue, ObjectSetReplacesInPlace) {
    json::Object o;
    o.set("a", 1);
    o.set("b", 2);
    // Setting an existing key changes its value but not its place, so "a" stays ahead of "b".
    o.set("a", 3);
    EXPECT_EQ(json::to_text(Value(o)), R"({"a":3,"b":2})");
    EXPECT_EQ(*o.find("a"), Value(3));
    EXPECT_EQ(o.find("c"), nullptr);
    // An unsigned number that fits the signed kind is stored as signed, so where a number came
    // from does not affect equality; integer 1 and float 1.0 still differ.
    EXPECT_EQ(Value(1u).kind(), Value::Kind::Int);
    EXPECT_NE(Value(1), Value(1.0));
}

}  // namespace
