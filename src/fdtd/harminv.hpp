// src/fdtd/harminv.hpp — harmonic inversion of a complex time series by
// filter diagonalisation: the damped exponentials c_n ≈ Σ_k d_k·u_k^n with
// u_k = exp(−i·2π·f_k·dt − γ_k·dt) inside a frequency window.
//
// Units: dt in µm/c, frequencies in c/µm, decay rates in 1/(µm/c).
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace fdtd::harmonic {

using Complex = std::complex<double>;

// One resonance: amplitude d_k at sample 0, frequency, decay rate of the
// amplitude (positive when decaying) and the eigenpair's relative residual.
struct Resonance {
    Complex amplitude{0, 0};
    double frequency = 0;
    double decay = 0;
    double error = 0;
};

// The largest basis the inversion builds (three dense J × J matrices).
inline constexpr std::size_t max_basis = 4096;

// The matrix element U_p(z, w) = Σ_{n,m=0..M} z^(−n)·w^(−m)·c_(n+m+p) in
// closed form. Needs p + 2M < samples.size().
Complex element(std::span<const Complex> samples, std::size_t M, std::size_t p, Complex z, Complex w);

// The resonances with frequencies in [low, high], sorted by frequency.
error::Result<std::vector<Resonance>> harmonic_inversion(std::span<const Complex> samples, double dt, double low,
                                                         double high);

}  // namespace fdtd::harmonic
