// src/compact/touchstone/touchstone.hpp — Touchstone network-parameter files.
//
// A `Touchstone` record holds the content of one file, Version 1.1 or 2.0:
// the reference resistance of each port, the frequencies in Hz, one n x n
// complex matrix per frequency and the syntax choices the file made. It is
// read from a path or a text (every refusal located by line), checked,
// converted to and from the S-matrix spectra of circuits, and written back
// as text or to a file.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/spectrum.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "units/units.hpp"

namespace compact::touchstone {

// The most significant digits a number is written with (a double's 17).
inline constexpr std::size_t max_significant_digits = 17;

using Complex = std::complex<double>;

// The kind of network parameters.
enum class Parameter { S, Y, Z, H, G };
// The unit of the frequency column.
enum class FrequencyUnit { Hz, KHz, MHz, GHz };
// How a complex value is written: real and imaginary part; magnitude and
// angle in degrees; magnitude in decibels (20 log10) and angle in degrees.
enum class NumberFormat { RI, MA, DB };
// Which part of each matrix the file lists (Lower and Upper: one triangle
// of a symmetric matrix).
enum class MatrixFormat { Full, Lower, Upper };

// The names files and messages use: "S", "GHz", "RI", "Full".
std::string_view name(Parameter p);
std::string_view name(FrequencyUnit u);
std::string_view name(NumberFormat f);
std::string_view name(MatrixFormat f);
// The factor from the unit to Hz.
double factor(FrequencyUnit u);

// A matrix of network parameters stored by rows in one flat vector:
// row r, column c is values[r·cols + c].
struct Matrix {
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<Complex> values;

    static Matrix square(std::size_t n) { return Matrix{n, n, std::vector<Complex>(n * n)}; }
    Complex& operator()(std::size_t r, std::size_t c) { return values[r * cols + c]; }
    const Complex& operator()(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
    bool operator==(const Matrix&) const = default;
};

// The bytes of text (read, checked, split, converted, rendered or written)
// between two questions, whatever the phase: a count fixed by the text, never
// by the clock.
inline constexpr std::size_t poll_bytes = std::size_t{1} << 22;

// The largest file `Touchstone::read` accepts: 2 GiB. A larger file is
// refused before anything is allocated for it.
inline constexpr std::uint64_t max_file_bytes = std::uint64_t{1} << 31;

// The content of one Touchstone file.
struct Touchstone {
    std::vector<double> reference;    // ohms, one per port
    std::vector<double> frequencies;  // Hz, strictly increasing
    std::vector<Matrix> matrices;     // one n x n matrix per frequency: (r, c) holds N(r+1)(c+1)
    std::uint64_t noise_frequencies = 0;  // noise lines read and discarded
    bool version_two = false;
    bool order_12_21 = false;  // two-port order N11 N12 N21 N22 (else N11 N21 N12 N22)
    NumberFormat number_format = NumberFormat::MA;
    MatrixFormat matrix_format = MatrixFormat::Full;
    FrequencyUnit unit = FrequencyUnit::GHz;
    Parameter parameter = Parameter::S;
    // What a record read from a text holds that no spectrum takes, located
    // for the refusals of `spectrum`: the first frequency whose wavelength is
    // not positive and finite (`index` the frequency), and the first value
    // that is not finite (`index` its matrix), each with the words that name
    // it as written and its line. Absent for records made otherwise.
    struct Flaw {
        std::size_t index = 0;
        std::string where;
    };
    std::optional<Flaw> frequency_flaw;
    std::optional<Flaw> value_flaw;

    // The port count: the rows of the first matrix (0 without matrices).
    std::size_t ports() const { return matrices.empty() ? 0 : matrices.front().rows; }

    // ---- reading ----
    // Reads the file (a regular file of at most `max_file_bytes`, UTF-8),
    // takes the port count from a ".sNp" extension when it has one, and
    // parses it with the path as the source name.
    static error::Result<Touchstone> read(const std::filesystem::path& path);
    // The same, asking `until` once every `poll_bytes` of work (the file
    // itself is read whole first): stopped once it has answered true.
    static halt::Outcome<Touchstone> read_until(const std::filesystem::path& path, const halt::Ask& until);
    // Parses a text; `expected_ports` fixes the port count of a Version 1.1
    // text and must agree with a Version 2.0 text's [Number of Ports].
    static error::Result<Touchstone> parse_named(std::string_view text, std::optional<std::uint64_t> expected_ports,
                                                 std::string_view name);
    // The port count a file name's ".sNp" extension gives (N ≥ 1), if any.
    static std::optional<std::uint64_t> ports_from_name(const std::filesystem::path& path);

    // ---- checks and conversions ----
    // Validates a record; `InvalidValue` "touchstone data" on the first fault.
    error::Result<void> check() const;
    // A checked S-parameter record of this system's defaults (50 ohms per
    // port, Version 2.0, 12_21, RI, Full, Hz) from frequencies in Hz and
    // their matrices.
    static error::Result<Touchstone> s_parameters(std::vector<double> frequencies, std::vector<Matrix> matrices);
    // The vacuum wavelength of every frequency in µm, in the record's order.
    error::Result<std::vector<units::Wavelength>> wavelengths() const;
    // The spectrum of an S-parameter record, ports "o1" to "oN", every value
    // conjugated when `conjugate` is set (a file in the e^(+jωt) convention).
    error::Result<circuit::Spectrum> spectrum(bool conjugate) const&;
    // The same, taking the record's matrices over instead of copying them.
    error::Result<circuit::Spectrum> spectrum(bool conjugate) &&;
    // The same, asking `until` once every `poll_bytes` of values: stopped
    // once it has answered true.
    halt::Outcome<circuit::Spectrum> spectrum(bool conjugate, const halt::Ask& until) &&;
    // A checked record of a spectrum: frequencies ascending (wavelengths
    // descending), values conjugated when `conjugate` is set.
    static error::Result<Touchstone> from_spectrum(const circuit::Spectrum& spectrum, bool conjugate);
    // The same, taking the spectrum's matrices over instead of copying them.
    static error::Result<Touchstone> from_spectrum(circuit::Spectrum&& spectrum, bool conjugate);
    // The same, asking `until` once every `poll_bytes` of values: stopped
    // once it has answered true.
    static halt::Outcome<Touchstone> from_spectrum(circuit::Spectrum&& spectrum, bool conjugate,
                                                   const halt::Ask& until);

    // ---- writing ----
    // The record as Touchstone text, numbers in their shortest round-trip
    // form or with `significant_digits` (1 to 17) digits.
    error::Result<std::string> write(std::optional<std::size_t> significant_digits) const;
    // Writes the text to `path`: into a new file in the same folder that then
    // replaces the target, so the old content survives any failure.
    error::Result<void> write_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> significant_digits) const;
    // The same, asking `until` once every `poll_bytes` of text rendered or
    // written: stopped once it has answered true, the target left as it
    // was and the new file removed.
    halt::Outcome<void> write_file_until(const std::filesystem::path& path,
                                         std::optional<std::size_t> significant_digits,
                                         const halt::Ask& until) const;
};

// The bytes that writing the record `from_spectrum` makes of `frequencies`
// matrices of `ports` ports holds for its text at most, beside the record:
// nothing past 2^64.
std::optional<std::uint64_t> spectrum_text_bytes(std::uint64_t frequencies, std::uint64_t ports);

}  // namespace compact::touchstone
