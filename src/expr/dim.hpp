// src/expr/dim.hpp — dimensions of expression values.
//
// A value's dimension is its power of length (µm) and of angle (radian). A
// dimension is held as an optional `Dim`: an absent one marks a literal zero
// (or a value computed from one in a way that keeps it zero), which fits every
// dimension.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace expr {

struct Dim {
    std::int8_t length = 0;
    std::int8_t angle = 0;

    // The largest magnitude of a power. Powers are computed in wide integers
    // and refused beyond this, so the 8-bit fields never wrap.
    static constexpr int max_power = 100;

    static constexpr Dim number() { return Dim{0, 0}; }
    static constexpr Dim of_length() { return Dim{1, 0}; }
    static constexpr Dim of_angle() { return Dim{0, 1}; }
    // The dimension with these powers, or nothing when either is beyond
    // ±max_power.
    static std::optional<Dim> from_powers(long long length, long long angle);

    bool is_number() const { return length == 0 && angle == 0; }
    // The noun used in messages: "a number", "an angle", "a length", "an area",
    // "an inverse length", "angle^{}", "length^{}", "length^{} angle^{}".
    std::string name() const;
    // The same noun for powers of any size.
    static std::string name_of(long long length, long long angle);

    bool operator==(const Dim&) const = default;
};

// Two dimensions are compatible when either is absent, or when their lengths
// are equal and their angles are equal or at least one of the angles is 0.
bool compatible(const std::optional<Dim>& a, const std::optional<Dim>& b);

// The merge of a list (addition, subtraction, min, max, clamp, if): absent if
// all are absent; else the length of the first present one and the first
// non-zero angle among the present ones (0 if none).
std::optional<Dim> merge(std::initializer_list<std::optional<Dim>> dims);

}  // namespace expr
