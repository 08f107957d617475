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

#include <cmath>
#include <cstddef>

namespace circuit::components::kernel {

namespace detail {

inline constexpr double two_over_pi = 0.63661977236758134308;
inline constexpr double pio2_1 = 1.57079632673412561417e+00;   // first 33 bits of π/2
inline constexpr double pio2_2 = 6.07710050630396597660e-11;   // next 33 bits
inline constexpr double pio2_3 = 2.02226624871116645580e-21;   // next 33 bits
inline constexpr double round_shift = 6755399441055744.0;      // 1.5·2⁵²: adding it rounds to an integer
inline constexpr double reduced_limit = 1.0e6;

// sin r and cos r for |r| ≤ π/4 (slightly beyond is harmless).
inline void taylor(double r, double& s, double& c) {
    const double z = r * r;
    const double ps =
        -1.0 / 6 +
        z * (1.0 / 120 +
             z * (-1.0 / 5040 +
                  z * (1.0 / 362880 +
                       z * (-1.0 / 39916800 +
                            z * (1.0 / 6227020800 + z * (-1.0 / 1307674368000 + z * (1.0 / 355687428096000)))))));
    s = r + r * (z * ps);
    const double pc =
        1.0 / 24 +
        z * (-1.0 / 720 +
             z * (1.0 / 40320 +
                  z * (-1.0 / 3628800 +
                       z * (1.0 / 479001600 +
                            z * (-1.0 / 87178291200 + z * (1.0 / 20922789888000 + z * (-1.0 / 6402373705728000)))))));
    c = 1.0 + (-0.5 * z + (z * z) * pc);
}

}  // namespace detail

// out = e^(x + iy) for n elements: out_re[i] + i·out_im[i].
inline void exp_i(const double* __restrict x, const double* __restrict y, double* __restrict out_re,
                  double* __restrict out_im, std::size_t n) {
    using namespace detail;
    // sin and cos in the vectorised loop (out_re ← cos, out_im ← sin).
    for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        const double k = (v * two_over_pi + round_shift) - round_shift;
        const double r = ((v - k * pio2_1) - k * pio2_2) - k * pio2_3;
        double s = 0, c = 0;
        taylor(r, s, c);
        // The quadrant k mod 4 in {−2, …, 2}.
        const double q = k - 4.0 * ((k * 0.25 + round_shift) - round_shift);
        // Odd quadrants swap sin and cos; the signs follow the quadrant.
        const double aq = std::fabs(q);
        const double sv = aq == 1.0 ? c : s;
        const double cv = aq == 1.0 ? s : c;
        out_im[i] = (aq == 2.0 || q == -1.0) ? -sv : sv;
        out_re[i] = (aq == 2.0 || q == 1.0) ? -cv : cv;
    }
    // e^x once per run of equal x (a component's loss is the same at every
    // wavelength): the same value as computing it every time. The common
    // case, one x and every y in range, in a loop that vectorises.
    bool plain = n > 0;
    for (std::size_t i = 0; i < n; ++i)
        plain = plain & (std::fabs(y[i]) <= reduced_limit) & (x[i] == x[0]) & (std::signbit(x[i]) == std::signbit(x[0]));
    if (plain) {
        const double e = std::exp(x[0]);
        for (std::size_t i = 0; i < n; ++i) {
            const bool real = y[i] == 0.0;
            out_re[i] = real ? e : e * out_re[i];
            out_im[i] = real ? 0.0 : e * out_im[i];
        }
        return;
    }
    double last_x = 0.0, m = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = y[i];
        if (!(std::fabs(v) <= reduced_limit)) {
            out_re[i] = std::cos(v);
            out_im[i] = std::sin(v);
        }
        if (!(x[i] == last_x && std::signbit(x[i]) == std::signbit(last_x))) {
            last_x = x[i];
            m = std::exp(last_x);
        }
        if (v == 0.0) {
            out_re[i] = m;
            out_im[i] = 0.0;
        } else {
            out_re[i] = m * out_re[i];
            out_im[i] = m * out_im[i];
        }
    }
}

}  // namespace circuit::components::kernel
