// src/json/value.hpp — the one JSON value of the system.
//
// `json::Value` is a plain owned tree: null, boolean, integer (signed or
// unsigned 64-bit), double, single-precision float, string, array and
// object. Objects keep their members in insertion order (`Object`), so a
// record written member by member comes out in that order; a reader or a
// caller that wants the members ordered by key calls `sort_keys`.
//
// Every subsystem that reads or writes JSON uses this type: the events log
// (one compact object per line), `meta.json`, the rasters of structure views
// (single-precision values, written as `Single`), the task table of a job and
// the circuit descriptions of the Python facade.
//
// The kinds a reader produces (see read.hpp): Null, Bool, Int (an integer
// that fits a signed 64-bit value), UInt (a non-negative integer above the
// signed range, up to 2^64 − 1), Float (everything else that is a number),
// String, Array and Object. `Single` only arises from code that builds values
// (a raster's values); it is written in the shortest form that reads back to
// the same float.
//
// Example:
//     json::Object o;
//     o.push_back("type", "started");
//     o.push_back("job", name);
//     o.push_back("threads", 8);
//     std::string line = json::to_text(json::Value(std::move(o)));
//     // {"type":"started","job":"demo","threads":8}
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
struct Member;

// An array: the elements in order.
using Array = std::vector<Value>;

// An object: members in insertion order. Lookups are linear (objects of
// records are small); `set` replaces the value of an existing key in place.
class Object {
public:
    using iterator = std::vector<Member>::iterator;
    using const_iterator = std::vector<Member>::const_iterator;

    Object();
    // Defined where `Member` is complete.
    ~Object();
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();
    // The i-th member in order (i < size()).
    const Member& at(std::size_t i) const;

    // The value under `key`, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Appends a member without looking for an earlier one with the same key
    // (the fast path for writers whose keys are known to be distinct).
    void push_back(std::string key, Value value);
    // Replaces the value of `key` if present (the member keeps its place),
    // else appends it. Returns the stored value.
    Value& set(std::string key, Value value);
    // Removes the members whose key occurs again later, keeping for each key
    // its first place and its last value. O(n log n).
    void dedupe_last_wins();
    // Orders the members by key, ascending byte order (stable); with `deep`,
    // also every object nested inside.
    void sort_keys(bool deep = true);
    void reserve(std::size_t n);

    bool operator==(const Object& other) const;

private:
    std::vector<Member> members_;
};

class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, Single, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool>)
    Value(T x) : v_(static_cast<std::int64_t>(x)) {}
    // Unsigned values that fit a signed 64-bit integer are stored as Int, so
    // that one number has one kind whatever type it was built from.
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T x) {
        const auto u = static_cast<std::uint64_t>(x);
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) v_ = static_cast<std::int64_t>(u);
        else v_ = u;
    }
    Value(double x) : v_(x) {}
    Value(float x) : v_(x) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    // Int or UInt.
    bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
    // Int, UInt, Float or Single.
    bool is_number() const;
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Typed access; nullptr when the value is of another kind.
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
    const std::uint64_t* if_uint() const { return std::get_if<std::uint64_t>(&v_); }
    const double* if_float() const { return std::get_if<double>(&v_); }
    const float* if_single() const { return std::get_if<float>(&v_); }
    const std::string* if_string() const { return std::get_if<std::string>(&v_); }
    const Array* if_array() const { return std::get_if<Array>(&v_); }
    Array* if_array() { return std::get_if<Array>(&v_); }
    const Object* if_object() const { return std::get_if<Object>(&v_); }
    Object* if_object() { return std::get_if<Object>(&v_); }

    // Any number as a double (integers rounded to the nearest double);
    // nothing for other kinds.
    std::optional<double> number() const;

    // Member lookup on an object (nullptr when this is not an object or the
    // key is absent).
    const Value* find(std::string_view key) const;

    // Orders the members of every object in this tree by key.
    void sort_keys();

    // Deep equality; kinds must match (Int 1 differs from Float 1).
    bool operator==(const Value& other) const;

private:
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, float, std::string, Array, Object> v_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member& o) const { return key == o.key && value == o.value; }
};

}  // namespace json
