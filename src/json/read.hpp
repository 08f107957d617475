// src/json/read.hpp — the JSON reader.
//
// `json::parse` reads one JSON text (RFC 8259) into a `Value`:
//   * white space (blank, tab, line feed, carriage return) may surround the
//     value; anything else after it is refused ("trailing characters");
//   * at most `max_depth` (127) arrays and objects may be open at once, the
//     top level counted; opening one more is refused ("recursion limit
//     exceeded"), so no document can exhaust the stack;
//   * numbers: an integer that fits a signed 64-bit value is Int, a larger
//     non-negative one up to 2^64 − 1 UInt, anything else (a fraction, an
//     exponent, a longer integer, "-0") a Float, correctly rounded; a number
//     beyond the double range is refused ("number out of range");
//   * strings: escapes decoded (surrogate pairs joined), raw control
//     characters and bytes that are not UTF-8 refused;
//   * a key repeated in one object keeps its first place and its last value;
//     members stay in document order (call `Value::sort_keys` for key order).
//
// Every refusal is a `ReadError`: the reader's message and the place where it
// stopped, shown as "{message} at line {line} column {column}". Lines count
// from 1; the column is the number of bytes of that line up to and including
// the byte at which the reader stopped (0 at the start of a line, so an empty
// text reports line 1 column 0). The messages:
//   "EOF while parsing a list", "EOF while parsing an object",
//   "EOF while parsing a string", "EOF while parsing a value",
//   "expected `:`", "expected `,` or `]`", "expected `,` or `}`",
//   "expected ident", "expected value", "invalid escape", "invalid number",
//   "number out of range", "invalid unicode code point",
//   "control character (\u0000-\u001F) found while parsing a string",
//   "key must be a string", "lone leading surrogate in hex escape",
//   "trailing comma", "trailing characters", "unexpected end of hex escape",
//   "recursion limit exceeded".
//
// `Reader` is the cursor underneath, public so that decoders of fixed records
// (the job file, a circuit description) can walk a document themselves and
// refuse a value of the wrong kind at the place where it stands, with the
// same positions and messages. A record decoder typically does:
//     json::Reader r(text);
//     int c = r.peek();                      // skips white space
//     if (c != '{') return fail(r.describe_invalid("struct Thing"));
//     if (auto e = r.enter(); !e) ...;        // depth check, eats '{'
//     bool first = true;
//     while (true) {
//         auto more = r.next_key(first);      // "," handling, errors
//         if (!more) ...; if (!*more) break;
//         std::string key; r.parse_string(key); r.expect_colon();
//         ... read the value with parse_value() or the scalar helpers ...
//     }
//     r.end_object(); r.leave(); r.end();
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "json/value.hpp"

namespace json {

// Arrays and objects open at once, the top level counted.
inline constexpr std::size_t max_depth = 127;

struct ReadError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    // "{message} at line {line} column {column}"
    std::string to_text() const;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;
// What reading that can be stopped answers: the value, the reader's error,
// or stopped.
template <class T>
using ReadOutcome = halt::Outcome<T, ReadError>;

// Reads a whole JSON text into a value.
ReadResult<Value> parse(std::string_view text);

// A long text is read asking a stop once every `text_step` bytes of text, a
// count fixed by the text and never by the clock, so that a large document
// answers a stop within one step of reading; a text shorter than
// one step never asks. The reader's meter (`text_meter`) counts the bytes
// read so far; once it has stopped, the reader's outcome, whatever it is,
// is dropped by its caller.
inline constexpr std::size_t text_step = std::size_t{1} << 16;

// A meter asking `until` once per `text_step` bytes (an empty ask never
// stops).
inline halt::LocalMeter text_meter(const halt::Ask& until) {
    return halt::LocalMeter(until, static_cast<double>(text_step));
}

// Counts a text meter on to `offset` bytes read (an offset not past its
// count adds nothing) and asks its stop when that passes another step; true
// once stopped. Within one step nothing is counted yet: the next offset
// counts it, as the meter's questions depend only on where the count passes
// a step.
inline bool read_to(halt::LocalMeter& meter, std::size_t offset) {
    const auto counted = static_cast<std::size_t>(meter.total());
    if (offset <= counted || offset / text_step == counted / text_step) return meter.stopped();
    return meter.add(offset - counted);
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // Skips white space and returns the next byte (0–255) without consuming
    // it, or -1 at the end of the text.
    int peek();
    // Consumes one byte (the one `peek` returned).
    void eat() { ++i_; }
    // The offset of the next byte.
    std::size_t offset() const { return i_; }

    // An error at the place where the reader stopped: after the last byte
    // consumed.
    ReadError error(std::string message) const;
    // An error at the byte just peeked (counting it as read).
    ReadError peek_error(std::string message) const;

    // The next value, whatever it is, under the depth limit.
    ReadResult<Value> parse_value();
    // A string at the next byte (which must be '"'), escapes decoded,
    // replacing `out`.
    ReadResult<void> parse_string(std::string& out);
    // Expects ':' after a key (white space allowed before it).
    ReadResult<void> expect_colon();

    // Inside an object: skips white space and a comma between members and
    // tells whether a key follows (true, the '"' not consumed) or the object
    // ends (false, the '}' not consumed). `first` is true before the first
    // member and cleared by the call.
    ReadResult<bool> next_key(bool& first);
    // The same, then a key that follows read into `key` with its ':' eaten
    // (the value's first byte next), for objects read whatever their keys.
    ReadResult<bool> next_member(bool& first, std::string& key);
    // Inside an array: the same for elements (false at ']', not consumed).
    ReadResult<bool> next_element(bool& first);
    // After the members a decoder wanted: consumes the closing '}' or refuses
    // what stands there ("trailing comma", "trailing characters", EOF).
    ReadResult<void> end_object();
    // The same for ']'.
    ReadResult<void> end_array();

    // Opens the array or object at the next byte ('[' or '{'): checks the
    // depth limit at that byte and consumes it. `leave` closes it again.
    ReadResult<void> enter();
    void leave() { --depth_; }

    // After the top-level value: only white space may follow.
    ReadResult<void> end();

    // For a value of the wrong kind: reads the next scalar value (a
    // container only peeked) and returns the error
    // "invalid type: {found}, expected {expected}" placed after it, where
    // found is "null", "boolean `true`", "integer `5`", "floating point `1.5`",
    // "string \"x\"", "sequence" or "map". A syntax error met on the way is
    // returned instead.
    ReadError invalid_type(std::string_view expected);

    // A number at the next byte, as `parse` would store it.
    ReadResult<Value> parse_number();

    // Reads the identifier `word` (after its first byte was consumed).
    ReadResult<void> parse_ident(std::string_view rest);

    // The description of a found value, as in `invalid_type`.
    static std::string describe(const Value& v);

private:
    ReadResult<Value> parse_value_at(int c);

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t depth_ = 0;
};

}  // namespace json
