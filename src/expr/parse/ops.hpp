// src/expr/parse/ops.hpp — the semantics of every operation, shared by the
// evaluator and by constant folding so that both give the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "expr/special.hpp"

namespace expr::parse::ops {

// Binary operator codes.
enum : std::uint8_t { Add = 0, Sub, Mul, Div, Pow, Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };
// Unary operator codes.
enum : std::uint8_t {
    Neg = 0, Sin, Cos, Tan, Asin, Acos, Atan, Exp, Ln, Log10, Sqrt, Abs, Floor, Ceil, Round, Erf, Tanh, Sinc
};
// Two- and three-argument function codes.
enum : std::uint8_t { Atan2 = 0, Min = 1, Max = 2 };
enum : std::uint8_t { Clamp = 0, Smoothstep = 1 };

// a to a whole power n by repeated squaring (not pow: its last bit may differ).
inline double int_power(double a, std::int32_t n) {
    std::uint32_t m = n < 0 ? 0u - static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(n);
    double r = 1;
    for (;;) {
        if (m & 1u) r = r * a;
        m >>= 1;
        if (m == 0) break;
        a = a * a;
    }
    return n < 0 ? 1 / r : r;
}

// "^": the integer power for whole exponents up to 64 in magnitude, else pow.
inline double power(double a, double p) {
    if (std::fabs(p) <= 64 && p == std::trunc(p)) return int_power(a, static_cast<std::int32_t>(p));
    return std::pow(a, p);
}

// The smaller of a and b; if exactly one is NaN, the other one.
inline double min(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b < a ? b : a;
}
inline double max(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return b > a ? b : a;
}

inline double unary(std::uint8_t op, double x) {
    switch (op) {
        case Neg: return -x;
        case Sin: return std::sin(x);
        case Cos: return std::cos(x);
        case Tan: return std::tan(x);
        case Asin: return std::asin(x);
        case Acos: return std::acos(x);
        case Atan: return std::atan(x);
        case Exp: return std::exp(x);
        case Ln: return std::log(x);
        case Log10: return std::log10(x);
        case Sqrt: return std::sqrt(x);
        case Abs: return std::fabs(x);
        case Floor: return std::floor(x);
        case Ceil: return std::ceil(x);
        case Round: return std::round(x);
        case Erf: return special::erf(x);
        case Tanh: return std::tanh(x);
        case Sinc: return x == 0 ? 1.0 : std::sin(x) / x;
        default: return std::nan("");
    }
}

inline double binary(std::uint8_t op, double a, double b) {
    switch (op) {
        case Add: return a + b;
        case Sub: return a - b;
        case Mul: return a * b;
        case Div: return a / b;
        case Pow: return power(a, b);
        case Less: return a < b ? 1.0 : 0.0;
        case LessEqual: return a <= b ? 1.0 : 0.0;
        case Greater: return a > b ? 1.0 : 0.0;
        case GreaterEqual: return a >= b ? 1.0 : 0.0;
        case Equal: return a == b ? 1.0 : 0.0;
        case NotEqual: return a != b ? 1.0 : 0.0;
        default: return std::nan("");
    }
}

inline double two(std::uint8_t op, double a, double b) {
    switch (op) {
        case Atan2: return std::atan2(a, b);
        case Min: return min(a, b);
        case Max: return max(a, b);
        default: return std::nan("");
    }
}

inline double three(std::uint8_t op, double a, double b, double c) {
    switch (op) {
        case Clamp: return min(max(a, b), c);
        case Smoothstep: {
            double t = (c - a) / (b - a);
            if (t < 0) t = 0;
            else if (t > 1) t = 1;
            return (3 - 2 * t) * (t * t);
        }
        default: return std::nan("");
    }
}

}  // namespace expr::parse::ops
