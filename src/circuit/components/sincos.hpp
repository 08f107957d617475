// src/circuit/components/sincos.hpp — e^(x + iy) over arrays, in a loop the
// compiler vectorises, with the same bits for every element whatever the
// array's length: a component's S-matrix at one wavelength equals the one
// it gets in a block of wavelengths.
//
// sin and cos: y = k·π/2 + r with k = round(2y/π) and π/2 in three parts of
// 33 bits (each k·part exact for |k| < 2²⁰), then Taylor polynomials on
// |r| ≤ π/4 (sin to r¹⁷, cos to r¹⁸: truncation below 10⁻¹⁹) in Horner form.
// Absolute error at most about 2·10⁻¹⁶ (one ulp of values near 1), measured
// against std::sin/std::cos by the tests. Beyond |y| = 10⁶, and for values
// that are not finite, the element is computed by std::sin/std::cos instead.
// The magnitude e^x is std::exp. A real argument (y = 0)
// gives an exactly real result.
#pragma once

#include <cstddef>

namespace circuit::components::kernel {

// out = e^(x + iy) for n elements: out_re[i] + i·out_im[i]. One copy for
// machines with AVX-512, one for those with AVX2 and one for the others,
// chosen when the library loads: the same operations in the same order (no
// fused multiply-adds), so the same bits either way.
void exp_i(const double* __restrict x, const double* __restrict y, double* __restrict out_re,
           double* __restrict out_im, std::size_t n);

}  // namespace circuit::components::kernel
