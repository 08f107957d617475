// src/json/write.hpp — the JSON writer: compact and pretty text.
//
// Numbers: integers in plain decimal; a double in the shortest decimal form
// that reads back to the same double, never with an exponent (text::num:
// 2.0 → 2, 1e-7 → 0.0000001); a `Single` in the shortest form that reads
// back to the same float; a number that is not finite (±inf, NaN) as null,
// so the text always stays valid JSON.
// Strings: '"' and '\' escaped with a backslash, the control characters
// U+0000–U+001F as \b \f \n \r \t or \u00XX; everything else as is (UTF-8).
// A byte sequence that is not valid UTF-8 is written as U+FFFD, so the
// output is always valid UTF-8 and never holds a raw line feed: a compact
// text is always exactly one line.
//
// Writing never fails. The compact form has no blank or line break between
// tokens. The pretty form puts every member and element on its own line,
// indented by two spaces per level, "key": value with one blank after the
// colon; empty arrays and objects are written "[]" and "{}"; no line break
// follows the last closing bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

// What a writer may choose beyond the value itself. The default style keeps
// the members in their stored order and writes a whole double without a
// fraction (2).
struct Style {
    // The members of every object in ascending byte order of their names
    // (stable: members of one name keep their stored order), whatever order
    // the object holds them in.
    bool sorted_members = false;
    // A whole double (and a whole single) keeps a fraction: 2.0, -0.0,
    // 100000000000000000000.0. Integers never get one.
    bool point_on_whole = false;
};

// Appends the compact form of `v` to `out`.
void write(std::string& out, const Value& v);
void write(std::string& out, const Value& v, Style style);
// The compact form of `v`.
std::string to_text(const Value& v);
std::string to_text(const Value& v, Style style);
// The pretty form of `v` (two-space indent).
std::string to_pretty_text(const Value& v);

// Building blocks for writers that render their own records without
// building a `Value` first (they follow the same rules as `write`).
void write_string(std::string& out, std::string_view s);
void write_number(std::string& out, double x);
void write_number(std::string& out, float x);
// The same, with ".0" after a whole value when `point_on_whole`.
void write_number(std::string& out, double x, bool point_on_whole);
void write_number(std::string& out, float x, bool point_on_whole);
void write_integer(std::string& out, std::int64_t x);
void write_integer(std::string& out, std::uint64_t x);

}  // namespace json
