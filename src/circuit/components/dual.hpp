// src/circuit/components/dual.hpp — complex dual numbers for forward-mode
// derivatives of closed-form S-matrices.
//
// A dual carries a value and its derivative with respect to the one
// parameter being differentiated; constants carry a zero derivative.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "circuit/components/sincos.hpp"

namespace circuit::components::dual {

using Complex = std::complex<double>;

struct Dual {
    Complex value;
    Complex derivative;

    constexpr Dual() = default;
    constexpr Dual(Complex v, Complex d = {}) : value(v), derivative(d) {}
    constexpr Dual(double v) : value(v), derivative() {}

    // One dual per value; the one at `seed` has derivative 1.
    static std::vector<Dual> seeded(std::span<const double> values, std::optional<std::size_t> seed) {
        std::vector<Dual> out;
        out.reserve(values.size());
        for (std::size_t k = 0; k < values.size(); ++k)
            out.emplace_back(Complex(values[k], 0.0), Complex(seed && *seed == k ? 1.0 : 0.0, 0.0));
        return out;
    }
};

inline Dual operator+(const Dual& u, const Dual& v) { return {u.value + v.value, u.derivative + v.derivative}; }
inline Dual operator-(const Dual& u, const Dual& v) { return {u.value - v.value, u.derivative - v.derivative}; }
inline Dual operator-(const Dual& u) { return {-u.value, -u.derivative}; }
inline Dual operator*(const Dual& u, const Dual& v) {
    return {u.value * v.value, u.derivative * v.value + u.value * v.derivative};
}
inline Dual operator*(Complex c, const Dual& u) { return {c * u.value, c * u.derivative}; }
inline Dual operator*(const Dual& u, Complex c) { return {u.value * c, u.derivative * c}; }
inline Dual operator*(double c, const Dual& u) { return {c * u.value, c * u.derivative}; }
inline Dual operator*(const Dual& u, double c) { return {u.value * c, u.derivative * c}; }
inline Dual operator/(const Dual& u, const Dual& v) {
    return {u.value / v.value, (u.derivative * v.value - u.value * v.derivative) / (v.value * v.value)};
}

// e^z with an exactly real result for a real argument; the same bits as
// the element of a block of arguments (kernel::exp_i).
inline Complex cexp(Complex z) {
    const double x = z.real(), y = z.imag();
    double re = 0, im = 0;
    kernel::exp_i(&x, &y, &re, &im, 1);
    return {re, im};
}

inline Dual exp(const Dual& u) {
    const Complex e = cexp(u.value);
    return {e, e * u.derivative};
}
// Principal square root (non-negative real part).
inline Dual sqrt(const Dual& u) {
    const Complex r = std::sqrt(u.value);
    return {r, u.derivative / (2.0 * r)};
}
inline Complex csin(Complex z) {
    return {std::sin(z.real()) * std::cosh(z.imag()), std::cos(z.real()) * std::sinh(z.imag())};
}
inline Complex ccos(Complex z) {
    return {std::cos(z.real()) * std::cosh(z.imag()), -std::sin(z.real()) * std::sinh(z.imag())};
}
// The same functions of a plain complex value: exactly the value parts of
// the dual forms.
inline Complex exp(Complex z) { return cexp(z); }
inline Complex sqrt(Complex z) { return std::sqrt(z); }
inline Complex sin(Complex z) { return csin(z); }
inline Complex cos(Complex z) { return ccos(z); }

inline Dual sin(const Dual& u) { return {csin(u.value), ccos(u.value) * u.derivative}; }
inline Dual cos(const Dual& u) { return {ccos(u.value), -csin(u.value) * u.derivative}; }

}  // namespace circuit::components::dual
