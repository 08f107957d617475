// src/run/record.hpp — the one record decoder: the job file's top level and
// every task record are described and read through it.
//
// A record is described by a table of its keys: key name, whether it is
// required, and the member it fills (the member's type picks the kind of
// value accepted). The job file's decoders (TOML, JSON, YAML) walk their own
// documents by the same description (key order, required keys, kinds) and
// word their failures with the same messages; records inside the task table
// are read from its `json::Value` by `record<R>`. The rules, the same for
// every record:
//   * a table's keys are visited in ascending byte order; an unknown key
//     fails at once ("unknown field `k`, expected one of `a`, `b`, ...");
//     a known key's value is read by its kind, a failure ending the decode
//     with the key put in front of the failure's key path;
//   * then the required keys are checked in record order ("missing field
//     `k`"); absent optional keys stay absent, absent lists stay empty;
//   * an item or a nested record may be written as an array read by
//     position, every key's element present ("invalid length n, expected
//     struct RectSpec with 3 elements" / "... fewer elements in array").
// Kinds: text (a string, or a date-time as its text), number (integer or
// float, as a double), count (an integer of 0 or more), pair (an array of
// two numbers), list of records (an array), nested record, table (any
// `json::Value`, taken as it is).
//
// A failure's text is its message, then, when the key path is not empty, a
// line break and "in `a.b`".
//
// A record read with a work meter (`record<R>(v, &meter)`) counts one unit
// per element of a list and of a list of numbers, before the element, and
// ends as soon as the meter says to: stopped (`halt::stopped`, never a
// failure), whatever it has made by then released once the caller has its
// answer (see reclaim::release_later).
//
// Adding a record: give it a `static const run::record::Record<R>& record()`
// listing its fields with `run::record::field<&R::member>("key", required)`
// (`field<&R::member, R>` for a member of a base the record is built on).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "checked/memory.hpp"
#include "error/try.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"
#include "run/task.hpp"
#include "text/text.hpp"

namespace run::record {

// The kind names in the wrong-type and wrong-value messages.
inline constexpr std::string_view number_name = "f64";
inline constexpr std::string_view count_name = "usize";
inline constexpr std::string_view byte_name = "u8";

struct Failure {
    std::string message;
    std::vector<std::string> path;  // keys from the task table down, outermost first

