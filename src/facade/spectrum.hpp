// src/facade/spectrum.hpp — S-parameter spectra crossing to Python, and
// Touchstone files read and written from outside.
//
// A spectrum crosses as one flat list of values, so that it becomes one
// (nλ, n, n) array: S at wavelength k, row i, column j is at (k·n + i)·n + j.
// A time convention names how a file's phases are meant: "physics" is this
// system's own e^(-iωt), "engineering" the e^(+jωt) of most RF tools; the
// two differ by complex conjugation.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/spectrum.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "run/stop.hpp"

namespace facade {

// The most S-matrix values (nλ·n·n) of one spectrum that crosses to or from
// Python.
inline constexpr std::size_t max_spectrum_values = std::size_t{1} << 28;
// "spectrum" for more wavelengths, or more values for n ports, than that;
// asked before the arrays are copied.
error::Result<void> check_spectrum_size(std::size_t wavelengths, std::size_t ports);

// The passes over a spectrum's matrices go in chunks of this many
// wavelengths, in batches of `spectrum_batch(n)` chunks of n × n matrices
// (about 2^18 values, at least one chunk), the stop asked between batches.
inline constexpr std::size_t spectrum_grain = 4096;
inline std::size_t spectrum_batch(std::size_t n) {
    return std::max<std::size_t>(1, (std::size_t{1} << 18) / std::max<std::size_t>(1, spectrum_grain * n * n));
}

struct Spectrum {
    std::vector<std::string> ports;
    std::vector<double> wavelengths;  // µm
    std::vector<std::complex<double>> s;

    // The flat form of a circuit spectrum.
    static Spectrum of(const circuit::Spectrum& spectrum);
    // The same, asking `until` between pieces of wavelengths: stopped once
    // it has answered true.
    static halt::Outcome<Spectrum> of_until(const circuit::Spectrum& spectrum, const halt::Ask& until);
    // Checks only that `s` holds nλ·n·n values.
    static error::Result<Spectrum> make(std::vector<std::string> ports, std::vector<double> wavelengths,
                                        std::vector<std::complex<double>> s);
    // Back to a circuit spectrum: wavelengths positive and finite, values
    // finite.
    error::Result<circuit::Spectrum> to_library() const;
    // The same, asking `until` between pieces of wavelengths: stopped once
    // it has answered true.
    halt::Outcome<circuit::Spectrum> to_library_until(const halt::Ask& until) const;
};

// Whether a convention name asks for conjugation: "physics" false,
// "engineering" true, in any ASCII letter case.
error::Result<bool> parse_convention(std::string_view name);

// The S-parameters of a Touchstone file, ports "o1" to "oN", one wavelength
// per frequency in the file's order.
error::Result<Spectrum> read_touchstone(const std::filesystem::path& path, std::string_view convention);
// The same, asking `stop` between pieces of the text and between the steps
// after it: stopped once it has stopped.
halt::Outcome<Spectrum> read_touchstone(const std::filesystem::path& path, std::string_view convention,
                                        const run::Stop& stop);

// Writes a spectrum as a Version 2.0 Touchstone file of RI values in Hz
// with 50-ohm references, frequencies ascending; numbers in their shortest
// form or with 1 to 17 significant digits. The file is replaced whole.
error::Result<void> write_touchstone(const std::filesystem::path& path, const Spectrum& spectrum,
                                     std::string_view convention, std::optional<std::size_t> significant_digits);
// The same, asking `stop` between the steps and pieces of the text rendered
// and written: stopped once it has stopped, the file left as it was.
halt::Outcome<void> write_touchstone(const std::filesystem::path& path, const Spectrum& spectrum,
                                     std::string_view convention, std::optional<std::size_t> significant_digits,
                                     const run::Stop& stop);

}  // namespace facade
