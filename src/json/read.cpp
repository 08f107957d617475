// src/json/read.cpp — the JSON reader: one pass over the bytes, depth-bounded.
#include "json/read.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error/try.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace json {
namespace {

// Recursive-descent parsing over one string view with a single index that only moves forward. Each
// routine peeks at the next byte past white space, chooses by it, then consumes what it accepts.
// Containers recurse through `parse_value`, with `enter` and `leave` keeping the count that bounds
// the recursion. The first refusal is handed up unchanged, and its position comes from where the
// index stood, so the order of consuming a byte and building an error decides the column reported.
bool is_ws(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit; `hex4` relies on the negative value to
// refuse it.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using text::append_utf8;
using text::utf8_length;

ReadError at_index(std::string_view s, std::size_t i, std::string message) {
    // `peek_error` passes one past the current byte, which at the end of the text would point
    // beyond it; clamping makes an EOF report the last column.
    if (i > s.size()) i = s.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < i; ++k) {
        if (s[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return ReadError{std::move(message), line, i - line_start};
}

}  // namespace

std::string ReadError::to_text() const { return text::fmt("{} at line {} column {}", message, line, column); }

// The byte goes through unsigned char so that 0x80 and above stay positive and can't be confused
// with the -1 that marks the end. White space is consumed for good, which moves the place a later
// `error` reports.
int Reader::peek() {
    while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
}

ReadError Reader::error(std::string message) const { return at_index(s_, i_, std::move(message)); }

ReadError Reader::peek_error(std::string message) const { return at_index(s_, i_ + 1, std::move(message)); }

ReadResult<void> Reader::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        // Consumed before it is compared, so a mismatch is reported at the wrong byte itself:
        // "nul!" fails at column 4.
        const char got = s_[i_++];
        if (got != want) return std::unexpected(error("expected ident"));
    }
    return {};
}

// The caller must have the index on the opening quote, as it is skipped unchecked. On failure
// `out` holds whatever was decoded before the refusal.
ReadResult<void> Reader::parse_string(std::string& out) {
    out.clear();
    ++i_;  // the opening quote
    while (true) {
        // Plain ASCII is gathered as a run and appended in one go; the scan halts at a quote, a
        // backslash, a control character or a non-ASCII byte, which are then handled singly.
        std::size_t j = i_;
        while (j < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[j]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++j;
        }
        out.append(s_.data() + i_, j - i_);
        i_ = j;
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"') {
            ++i_;
            return {};
        }
        if (c < 0x20) {
            // Stepping over the bad byte first makes the error's column include it.
            ++i_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c >= 0x80) {
            // A length of 0 means no valid sequence starts here; otherwise the n bytes are copied
            // through unchanged.
            const std::size_t n = utf8_length(s_, i_);
            if (n == 0) {
                ++i_;
                return std::unexpected(error("invalid unicode code point"));
            }
            out.append(s_.data() + i_, n);
            i_ += n;
            continue;
        }
        // An escape.
        ++i_;
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
        const char e = s_[i_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const auto hex4 = [&]() -> ReadResult<std::uint32_t> {
                    // The index never exceeds the size here, so the unsigned subtraction can't
                    // wrap. A short escape moves the index to the end, placing the error there.
                    if (s_.size() - i_ < 4) {
                        i_ = s_.size();
                        return std::unexpected(error("EOF while parsing a string"));
                    }
                    std::uint32_t n = 0;
                    for (int k = 0; k < 4; ++k) {
                        const int h = hex_value(static_cast<unsigned char>(s_[i_++]));
                        if (h < 0) return std::unexpected(error("invalid escape"));
                        // The first digit ends up highest: 00e9 becomes 0xE9.
                        n = (n << 4) | static_cast<std::uint32_t>(h);
                    }
                    return n;
                };
                TAV_TRY(n1, hex4());
                std::uint32_t cp = *n1;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
                    if (s_[i_] != '\\') return std::unexpected(error("unexpected end of hex escape"));
                    ++i_;
                    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
                    if (s_[i_] != 'u') return std::unexpected(error("unexpected end of hex escape"));
                    ++i_;
                    TAV_TRY(n2, hex4());
                    if (*n2 < 0xDC00 || *n2 > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    // Each half carries ten bits above the 0x10000 base: D83D and DE00 give
                    // 0x10000 + 0xF400 + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

// Requires a byte at the index, since the first read has no bounds check; `parse_value_at` calls
// it only after seeing '-' or a digit. The grammar is checked by hand first, and only then is the
// token converted.
ReadResult<Value> Reader::parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
        negative = true;
        ++i_;
    }
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    const char first = s_[i_++];
    // A leading zero must stand alone in the integer part: "0" and "0.5" pass, while "01" is
    // refused at the 1.
    if (first == '0') {
        if (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_])))
            return std::unexpected(peek_error("invalid number"));
    } else if (first >= '1' && first <= '9') {
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
    } else {
        return std::unexpected(error("invalid number"));
    }
    const std::size_t int_end = i_;
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
        is_float = true;
        ++i_;
        const std::size_t d = i_;
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
        // At least one digit must follow the point: "1." at the end of the text is an EOF, "1.x"
        // an invalid number at the x.
        if (i_ == d) {
            if (i_ < s_.size()) return std::unexpected(peek_error("invalid number"));
            return std::unexpected(peek_error("EOF while parsing a value"));
        }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        is_float = true;
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
        if (!is_digit(static_cast<unsigned char>(s_[i_]))) {
            // Consumed so that `error` points at the offending byte.
            ++i_;
            return std::unexpected(error("invalid number"));
        }
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    const std::string_view tok = s_.substr(start, i_ - start);
    if (!is_float) {
        // Integer digits without the sign.
        const std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
        std::uint64_t u = 0;
        // The digits are read unsigned and without their sign, so one conversion covers both
        // signed and unsigned ranges; overflow falls through to the double below.
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), u);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
            if (!negative) return Value(u);
            // An integer zero has no sign, so "-0" is kept as a double to preserve it.
            if (u == 0) return Value(-0.0);
            // The bound is 2^63, the magnitude of the smallest signed 64-bit value. For u = 5, 0 -
            // u wraps to 2^64 - 5, which casts to -5; a larger magnitude goes on to the double.
            if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1)
                return Value(static_cast<std::int64_t>(0 - u));  // two's complement of u
        }
        // Too long for 64 bits: a double.
    }
    double x = 0;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), x);
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow or underflow: strtod tells which (underflow gives 0 or a
        // subnormal, which JSON accepts).
        const std::string copy(tok);
        // strtod needs a terminated string, which the view doesn't guarantee, hence the copy.
        // "1e400" gives infinity and is refused, while "1e-400" gives 0 and is kept.
        x = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(x)) return std::unexpected(error("number out of range"));
    } else if (r.ec != std::errc()) {
        return std::unexpected(error("invalid number"));
    }
    return Value(x);
}