    // The message, then a line break and "in `a.b`" when the path is not
    // empty; never a line break at the end, since the text ends the error's
    // reason.
    std::string text() const;
};

// What a reader of one plain value answers (it counts no work, so it never
// stops): the value or its failure.
template <class T>
using Plain = std::expected<T, Failure>;
// What the record decoder answers: the value, its failure, or stopped once
// the meter it counts has stopped (a read without a meter never stops).
template <class T>
using Decoded = halt::Outcome<T, Failure>;

// The description of a found value: "string \"x\"", "integer `5`",
// "floating point `2.0`", "boolean `true`", "sequence", "map"; a date-time
// as a string of its text.
std::string describe(const json::Value& v);

std::string invalid_type(const json::Value& found, std::string_view expected);
std::string invalid_length(std::size_t found, std::string_view expected);

// The kind of value a field takes (what the job file's decoders dispatch on).
enum class Kind {
    Text,    // std::string
    Number,  // double
    Count,   // std::uint64_t
    Pair,    // std::array<double, 2>
    Byte,    // std::uint8_t: an integer 0 … 255
    Triple,  // std::array<double, 3>
    Numbers, // std::vector<double>: an array of numbers of any length
    Pairs,   // std::vector<std::array<double, 2>>: an array of [x, y] of any length
    List,    // std::vector of records
    Record,  // a nested record
    Table,   // json::Value, taken as it is
};

template <class R>
struct Field {
    std::string_view key;
    bool required;
    Kind kind;
    Decoded<void> (*read)(const json::Value& value, R& into, halt::Meter* meter);
};

template <class R>
struct Record {
    std::string_view name;  // "StructureTask": the type's name in messages ("struct StructureTask")
    std::span<const Field<R>> fields;
    // Keys taken in another form before the record is read (a shape's
    // expression keys, a task's `parameters`, resolved into the fields
    // first): never read here, but listed after the fields in the
    // unknown-field message, since a user may misspell them too.
    std::span<const std::string_view> also{};
};

// The record type of a member pointer.
template <class M>
struct member_of;
template <class R, class T>
struct member_of<T R::*> {
    using record = R;
    using type = T;
};

template <class T>
concept HasRecord = requires { T::record(); };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Value readers by kind.
Plain<std::string> text(const json::Value& v);
Plain<double> number(const json::Value& v);
Plain<std::uint64_t> count(const json::Value& v);
Plain<std::array<double, 2>> pair(const json::Value& v);
Plain<std::uint8_t> byte(const json::Value& v);
Plain<std::array<double, 3>> triple(const json::Value& v);
Decoded<std::vector<double>> numbers(const json::Value& v, halt::Meter* meter = nullptr);
Decoded<std::vector<std::array<double, 2>>> pairs(const json::Value& v, halt::Meter* meter = nullptr);

// The generic record decoder (below), counting its work in `meter` when
// given.
template <class R>
Decoded<R> record(const json::Value& v, halt::Meter* meter = nullptr);

// A job's task read as the record R, counting its work in `meter`: the
// record; its failure (`Failure::text`) as a `Parse` error of "task"; or
// stopped once the meter says to stop, what it made then released once the
// caller has its answer.
template <class R>
halt::Outcome<R> task_record_until(const json::Value& v, halt::Meter& meter);

// Hands what a stopped read made to the caller's release, and answers
// stopped: `return made_before_stop(out);`.
template <class T>
halt::Stopped made_before_stop(T& made) {
    reclaim::release_later([&]() noexcept { return std::move(made); });
    return halt::stopped;
}

template <class T>
Decoded<T> value(const json::Value& v, halt::Meter* meter = nullptr) {
    if constexpr (is_optional<T>::value) {
        TAV_TRY(r, value<typename T::value_type>(v, meter));
        return T(std::move(*r));
    } else if constexpr (std::is_same_v<T, json::Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return number(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return count(v);
    } else if constexpr (std::is_same_v<T, std::array<double, 2>>) {
        return pair(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return byte(v);
    } else if constexpr (std::is_same_v<T, std::array<double, 3>>) {
        return triple(v);
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        return numbers(v, meter);
    } else if constexpr (std::is_same_v<T, std::vector<std::array<double, 2>>>) {
        return pairs(v, meter);
    } else if constexpr (is_vector<T>::value) {
        using E = typename T::value_type;
        static_assert(HasRecord<E>, "a list holds records");
        const json::Array* a = v.if_array();
        if (!a) return std::unexpected(Failure{invalid_type(v, "a sequence"), {}});
        T out;
        out.reserve(a->size());
        for (const json::Value& e : *a) {
            if (meter && meter->add(1)) return made_before_stop(out);
            auto r = record<E>(e, meter);
            if (r.stopped()) return made_before_stop(out);
            if (r.failed()) return halt::failure_of(std::move(r));
            out.push_back(std::move(*r));
        }
        return out;
    } else {
        static_assert(HasRecord<T>, "a nested value is a record");
        return record<T>(v, meter);
    }
}

// The kind of a member's type.
template <class T>
constexpr Kind kind_of() {
    if constexpr (is_optional<T>::value) return kind_of<typename T::value_type>();
    else if constexpr (std::is_same_v<T, json::Value>) return Kind::Table;
    else if constexpr (std::is_same_v<T, std::string>) return Kind::Text;
    else if constexpr (std::is_same_v<T, double>) return Kind::Number;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::Count;
    else if constexpr (std::is_same_v<T, std::array<double, 2>>) return Kind::Pair;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return Kind::Byte;
    else if constexpr (std::is_same_v<T, std::array<double, 3>>) return Kind::Triple;
    else if constexpr (std::is_same_v<T, std::vector<double>>) return Kind::Numbers;
    else if constexpr (std::is_same_v<T, std::vector<std::array<double, 2>>>) return Kind::Pairs;
    else if constexpr (is_vector<T>::value) return Kind::List;
    else return Kind::Record;
}

// The field of `key` filling the member `M` of the record `R`: the record
// that declares the member, or one built on it (a task record lists the keys
// of the shared part it is built on in its own table).
template <auto M, class R = typename member_of<decltype(M)>::record>
    requires std::is_base_of_v<typename member_of<decltype(M)>::record, R>
constexpr Field<R> field(std::string_view key, bool required) {
    using T = typename member_of<decltype(M)>::type;
    return Field<R>{key, required, kind_of<T>(), [](const json::Value& v, R& into, halt::Meter* meter) -> Decoded<void> {
                        TAV_TRY(r, value<T>(v, meter));
                        into.*M = std::move(*r);
                        return {};
                    }};
}

// The messages.
// "unknown field `k`, expected `a`" / "... expected `a` or `b`" /
// "... expected one of `a`, `b`, `c`".
std::string unknown_field(std::span<const std::string_view> keys, std::string_view key);
// "unknown field `k`, expected one of a, b, c" (the YAML reader's wording).
std::string unknown_field_plain(std::span<const std::string_view> keys, std::string_view key);
// "missing field `k`"
std::string missing_field(std::string_view key);
// "duplicate field `k`"
std::string duplicate_field(std::string_view key);
// "struct Name"
std::string struct_name(std::string_view name);
// "struct Name with n elements"
std::string size_text(std::string_view name, std::size_t n);

// The members of a table in ascending byte order of their keys.
std::vector<const json::Member*> sorted(const json::Object& o);

// A record's keys in record order.
template <class R>
std::vector<std::string_view> keys(const Record<R>& r) {
    std::vector<std::string_view> out;
    out.reserve(r.fields.size());
    for (const auto& f : r.fields) out.push_back(f.key);
    return out;
}
// Every key a record takes: its fields in record order, then its `also`.
template <class R>
std::vector<std::string_view> taken(const Record<R>& r) {
    std::vector<std::string_view> out = keys(r);
    out.insert(out.end(), r.also.begin(), r.also.end());
    return out;
}
// The messages above for a record's keys, listing every key it takes.
template <class R>
std::string unknown_field(const Record<R>& r, std::string_view key) {
    return unknown_field(taken(r), key);
}
template <class R>
std::string unknown_field_plain(const Record<R>& r, std::string_view key) {
    return unknown_field_plain(taken(r), key);
}
template <class R>
std::string struct_name(const Record<R>& r) {
    return struct_name(r.name);
}

// The index of `key` in the record's list, or -1.
template <class R>
int field_index(const Record<R>& r, std::string_view key) {
    for (std::size_t i = 0; i < r.fields.size(); ++i)
        if (r.fields[i].key == key) return static_cast<int>(i);
    return -1;
}

// `return fail(e);` from a function returning `json::ReadResult<T>`: the
// refusal of a record read straight from JSON text, at the reader's place.
inline std::unexpected<json::ReadError> fail(json::ReadError e) {
    return std::unexpected<json::ReadError>(std::move(e));
}

// A record read straight from JSON text, as an object by its keys: every key
// known and given once, its value read by `read_field(index)`; then every
// key for which `required(index)` holds must have stood ("unknown field",
// "duplicate field", "missing field", placed where the reader stopped).
// The answer is of `read_field`'s type (a `json::ReadOutcome<void>` passes
// its stop on).
template <class Required, class ReadField, class Out = std::invoke_result_t<ReadField&, std::size_t>>
Out read_by_keys(json::Reader& r, std::span<const std::string_view> keys, Required&& required,
                 ReadField&& read_field) {
    TAV_TRY_VOID(r.enter());
    std::vector<bool> seen(keys.size(), false);
    bool first = true;
    std::string key;
    while (true) {
        TAV_TRY(more, r.next_key(first));
        if (!*more) break;
        TAV_TRY_VOID(r.parse_string(key));
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != key) ++index;
        if (index == keys.size()) return fail(r.error(unknown_field(keys, key)));
        if (seen[index]) return fail(r.error(duplicate_field(key)));
        seen[index] = true;
        TAV_TRY_VOID(r.expect_colon());
        TAV_TRY_VOID(read_field(index));
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (required(i) && !seen[i]) return fail(r.error(missing_field(keys[i])));
    TAV_TRY_VOID(r.end_object());
    r.leave();
    return {};
}

// The same record as an array by position: element i read by
// `read_field(i)`; an array of fewer than `least` elements is refused
// ("invalid length i, expected struct Name with n elements"), one of `least`
// to n elements leaves the rest absent.
template <class ReadField, class Out = std::invoke_result_t<ReadField&, std::size_t>>
Out read_by_position(json::Reader& r, std::string_view name, std::size_t count, std::size_t least,
                     ReadField&& read_field) {
    TAV_TRY_VOID(r.enter());
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
        TAV_TRY(more, r.next_element(first));
        if (!*more) {
            if (i < least) return fail(r.error(text::fmt("invalid length {}, expected {}", i, size_text(name, count))));
            break;
        }
        TAV_TRY_VOID(read_field(i));
    }
    TAV_TRY_VOID(r.end_array());
    r.leave();
    return {};
}

template <class R>
Decoded<R> record(const json::Value& v, halt::Meter* meter) {
    const Record<R>& desc = R::record();
    const auto fields = desc.fields;
    R out{};
    if (const json::Object* o = v.if_object(); o && !run::datetime_text(v)) {
        std::vector<bool> seen(fields.size(), false);
        for (const json::Member* m : sorted(*o)) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].key != m->key) ++i;
            if (i == fields.size()) return std::unexpected(Failure{unknown_field(desc, m->key), {}});
            auto r = fields[i].read(m->value, out, meter);
            if (r.stopped()) return made_before_stop(out);
            if (r.failed()) {
                Failure f = std::move(r).error();
                f.path.insert(f.path.begin(), m->key);
                return std::unexpected(std::move(f));
            }
            seen[i] = true;
        }
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) return std::unexpected(Failure{missing_field(fields[i].key), {}});
        return out;
    }
    if (const json::Array* a = v.if_array()) {
        const std::size_t n = std::min(a->size(), fields.size());
        for (std::size_t i = 0; i < n; ++i) {
            auto r = fields[i].read((*a)[i], out, meter);
            if (r.stopped()) return made_before_stop(out);
            if (r.failed()) return halt::failure_of(std::move(r));
        }
        if (a->size() < fields.size())
            return std::unexpected(Failure{invalid_length(a->size(), size_text(desc.name, fields.size())), {}});
        if (a->size() > fields.size())
            return std::unexpected(Failure{invalid_length(a->size(), "fewer elements in array"), {}});
        return out;
    }
    return std::unexpected(Failure{invalid_type(v, struct_name(desc.name)), {}});
}

template <class R>
halt::Outcome<R> task_record_until(const json::Value& v, halt::Meter& meter) {
    auto r = record<R>(v, &meter);
    if (r.failed()) return error::fail(error::Error::parse("task", r.error().text()));
    if (r.stopped()) return halt::stopped;
    return std::move(*r);
}

}  // namespace run::record
