// src/fdtd/waveform.hpp — the time signals that drive every FDTD source.
//
// Times in µm/c, frequencies in c/µm; the phase convention is e^(−iωt). Each
// form gives a real value (`at`) and a complex value (`complex_at`) whose real
// part is the real value.
#pragma once

#include <string>
#include <variant>

#include "fdtd/field.hpp"

namespace fdtd {

// A carrier at `frequency` under the envelope exp(−((t − delay)/width)²).
struct Gaussian {
    double frequency = 0;
    double width = 1;
    double delay = 0;
};
// The time derivative of a Gaussian, scaled to extreme values ±1, no carrier.
struct DifferentiatedGaussian {
    double width = 1;
    double delay = 0;
};
// A continuous wave of complex amplitude switched on smoothly over `ramp`.
struct Continuous {
    double frequency = 0;
    Complex amplitude{1, 0};
    double ramp = 0;
};

class Waveform {
public:
    using Form = std::variant<Gaussian, DifferentiatedGaussian, Continuous>;

    Waveform(Gaussian g) : form_(g) {}
    Waveform(DifferentiatedGaussian g) : form_(g) {}
    Waveform(Continuous c) : form_(c) {}

    const Form& form() const { return form_; }
    // Whether the form has a carrier frequency (`Gaussian`, `Continuous`).
    bool has_carrier() const { return !std::holds_alternative<DifferentiatedGaussian>(form_); }

    double at(double t) const;
    Complex complex_at(double t) const;

    // Gaussian { frequency: 0.645, width: 3.0, delay: 18.0 }
    std::string debug() const;

private:
    Form form_;
};

}  // namespace fdtd
