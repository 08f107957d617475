// src/facade/spectrum.hpp — the flat spectrum that crosses to Python, and
// the time-convention word of S-parameter exchanges.
#pragma once

#include <complex>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/spectrum.hpp"
#include "error/error.hpp"

namespace facade {

// Port names, wavelengths in µm and every S-matrix flattened: wavelength k,
// row i, column j at s[(k·n + i)·n + j].
struct Spectrum {
    std::vector<std::string> ports;
    std::vector<double> wavelengths;
    std::vector<std::complex<double>> s;

    static Spectrum of(const circuit::Spectrum& spectrum);
    // Checks that s holds nλ·n·n values.
    static error::Result<Spectrum> make(std::vector<std::string> ports, std::vector<double> wavelengths,
                                        std::vector<std::complex<double>> s);
    error::Result<circuit::Spectrum> to_library() const;
};

// "physics" (false) or "engineering" (true), in any ASCII letter case.
error::Result<bool> parse_convention(std::string_view name);

}  // namespace facade
