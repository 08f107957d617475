// src/checked/checked.hpp — overflow-checked sizes and saturating conversions.
//
// Every count that input can reach is computed with these before anything is
// allocated: a product or sum that would wrap answers nothing, and a double
// converted to a count saturates instead of invoking undefined behaviour.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace checked {

// a·b, or nothing when it overflows.
template <class T>
std::optional<T> mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a + b, or nothing when it overflows.
template <class T>
std::optional<T> add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The product of all factors, or nothing on overflow.
template <class T, class... R>
std::optional<T> product(T first, R... rest) {
    std::optional<T> acc = first;
    ((acc = acc ? mul<T>(*acc, static_cast<T>(rest)) : std::nullopt), ...);
    return acc;
}

// Bytes for n elements of T, or nothing on overflow.
template <class T>
std::optional<std::size_t> bytes_for(std::size_t n) {
    return mul<std::size_t>(n, sizeof(T));
}

// A double converted to an unsigned 64-bit count with saturation: NaN and
// negatives give 0, values at or above 2^64 give the largest count. The
// fraction is dropped (towards zero).
inline std::uint64_t saturating_u64(double x) {
    if (!(x > 0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

}  // namespace checked
