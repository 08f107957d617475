// src/eigen/detail/kernels.hpp — small complex kernels of the eigen-solvers.
//
// Written out on the real and imaginary parts: the library's complex product
// carries a NaN recovery branch that keeps loops from being vectorised, and
// every sum here runs in index order so that results never depend on how the
// work is scheduled.
#pragma once

#include <cmath>
#include <cstddef>

#include "eigen/pair.hpp"

namespace eigen::detail {

// a·b without conjugation.
inline Complex mul(Complex a, Complex b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// conj(a)·b.
inline Complex conj_mul(Complex a, Complex b) {
    return {a.real() * b.real() + a.imag() * b.imag(), a.real() * b.imag() - a.imag() * b.real()};
}
// |z| without overflow.
inline double modulus(Complex z) { return std::hypot(z.real(), z.imag()); }
// 1/z as conj(z)/|z|².
inline Complex reciprocal(Complex z) {
    const double h = modulus(z);
    const double d = h * h;
    return {z.real() / d, -z.imag() / d};
}
inline bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Σ conj(u[i])·w[i] over i < n, in index order.
inline Complex dot(const Complex* u, const Complex* w, std::size_t n) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
        re += u[i].real() * w[i].real() + u[i].imag() * w[i].imag();
        im += u[i].real() * w[i].imag() - u[i].imag() * w[i].real();
    }
    return {re, im};
}
// w[i] −= h·v[i].
inline void axpy_sub(Complex h, const Complex* v, Complex* w, std::size_t n) {
    const double hr = h.real(), hi = h.imag();
    for (std::size_t i = 0; i < n; ++i) {
        const double vr = v[i].real(), vi = v[i].imag();
        w[i] = Complex(w[i].real() - (hr * vr - hi * vi), w[i].imag() - (hr * vi + hi * vr));
    }
}
// √(Σ|v[i]|²), summed in index order.
inline double norm(const Complex* v, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += v[i].real() * v[i].real() + v[i].imag() * v[i].imag();
    return std::sqrt(s);
}

}  // namespace eigen::detail