ReadResult<void> Reader::expect_colon() {
    const int c = peek();
    if (c == ':') {
        eat();
        return {};
    }
    if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
    return std::unexpected(peek_error("expected `:`"));
}

// After a member a comma is required; before the first one a comma isn't eaten, so "{,": falls
// through to "key must be a string".
ReadResult<bool> Reader::next_key(bool& first) {
    int c = peek();
    if (c == '}') return false;
    if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
    if (c == ',' && !first) {
        eat();
        c = peek();
    } else if (!first) {
        return std::unexpected(peek_error("expected `,` or `}`"));
    }
    first = false;
    if (c == '"') return true;
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    return std::unexpected(peek_error("key must be a string"));
}

ReadResult<bool> Reader::next_member(bool& first, std::string& key) {
    TAV_TRY(more, next_key(first));
    if (!*more) return false;
    TAV_TRY_VOID(parse_string(key));
    TAV_TRY_VOID(expect_colon());
    return true;
}

// Doesn't check that a value really follows: "[," and "[1," at the end of the text both return
// true, and the following `parse_value` makes the refusal.
ReadResult<bool> Reader::next_element(bool& first) {
    int c = peek();
    if (c == ']') return false;
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
    if (c == ',' && !first) {
        eat();
        c = peek();
        if (c == ']') return std::unexpected(peek_error("trailing comma"));
    } else if (!first) {
        return std::unexpected(peek_error("expected `,` or `]`"));
    }
    first = false;
    return true;
}

