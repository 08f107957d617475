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

// w − h·v.
inline Complex minus_product(Complex w, Complex h, Complex v) {
    const double hr = h.real(), hi = h.imag(), vr = v.real(), vi = v.imag();
    return {w.real() - (hr * vr - hi * vi), w.imag() - (hr * vi + hi * vr)};
}
inline double minus_product(double w, double h, double v) { return w - h * v; }

// The sums below keep four partial sums, entry i going to sum i mod 4,
// added up as (s0 + s1) + (s2 + s3): a fixed order (independent of threads,
// scheduling and the machine's vector width) that keeps four independent
// chains in flight. Each partial sum adds conj(u[i])·w[i] as
// (ur·wr + ui·wi) + i·(ur·wi − ui·wr); on real vectors the same sums without
// the zero terms, so that a real vector gives the real parts of the complex
// results.

// Σ conj(u[i])·w[i] over i < n.
Complex dot(const Complex* u, const Complex* w, std::size_t n);
double dot(const double* u, const double* w, std::size_t n);
// w[i] −= h·v[i].
void axpy_sub(Complex h, const Complex* v, Complex* w, std::size_t n);
void axpy_sub(double h, const double* v, double* w, std::size_t n);
// w[i] −= h·v[i] and, in the same sweep, Σ conj(u[i])·w[i] over the updated w
// (summed as `dot` does): one step of modified Gram–Schmidt fused with the
// coefficient of the next basis vector. w overlaps neither v nor u.
Complex axpy_sub_dot(Complex h, const Complex* v, Complex* w, const Complex* u, std::size_t n);
double axpy_sub_dot(double h, const double* v, double* w, const double* u, std::size_t n);

// One pass of modified Gram–Schmidt of w against the `count` vectors of n
// entries stored one after another from v: each coefficient conj(v_i)·w is
// taken from w as already updated by the vectors before it and reported
// through coefficient(i, c) before w −= c·v_i. T is Complex or double.
//
// The entries are worked in pieces of `rows` (a multiple of 4) from the
// first: each coefficient is the sum of its pieces' sums (each summed as
// `dot` sums it), added in the pieces' order from the first. The order is
// fixed by n and `rows` alone: `each(n, rows, body)` calls body(b, e) once on
// every piece [b, e), in any order and possibly at once on several threads.
// `sums` holds one entry per piece. A vector of at most `rows` entries is one
// piece: its coefficients are `dot`'s.
template <class T, class Each, class F>
void gram_schmidt(const T* v, std::size_t stride, std::size_t count, T* w, std::size_t n, std::size_t rows, T* sums,
                  Each&& each, F&& coefficient) {
    if (count == 0) return;
    const std::size_t pieces = (n + rows - 1) / rows;
    const auto total = [&] {
        T s = pieces > 0 ? sums[0] : T(0);
        for (std::size_t p = 1; p < pieces; ++p) s += sums[p];
        return s;
    };
    each(n, rows, [&](std::size_t b, std::size_t e) { sums[b / rows] = dot(v + b, w + b, e - b); });
    T c = total();
    for (std::size_t i = 0; i < count; ++i) {
        coefficient(i, c);
        const T* vi = v + i * stride;
        if (i + 1 < count) {
            each(n, rows, [&](std::size_t b, std::size_t e) {
                sums[b / rows] = axpy_sub_dot(c, vi + b, w + b, vi + stride + b, e - b);
            });
            c = total();
        } else {
            each(n, rows, [&](std::size_t b, std::size_t e) { axpy_sub(c, vi + b, w + b, e - b); });
        }
    }
}

// √(Σ|v[i]|²) in the four partial sums of `dot`: as `norm` up to rounding
// and some times faster (one chain of sums in index order waits on each
// addition). For values that only decide a test.
double lane_norm(const Complex* v, std::size_t n);
double lane_norm(const double* v, std::size_t n);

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
