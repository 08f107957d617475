// src/run/record.cpp — value readers and messages of the record decoder.
#include "run/record.hpp"

#include <algorithm>
#include <cmath>

#include "json/read.hpp"
#include "text/text.hpp"

namespace run::record {

// Reads single json::Value items into plain C++ values and words the failures. The readers build
// on each other: pair, triple and numbers go through number, and pairs goes through pair. A reader
// leaves the failure's key path empty; the record decoder puts each key in front as the failure
// travels outwards, and the text here joins them, so the path "grid", "size" ends the message with
// "in `grid.size`". The functions share no state, and only the two readers of open-ended lists
// count work on a meter.
std::string Failure::text() const {
    std::string out = message;
    if (!path.empty()) {
        out += "\nin `";
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0) out += '.';
            out += path[i];
        }
        out += '`';
    }
    return out;
}

// A date-time may be held as an object, so it is looked for first; otherwise the message would
// describe its container and not its text.
std::string describe(const json::Value& v) {
    if (auto t = datetime_text(v)) return "string " + text::quoted(*t);
    return json::Reader::describe(v);
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
    return text::fmt("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t found, std::string_view expected) {
    return text::fmt("invalid length {}, expected {}", found, expected);
}

Plain<std::string> text(const json::Value& v) {
    if (const std::string* s = v.if_string()) return *s;
    if (auto t = datetime_text(v)) return std::string(*t);
    return std::unexpected(Failure{invalid_type(v, "a string"), {}});
}

// Integers are taken too, so 5 and 5.0 read alike. Beyond 2^53 not every integer has an exact
// double.
Plain<double> number(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Int:
        case json::Value::Kind::UInt:
        case json::Value::Kind::Float:
        case json::Value::Kind::Single: return *v.number();
        default: return std::unexpected(Failure{invalid_type(v, number_name), {}});
    }
}

// Tells a wrong value from a wrong type: -3 is an integer out of range and gives "invalid value",
// while 2.0 gives "invalid type" although it is whole.
Plain<std::uint64_t> count(const json::Value& v) {
    if (const std::int64_t* i = v.if_int()) {
        if (*i < 0) return std::unexpected(Failure{text::fmt("invalid value: {}, expected {}", describe(v), count_name), {}});
        return static_cast<std::uint64_t>(*i);
    }
    if (const std::uint64_t* u = v.if_uint()) return *u;
    return std::unexpected(Failure{invalid_type(v, count_name), {}});
}

Plain<std::array<double, 2>> pair(const json::Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(Failure{invalid_type(v, "an array of length 2"), {}});
    std::array<double, 2> out{};
    // Elements are read before the length is judged, and never past the two slots of out. So [1,
    // "x", 3] fails on the string, while [1, 2, 3] fails on its length.
    const std::size_t n = std::min<std::size_t>(a->size(), 2);
    for (std::size_t i = 0; i < n; ++i) {
        TAV_TRY(x, number((*a)[i]));
        out[i] = *x;
    }
    if (a->size() < 2) return std::unexpected(Failure{invalid_length(a->size(), "an array of length 2"), {}});
    if (a->size() > 2) return std::unexpected(Failure{invalid_length(a->size(), "fewer elements in array"), {}});
    return out;
}

Plain<std::uint8_t> byte(const json::Value& v) {
    if (const std::int64_t* i = v.if_int()) {
        // The range must be tested before the cast, which would turn 256 into 0.
        if (*i < 0 || *i > 255)
            return std::unexpected(Failure{text::fmt("invalid value: {}, expected {}", describe(v), byte_name), {}});
        return static_cast<std::uint8_t>(*i);
    }
    if (v.if_uint()) return std::unexpected(Failure{text::fmt("invalid value: {}, expected {}", describe(v), byte_name), {}});
    return std::unexpected(Failure{invalid_type(v, byte_name), {}});
}

Plain<std::array<double, 3>> triple(const json::Value& v) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(Failure{invalid_type(v, "an array of length 3"), {}});
    std::array<double, 3> out{};
    const std::size_t n = std::min<std::size_t>(a->size(), 3);
    // As in pair, a bad element among the first three is reported ahead of a wrong length.
    for (std::size_t i = 0; i < n; ++i) {
        TAV_TRY(x, number((*a)[i]));
        out[i] = *x;
    }
    if (a->size() < 3) return std::unexpected(Failure{invalid_length(a->size(), "an array of length 3"), {}});
    if (a->size() > 3) return std::unexpected(Failure{invalid_length(a->size(), "fewer elements in array"), {}});
    return out;
}

Decoded<std::vector<double>> numbers(const json::Value& v, halt::Meter* meter) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(Failure{invalid_type(v, "a sequence"), {}});
    std::vector<double> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
        // Counted before the element is read, so a stop leaves out holding only finished elements.
        // Without a meter the loop runs to the end.
        if (meter && meter->add(1)) return made_before_stop(out);
        TAV_TRY(x, number(e));
        out.push_back(*x);
    }
    return out;
}

Decoded<std::vector<std::array<double, 2>>> pairs(const json::Value& v, halt::Meter* meter) {
    const json::Array* a = v.if_array();
    if (!a) return std::unexpected(Failure{invalid_type(v, "a sequence"), {}});
    std::vector<std::array<double, 2>> out;
    out.reserve(a->size());
    for (const json::Value& e : *a) {
        // A pair counts as one unit, not two. A bad pair ends the read, and its failure does not
        // say which index it had.
        if (meter && meter->add(1)) return made_before_stop(out);
        TAV_TRY(x, pair(e));
        out.push_back(*x);
    }
    return out;
}

std::string unknown_field(std::span<const std::string_view> keys, std::string_view key) {
    std::string out = text::fmt("unknown field `{}`, expected ", key);
    const std::size_t n = keys.size();
    // One or two keys read as a plain phrase; three or more take the "one of" list below.
    if (n == 1) return out + text::fmt("`{}`", keys[0]);
    if (n == 2) return out + text::fmt("`{}` or `{}`", keys[0], keys[1]);
    out += "one of ";
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ", ";
        out += text::fmt("`{}`", keys[i]);
    }
    return out;
}

// Differs from unknown_field in that keys stand without backticks and "one of" is used even for a
// single key.
std::string unknown_field_plain(std::span<const std::string_view> keys, std::string_view key) {
    std::string out = text::fmt("unknown field `{}`, expected one of ", key);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ", ";
        out += keys[i];
    }
    return out;
}

std::string missing_field(std::string_view key) { return text::fmt("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return text::fmt("duplicate field `{}`", key); }

std::string struct_name(std::string_view name) { return text::fmt("struct {}", name); }

std::string size_text(std::string_view name, std::size_t n) {
    return text::fmt("struct {} with {} elements", name, n);
}

// The pointers refer into o, which must outlive the result and stay unchanged. Because the record
// decoder walks this order, the failure it reports first does not depend on how distinct keys were
// ordered in the table.
std::vector<const json::Member*> sorted(const json::Object& o) {
    std::vector<const json::Member*> out;
    out.reserve(o.size());
    for (const json::Member& m : o) out.push_back(&m);
    // Byte order puts "B" before "a". The stable sort keeps members with equal keys in their
    // original order.
    std::stable_sort(out.begin(), out.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    return out;
}

}  // namespace run::record
