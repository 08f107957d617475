// src/expr/scope.hpp — the names an expression can read.
//
// A scope is an ordered list of named entries, each with the dimension of its
// value; an entry's index is its slot, and a compiled expression reads the
// value of slot k from the k-th element of the values it is run with. Slots 0
// to 6 hold the built-in coordinates x, y, z (lengths), t (a number), s (a
// length), i and j (numbers); the parameter table adds its parameters after
// them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "expr/dim.hpp"

namespace expr {

class Parameters;

class Scope {
public:
    struct Entry {
        std::string name;
        std::optional<Dim> dim;
    };

    // The number of built-in coordinates, which occupy slots 0 to 6.
    static constexpr std::uint32_t builtins = 7;

    // The scope holding only the seven built-in coordinates.
    static Scope make();

    // Appends an entry and gives its slot. Refuses, with the message text, a
    // name that is not a letter or "_" followed by letters, digits and "_"
    // (ASCII), a name of the language itself (coordinate, unit, constant,
    // form or function), and a name already in the scope.
    std::expected<std::uint32_t, std::string> define(std::string_view name, std::optional<Dim> dim);

    // The slot of the entry with exactly this name.
    std::optional<std::uint32_t> find(std::string_view name) const;

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }

    // Whether the language reserves this name for itself.
    static bool reserved(std::string_view name);

private:
    friend class Parameters;
    Scope() = default;
    void append(std::string name, std::optional<Dim> dim);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> index_;
};

}  // namespace expr
