// src/facade/circuit_read.cpp — the circuit description's JSON reader.
//
// The document is read by the reader's cursor, so that a value of the wrong
// kind is refused where it stands, with the reader's positions and the job
// decoders' messages; instances and ports keep document order and repeats.
#include "facade/circuit.hpp"

#include "error/try.hpp"
#include "json/read.hpp"
#include "run/record.hpp"
#include "text/text.hpp"

namespace facade::circuit {

namespace {

using json::Reader;
using run::record::fail;
template <class T>
using R = json::ReadResult<T>;

// Bounds of a description, like those of job documents: the text, and the
// number of instances, connections and external ports it may hold.
constexpr std::size_t max_text_bytes = 16u << 20;
constexpr std::size_t max_entries = 100000;

constexpr std::string_view fields[] = {"instances", "connections", "ports"};

// The refusal of a member's value of the wrong kind, naming the member:
// "invalid type: map, expected a sequence in `connections`", since the
// position alone does not say which member a reader meant.
json::ReadError wrong_member(Reader& r, std::string_view expected, std::string_view member) {
    return r.invalid_type(text::fmt("{} in `{}`", expected, member));
}

R<void> count_check(Reader& r, std::size_t count, std::string_view what) {
    if (count > max_entries) return fail(r.error(text::fmt("more than {} {}", max_entries, what)));
    return {};
}

// An object read as its members in document order, repeats kept; each value
// read by `value`.
template <class T, class F>
R<std::vector<std::pair<std::string, T>>> ordered(Reader& r, std::string_view what, F&& value) {
    if (r.peek() != '{') return fail(wrong_member(r, "an object", what));
    TAV_TRY_VOID(r.enter());
    std::vector<std::pair<std::string, T>> out;
    bool first = true;
    while (true) {
        std::string key;
        TAV_TRY(more, r.next_member(first, key));
        if (!*more) break;
        TAV_TRY(v, value(r));
        out.emplace_back(std::move(key), std::move(*v));
        TAV_TRY_VOID(count_check(r, out.size(), what));
    }
    TAV_TRY_VOID(r.end_object());
    r.leave();
    return out;
}

R<json::Value> settings_value(Reader& r) {
    if (r.peek() != '{') return fail(r.invalid_type("an object"));
    return r.parse_value();
}

R<std::string> string_value(Reader& r) {
    if (r.peek() != '"') return fail(r.invalid_type("a string"));
    std::string s;
    TAV_TRY_VOID(r.parse_string(s));
    return s;
}

// One connection: an array of exactly two port references.
R<std::pair<std::string, std::string>> connection(Reader& r) {
    if (r.peek() != '[') return fail(r.invalid_type("a pair of port references"));
    TAV_TRY_VOID(r.enter());
    std::string ends[2];
    bool first = true;
    for (std::size_t i = 0; i < 3; ++i) {
        TAV_TRY(more, r.next_element(first));
        if (!*more) {
            if (i == 2) break;
            return fail(r.error(text::fmt("invalid length {}, expected a pair of port references", i)));
        }
        if (i == 2) return fail(r.error("invalid length 3, expected a pair of port references"));
        TAV_TRY(s, string_value(r));
        ends[i] = std::move(*s);
    }
    TAV_TRY_VOID(r.end_array());
    r.leave();
    return std::pair(std::move(ends[0]), std::move(ends[1]));
}

R<std::vector<std::pair<std::string, std::string>>> connection_list(Reader& r) {
    if (r.peek() != '[') return fail(wrong_member(r, "a sequence", "connections"));
    TAV_TRY_VOID(r.enter());
    std::vector<std::pair<std::string, std::string>> out;
    bool first = true;
    while (true) {
        TAV_TRY(more, r.next_element(first));
        if (!*more) break;
        TAV_TRY(ends, connection(r));
        out.push_back(std::move(*ends));
        TAV_TRY_VOID(count_check(r, out.size(), "connections"));
    }
    TAV_TRY_VOID(r.end_array());
    r.leave();
    return out;
}

R<void> field(Reader& r, std::size_t index, Data& out) {
    switch (index) {
        case 0: {
            TAV_TRY(v, ordered<json::Value>(r, "instances", settings_value));
            out.instances = std::move(*v);
            return {};
        }
        case 1: {
            TAV_TRY(v, connection_list(r));
            out.connections = std::move(*v);
            return {};
        }
        default: {
            TAV_TRY(v, ordered<std::string>(r, "ports", string_value));
            out.ports = std::move(*v);
            return {};
        }
    }
}

R<Data> by_keys(Reader& r) {
    Data out;
    TAV_TRY_VOID(run::record::read_by_keys(
        r, fields, [](std::size_t i) { return i != 1; }, [&](std::size_t i) { return field(r, i, out); }));
    return out;
}

R<Data> by_position(Reader& r) {
    Data out;
    TAV_TRY_VOID(run::record::read_by_position(r, "Data", std::size(fields), std::size(fields),
                                               [&](std::size_t i) { return field(r, i, out); }));
    return out;
}

}  // namespace

std::expected<Data, std::string> Data::read(std::string_view text) {
    if (text.size() > max_text_bytes)
        return std::unexpected(text::fmt("the description is longer than {} bytes", max_text_bytes));
    Reader r(text);
    const int c = r.peek();
    R<Data> out = c == '{' ? by_keys(r) : c == '[' ? by_position(r) : R<Data>(fail(r.invalid_type("struct Data")));
    if (!out) return std::unexpected(out.error().to_text());
    if (auto e = r.end(); !e) return std::unexpected(e.error().to_text());
    return std::move(*out);
}

}  // namespace facade::circuit
