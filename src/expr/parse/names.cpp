// src/expr/parse/names.cpp — the units and functions of the expression language.
#include "expr/parse/names.hpp"

namespace expr::parse {

namespace {

// Fixed tables of the units and functions the parser knows, searched by exact, case-sensitive
// name. A unit row carries its dimension and its factor to µm or radians; a function row carries
// the arity, the dimension rules and the operator code that end up in the tree. The lookups hand
// out pointers into these tables, which live as long as the program.
constexpr double degree = 0.017453292519943295;  // π/180

// The micro sign is matched by its two UTF-8 bytes and its row repeats "um", so both spellings
// must change together.
constexpr Unit units[] = {
    {"nm", Dim::of_length(), Unit::Scale::Nano, 0.001, 1.0 / 1000},
    {"um", Dim::of_length(), Unit::Scale::One, 1, 1},
    {"\xC2\xB5m", Dim::of_length(), Unit::Scale::One, 1, 1},
    {"mm", Dim::of_length(), Unit::Scale::Milli, 1000, 1000},
    {"deg", Dim::of_angle(), Unit::Scale::Degree, degree, degree},
    {"rad", Dim::of_angle(), Unit::Scale::One, 1, 1},
};

using N = NodeKind;
using R = ArgRule;
using D = ResultDim;

// The code column repeats the enumerators of ops.hpp and is read together with the node kind: 1 is
// Sin for Unary, Min for TwoArg and Smoothstep for ThreeArg. Renumbering there without changing
// the rows here would call another function.
constexpr Function functions[] = {
    {"sin", 1, N::Unary, 1, R::AngleOrNumber, D::Number},
    {"cos", 1, N::Unary, 2, R::AngleOrNumber, D::Number},
    {"tan", 1, N::Unary, 3, R::AngleOrNumber, D::Number},
    {"asin", 1, N::Unary, 4, R::Number, D::Angle},
    {"acos", 1, N::Unary, 5, R::Number, D::Angle},
    {"atan", 1, N::Unary, 6, R::Number, D::Angle},
    {"atan2", 2, N::TwoArg, 0, R::TwoOfAKind, D::Angle},
    {"exp", 1, N::Unary, 7, R::Number, D::Number},
    {"ln", 1, N::Unary, 8, R::Number, D::Number},
    {"log10", 1, N::Unary, 9, R::Number, D::Number},
    {"sqrt", 1, N::Unary, 10, R::Even, D::Half},
    {"abs", 1, N::Unary, 11, R::Any, D::Same},
    {"min", 2, N::TwoArg, 1, R::TwoOfAKind, D::Merge},
    {"max", 2, N::TwoArg, 2, R::TwoOfAKind, D::Merge},
    {"clamp", 3, N::ThreeArg, 0, R::ThreeOfAKind, D::Merge},
    {"floor", 1, N::Unary, 12, R::Any, D::Same},
    {"ceil", 1, N::Unary, 13, R::Any, D::Same},
    {"round", 1, N::Unary, 14, R::Any, D::Same},
    {"erf", 1, N::Unary, 15, R::Number, D::Number},
    {"tanh", 1, N::Unary, 16, R::Number, D::Number},
    {"sinc", 1, N::Unary, 17, R::AngleOrNumber, D::Number},
    {"smoothstep", 3, N::ThreeArg, 1, R::ThreeOfAKind, D::Number},
};

}  // namespace

// Nanometres divide by 1000, which is exact in binary while 0.001 is not, so the result is rounded
// only once.
double Unit::apply(double v) const {
    switch (scale) {
        case Scale::Nano: return v / 1000;
        case Scale::One: return v;
        case Scale::Milli: return v * 1000;
        case Scale::Degree: return v * degree;
    }
    return v;
}

const Unit* find_unit(std::string_view name) {
    for (const auto& u : units)
        if (u.name == name) return &u;
    return nullptr;
}

const Function* find_function(std::string_view name) {
    for (const auto& f : functions)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace expr::parse
