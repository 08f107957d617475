// src/circuit/smatrix.cpp — the square complex scattering matrix and a component's descriptive records.
#include "circuit/smatrix.hpp"

#include <cmath>

#include "checked/checked.hpp"
#include "text/text.hpp"

namespace circuit {

// Builds square complex matrices stored row by row in one array, entry (i, j) at values[i * n +
// j], and renders them and a component's descriptive records as text. zeros asserts that n * n
// doesn't overflow, while from_rows reports ragged or non-finite input as an error. The debug
// methods nest, a port's text containing its mode's, and absent optional values print as None.
SMatrix SMatrix::zeros(std::size_t n) {
    const auto count = checked::mul(n, n);
    TAV_ASSERT(count.has_value(), "S-matrix size overflows");
    SMatrix s;
    s.n = n;
    s.values.assign(*count, Complex(0.0, 0.0));
    return s;
}

// All row lengths are checked before any value, so a ragged input holding a NaN is reported as not
// square. No rows at all gives a matrix with n = 0.
error::Result<SMatrix> SMatrix::from_rows(std::vector<std::vector<Complex>> rows) {
    const std::size_t n = rows.size();
    for (const auto& row : rows)
        if (row.size() != n)
            return error::invalid("S-matrix", text::fmt("must be square: {} rows, but a row of {} values", n, row.size()));
    for (const auto& row : rows)
        for (const Complex& z : row)
            if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
                return error::invalid("S-matrix", text::fmt("every value must be finite, got {}", z));
    SMatrix s;
    s.n = n;
    s.values.reserve(n * n);
    for (const auto& row : rows) s.values.insert(s.values.end(), row.begin(), row.end());
    return s;
}

// Returns the largest magnitude of S_ij − S_ji, visiting each pair once below the diagonal, which
// is never read. Off-diagonal entries 0.3 + 0.4i and 0 give 0.5; n of 0 or 1 gives 0.
double SMatrix::reciprocity_error() const {
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) {
            const Complex d = values[i * n + j] - values[j * n + i];
            const double m = std::hypot(d.real(), d.imag());
            // A NaN compares false with worst and would be skipped silently, so it is returned at
            // once.
            if (std::isnan(m)) return m;
            if (m > worst) worst = m;
        }
    return worst;
}

std::string SMatrix::debug() const {
    std::string out = "SMatrix { n: " + std::to_string(n) + ", values: [";
    for (std::size_t k = 0; k < values.size(); ++k) {
        if (k) out += ", ";
        out += "(" + text::debug_num(values[k].real()) + ", " + text::debug_num(values[k].imag()) + ")";
    }
    return out + "] }";
}

namespace {

std::string opt_num(const std::optional<double>& x) {
    return x ? "Some(" + text::debug_num(*x) + ")" : std::string("None");
}

}  // namespace

std::string PortMode::debug() const {
    return "PortMode { polarization: " + std::string(mode::name(polarization)) + ", order: " + std::to_string(order) +
           ", effective_index: " + text::debug_num(effective_index) + ", group_index: " + opt_num(group_index) +
           ", wavelength: " + wavelength.debug() + " }";
}

std::string Port::debug() const {
    return "Port { name: " + text::quoted(name) + ", mode: " + (mode ? "Some(" + mode->debug() + ")" : std::string("None")) +
           " }";
}

std::string Parameter::debug() const {
    return "Parameter { name: " + text::quoted(name) + ", unit: " + text::quoted(unit) +
           ", default: " + text::debug_num(default_value) + ", min: " + text::debug_num(min) +
           ", max: " + text::debug_num(max) + " }";
}

std::string_view name(Fidelity f) {
    switch (f) {
        case Fidelity::Analytic: return "Analytic";
        case Fidelity::Compact: return "Compact";
        case Fidelity::TwoD: return "TwoD";
        case Fidelity::ThreeD: return "ThreeD";
        case Fidelity::Measured: return "Measured";
    }
    // Reached only by a value matching none of the cases; without it such a value would run off
    // the end of the function.
    return "Analytic";
}

std::string Provenance::debug() const {
    std::string v = "None";
    if (validity) v = "Some((" + text::debug_num(validity->first) + ", " + text::debug_num(validity->second) + "))";
    return "Provenance { fidelity: " + std::string(name(fidelity)) + ", source: " + text::quoted(source) +
           ", error: " + opt_num(error) + ", validity: " + v + " }";
}

}  // namespace circuit
