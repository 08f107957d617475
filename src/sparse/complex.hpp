// src/sparse/complex.hpp — the complex product of the inner loops of the
// sparse and eigen solvers.
//
// Written out on the real and imaginary parts: the library's complex product
// carries a NaN recovery branch that keeps loops from being vectorised.
#pragma once

#include <cmath>
#include <complex>

namespace sparse {

// a·b without conjugation.
inline std::complex<double> mul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
// The same in real arithmetic, for code written for either scalar.
inline double mul(double a, double b) { return a * b; }

// Both parts finite.
inline bool finite(std::complex<double> z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }
inline bool finite(double x) { return std::isfinite(x); }

}  // namespace sparse