// After `next_key` returned false the '}' is certain; the other branches serve a decoder that
// stops before the members run out.
ReadResult<void> Reader::end_object() {
    const int c = peek();
    if (c == '}') {
        eat();
        return {};
    }
    if (c == ',') return std::unexpected(peek_error("trailing comma"));
    if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
    return std::unexpected(peek_error("trailing characters"));
}

ReadResult<void> Reader::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return {};
    }
    if (c == ',') {
        // The comma is eaten to see what follows it, which separates a trailing comma from further
        // elements left unread.
        eat();
        c = peek();
        if (c == ']') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
    return std::unexpected(peek_error("trailing characters"));
}

ReadResult<void> Reader::enter() {
    // Tested before the bracket is consumed, so the error lands on the bracket that goes too deep:
    // with 127 open, the 128th is refused.
    if (depth_ + 1 > max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
    ++depth_;
    eat();
    return {};
}

ReadResult<void> Reader::end() {
    if (peek() >= 0) return std::unexpected(peek_error("trailing characters"));
    return {};
}

ReadResult<Value> Reader::parse_value() { return parse_value_at(peek()); }

// `c` must be the byte `peek` just returned, with the index still on it.
ReadResult<Value> Reader::parse_value_at(int c) {
    switch (c) {
        case -1: return std::unexpected(peek_error("EOF while parsing a value"));
        case 'n':
            eat();
            TAV_TRY_VOID(parse_ident("ull"));
            return Value();
        case 't':
            eat();
            TAV_TRY_VOID(parse_ident("rue"));
            return Value(true);
        case 'f':
            eat();
            TAV_TRY_VOID(parse_ident("alse"));
            return Value(false);
        case '"': {
            std::string s;
            TAV_TRY_VOID(parse_string(s));
            return Value(std::move(s));
        }
        case '[': {
            TAV_TRY_VOID(enter());
            Array a;
            bool first = true;
            while (true) {
                TAV_TRY(more, next_element(first));
                if (!*more) break;
                TAV_TRY(v, parse_value());
                a.push_back(std::move(*v));
            }
            TAV_TRY_VOID(end_array());
            // Reached only on success; an error returns earlier with the depth still raised, so a
            // reader that failed shouldn't be used to continue.
            leave();
            return Value(std::move(a));
        }
        case '{': {
            TAV_TRY_VOID(enter());
            Object o;
            bool first = true;
            std::string key;
            while (true) {
                TAV_TRY(more, next_key(first));
                if (!*more) break;
                TAV_TRY_VOID(parse_string(key));
                TAV_TRY_VOID(expect_colon());
                TAV_TRY(v, parse_value());
                o.push_back(std::move(key), std::move(*v));
                key = std::string();
            }
            TAV_TRY_VOID(end_object());
            leave();
            // Repeated keys are settled once, after the last member. Callers walking with
            // `next_key` or `next_member` see each repetition and must settle it themselves.
            o.dedupe_last_wins();
            return Value(std::move(o));
        }
        default:
            if (c == '-' || is_digit(c)) return parse_number();
            return std::unexpected(peek_error("expected value"));
    }
}

std::string Reader::describe(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return text::fmt("boolean `{}`", *v.if_bool() ? "true" : "false");
        case Value::Kind::Int: return text::fmt("integer `{}`", *v.if_int());
        case Value::Kind::UInt: return text::fmt("integer `{}`", *v.if_uint());
        case Value::Kind::Float:
        case Value::Kind::Single: {
            const double x = *v.number();
            std::string n = text::num(x);
            // A finite value printed without a point gains ".0", so the message distinguishes it
            // from an integer.
            if (std::isfinite(x) && n.find('.') == std::string::npos) n += ".0";
            return text::fmt("floating point `{}`", n);
        }
        case Value::Kind::String: return "string " + text::quoted(*v.if_string());
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

// Moves the reader: a scalar is consumed so the error falls after it, whereas a container is left
// at its bracket, sparing a read of its whole contents.
ReadError Reader::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        auto v = parse_value_at(c);
        if (!v) return std::move(v.error());
        found = describe(*v);
    }
    return error(text::fmt("invalid type: {}, expected {}", found, expected));
}

// The closing `end` call is what refuses a second value, as in "1 2"; `parse_value` alone would
// stop after the first.
ReadResult<Value> parse(std::string_view text) {
    Reader r(text);
    TAV_TRY(v, r.parse_value());
    TAV_TRY_VOID(r.end());
    return v;
}

}  // namespace json
