// src/eigen/detail/kernels.hpp — small complex kernels of the eigen-solvers.
//
// Written out on the real and imaginary parts: the library's complex product
// carries a NaN recovery branch that keeps loops from being vectorised, and
// every sum here runs in index order so that results never depend on how the
// work is scheduled.
#pragma once

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "eigen/pair.hpp"
#include "sparse/complex.hpp"

namespace eigen::detail {

// a·b without conjugation; both parts finite.
using sparse::mul;
using sparse::finite;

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

// Four partial sums of conj(u[i])·w[i], entry i going to sum i mod 4, added
// up as (s0 + s1) + (s2 + s3): a fixed order (independent of threads and
// scheduling) that keeps four independent chains in flight.
struct Dot4 {
    double re[4] = {0, 0, 0, 0};
    double im[4] = {0, 0, 0, 0};
    void add(std::size_t lane, Complex u, Complex w) {
        re[lane] += u.real() * w.real() + u.imag() * w.imag();
        im[lane] += u.real() * w.imag() - u.imag() * w.real();
    }
    Complex sum() const { return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])}; }
};

// The real kernels' lanes: the same sums in the same order as `Dot4` on
// vectors whose imaginary parts are all zero, without the zero terms (so a
// real vector gives the real parts of the complex results).
struct RealDot4 {
    double s[4] = {0, 0, 0, 0};
    void add(std::size_t lane, double u, double w) { s[lane] += u * w; }
    double sum() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

// The lanes of T (Complex or double).
template <class T>
using Lanes = std::conditional_t<std::is_same_v<T, double>, RealDot4, Dot4>;

// w − h·v.
inline Complex minus_product(Complex w, Complex h, Complex v) {
    const double hr = h.real(), hi = h.imag(), vr = v.real(), vi = v.imag();
    return {w.real() - (hr * vr - hi * vi), w.imag() - (hr * vi + hi * vr)};
}
inline double minus_product(double w, double h, double v) { return w - h * v; }

// Σ conj(u[i])·w[i] over i < n.
template <class T>
T dot(const T* u, const T* w, std::size_t n) {
    Lanes<T> d;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        d.add(0, u[i], w[i]);
        d.add(1, u[i + 1], w[i + 1]);
        d.add(2, u[i + 2], w[i + 2]);
        d.add(3, u[i + 3], w[i + 3]);
    }
    for (; i < n; ++i) d.add(i % 4, u[i], w[i]);
    return d.sum();
}
// w[i] −= h·v[i].
template <class T>
void axpy_sub(T h, const T* v, T* w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) w[i] = minus_product(w[i], h, v[i]);
}
// w[i] −= h·v[i] and, in the same sweep, Σ conj(u[i])·w[i] over the updated w
// (summed as `dot` does): one step of modified Gram–Schmidt fused with the
// coefficient of the next basis vector.
template <class T>
T axpy_sub_dot(T h, const T* v, T* w, const T* u, std::size_t n) {
    Lanes<T> d;
    auto step = [&](std::size_t lane, std::size_t i) {
        const T x = minus_product(w[i], h, v[i]);
        w[i] = x;
        d.add(lane, u[i], x);
    };
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        step(0, i);
        step(1, i + 1);
        step(2, i + 2);
        step(3, i + 3);
    }
    for (; i < n; ++i) step(i % 4, i);
    return d.sum();
}

// One pass of modified Gram–Schmidt of w against the `count` vectors of n
// entries stored one after another from v: each coefficient conj(v_i)·w is
// taken from w as already updated by the vectors before it and reported
// through coefficient(i, c) before w −= c·v_i. T is Complex or double.
template <class T, class F>
void gram_schmidt(const T* v, std::size_t stride, std::size_t count, T* w, std::size_t n, F&& coefficient) {
    if (count == 0) return;
    T c = dot(v, w, n);
    for (std::size_t i = 0; i < count; ++i) {
        coefficient(i, c);
        const T* vi = v + i * stride;
        if (i + 1 < count)
            c = axpy_sub_dot(c, vi, w, vi + stride, n);
        else
            axpy_sub(c, vi, w, n);
    }
}

// √(Σ|v[i]|²), summed in index order.
inline double norm(const Complex* v, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += v[i].real() * v[i].real() + v[i].imag() * v[i].imag();
    return std::sqrt(s);
}
inline double norm(const double* v, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += v[i] * v[i];
    return std::sqrt(s);
}

}  // namespace eigen::detail
