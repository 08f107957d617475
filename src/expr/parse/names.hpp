// src/expr/parse/names.hpp — the units and functions of the expression language.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "expr/dim.hpp"

namespace expr::parse {

// A unit written after a number or alone: "nm", "um", "µm", "mm", "deg", "rad".
struct Unit {
    std::string_view name;
    Dim dim;
    // The value of "v unit" from v, and of the unit alone.
    enum class Scale { Nano, One, Milli, Degree } scale;
    // The value of the unit alone (µm or radians).
    double alone;
    // The base b of a unit power: the value of "v unit^n" is v·bⁿ.
    double base;
    // "v unit" in the system's units.
    double apply(double v) const;
};

// The function table. `node` tells which node a call builds and `code` its
// operator code there.
enum class NodeKind : std::uint8_t { Unary, TwoArg, ThreeArg };

enum class ArgRule : std::uint8_t {
    AngleOrNumber,  // sin, cos, tan, sinc
    Number,         // asin, acos, atan, exp, ln, log10, erf, tanh
    Even,           // sqrt
    Any,            // abs, floor, ceil, round
    TwoOfAKind,     // atan2, min, max
    ThreeOfAKind,   // clamp, smoothstep
};

enum class ResultDim : std::uint8_t { Number, Angle, Half, Same, Merge };

struct Function {
    std::string_view name;
    std::uint8_t arity;
    NodeKind node;
    std::uint8_t code;
    ArgRule rule;
    ResultDim result;
};

const Unit* find_unit(std::string_view name);
const Function* find_function(std::string_view name);

inline constexpr double pi = 3.141592653589793;

}  // namespace expr::parse
