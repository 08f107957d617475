// src/circuit/components/sincos.cpp — e^(x + iy) over arrays, the same bits for every element.
#include "circuit/components/sincos.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace circuit::components::kernel {

namespace detail {

inline constexpr double two_over_pi = 0.63661977236758134308;
inline constexpr double pio2_1 = 1.57079632673412561417e+00;   // first 33 bits of π/2
inline constexpr double pio2_2 = 6.07710050630396597660e-11;   // next 33 bits
inline constexpr double pio2_3 = 2.02226624871116645580e-21;   // next 33 bits
inline constexpr double round_shift = 6755399441055744.0;      // 1.5·2⁵²: adding it rounds to an integer
inline constexpr double reduced_limit = 1.0e6;

// sin r and cos r for |r| ≤ π/4 (slightly beyond is harmless).
[[gnu::always_inline]] inline void taylor(double r, double& s, double& c) {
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

namespace {

// sin and cos of every y: out_re ← cos, out_im ← sin.
[[gnu::always_inline]] inline void sincos_pass(const double* __restrict y, double* __restrict out_re,
                                               double* __restrict out_im, std::size_t n) {
    using namespace detail;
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
}

[[gnu::always_inline]] inline void exp_i_body(const double* __restrict x, const double* __restrict y,
                                              double* __restrict out_re, double* __restrict out_im, std::size_t n) {
    using namespace detail;
    // The common case, one x (a component's loss is the same at every
    // wavelength) and every y in range: e^x once, the same value as
    // computing it every time. Checked on the bits so that the check
    // vectorises; equal bits are equal values of the same sign (and one NaN
    // gives the same results either way).
    const std::uint64_t x0 = n > 0 ? std::bit_cast<std::uint64_t>(x[0]) : 0;
    std::uint64_t differ = 0, far = 0;
    for (std::size_t i = 0; i < n; ++i) {
        differ |= std::bit_cast<std::uint64_t>(x[i]) ^ x0;
        far |= static_cast<std::uint64_t>(!(std::fabs(y[i]) <= reduced_limit));
    }
    sincos_pass(y, out_re, out_im, n);
    if (n > 0 && (differ | far) == 0) {
        const double e = std::exp(x[0]);
        // The products are made in every lane and then chosen on the bits
        // (e and 0 where y is 0): a product made only where it is kept
        // could trap, so that loop would not vectorise.
        const std::uint64_t eb = std::bit_cast<std::uint64_t>(e);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t real = std::uint64_t{0} - static_cast<std::uint64_t>(y[i] == 0.0);
            const std::uint64_t re = std::bit_cast<std::uint64_t>(e * out_re[i]);
            const std::uint64_t im = std::bit_cast<std::uint64_t>(e * out_im[i]);
            out_re[i] = std::bit_cast<double>((eb & real) | (re & ~real));
            out_im[i] = std::bit_cast<double>(im & ~real);
        }
        return;
    }
    // e^x once per run of equal x.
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

}  // namespace

[[gnu::target_clones("avx512f", "avx2", "default")]] void exp_i(const double* __restrict x, const double* __restrict y,
                                                     double* __restrict out_re, double* __restrict out_im,
                                                     std::size_t n) {
    exp_i_body(x, y, out_re, out_im, n);
}

}  // namespace circuit::components::kernel
