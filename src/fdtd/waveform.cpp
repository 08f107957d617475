// src/fdtd/waveform.cpp — the time signals that drive every FDTD source.
#include "fdtd/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "text/text.hpp"

namespace fdtd {

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

// −√(2e): scales the derivative of exp(−τ²) to extreme values ±1.
constexpr double peak_scale = -2.331643981597124;

// (cos b, sin b), exactly (1, 0) for b = 0.
Complex turn(double b) { return b == 0 ? Complex(1, 0) : Complex(std::cos(b), std::sin(b)); }

// The smooth switch-on u²·(3 − 2u) of a continuous wave.
double ramp_factor(double t, double ramp) {
    // The negated test also catches a NaN ramp, so zero, negative and NaN all mean full amplitude
    // at once and none reaches the division.
    if (!(ramp > 0)) return 1;
    // Clamping holds the factor at 0 before t = 0 and at 1 after the ramp; a quarter of the way, u
    // = 0.25 gives 0.0625 · 2.5 = 0.15625.
    const double u = std::clamp(t / ramp, 0.0, 1.0);
    return u * u * (3 - 2 * u);
}

}  // namespace

double Waveform::at(double t) const {
    return std::visit(
        [t](const auto& w) -> double {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, Gaussian>) {
                const double tau = (t - w.delay) / w.width;
                // The carrier's phase counts from the delay, so the signal is zero at the
                // envelope's peak.
                return std::sin(two_pi * w.frequency * (t - w.delay)) * std::exp(-tau * tau);
            } else if constexpr (std::is_same_v<W, DifferentiatedGaussian>) {
                const double tau = (t - w.delay) / w.width;
                // The positive extreme comes first: tau = −1/√2 gives 2.3316 · 0.7071 · 0.6065 ≈
                // 1.
                return peak_scale * tau * std::exp(-tau * tau);
            } else {
                const double phase = two_pi * w.frequency * t;
                const double s = ramp_factor(t, w.ramp);
                // This is the real part of amplitude · e^(−i·phase), written out.
                return s * (w.amplitude.real() * std::cos(phase) + w.amplitude.imag() * std::sin(phase));
            }
        },
        form_);
}

// Point sources are driven by `at` and applied currents by this value, so a change to a form here
// must be matched there to keep the real parts equal.
Complex Waveform::complex_at(double t) const {
    return std::visit(
        [t, this](const auto& w) -> Complex {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, Gaussian>) {
                const double tau = (t - w.delay) / w.width;
                // i·e^(−iθ) = sin θ + i·cos θ, hence the imaginary prefactor: θ = π/2 gives i ·
                // (−i) = 1, the sine in `at`.
                return Complex(0, std::exp(-tau * tau)) * turn(-two_pi * w.frequency * (t - w.delay));
            } else if constexpr (std::is_same_v<W, DifferentiatedGaussian>) {
                // With a zero imaginary part, only the real part of a current term's amplitude has
                // an effect.
                return Complex(at(t), 0);
            } else {
                const double s = ramp_factor(t, w.ramp);
                return Complex(s * w.amplitude.real(), s * w.amplitude.imag()) * turn(-two_pi * w.frequency * t);
            }
        },
        form_);
}

std::string Waveform::debug() const {
    // Doubled braces print as single ones.
    return std::visit(
        [](const auto& w) -> std::string {
            using W = std::decay_t<decltype(w)>;
            if constexpr (std::is_same_v<W, Gaussian>) {
                return text::fmt("Gaussian {{ frequency: {:?}, width: {:?}, delay: {:?} }}", w.frequency, w.width,
                                 w.delay);
            } else if constexpr (std::is_same_v<W, DifferentiatedGaussian>) {
                return text::fmt("DifferentiatedGaussian {{ width: {:?}, delay: {:?} }}", w.width, w.delay);
            } else {
                return text::fmt(
                    "Continuous {{ frequency: {:?}, amplitude: Complex {{ re: {:?}, im: {:?} }}, ramp: {:?} }}",
                    w.frequency, w.amplitude.real(), w.amplitude.imag(), w.ramp);
            }
        },
        form_);
}

}  // namespace fdtd
