// src/circuit/components/closed_form.cpp — the drivers that turn a
// component's entries over dual numbers into its S-matrix.
#include "circuit/components/closed_form.hpp"

#include <cmath>

#include "text/text.hpp"

namespace circuit::components {

// Turns a component's list of matrix entries into dense row-major matrices, with text forms and an
// overflow check beside it. Dual entries supply either their values or their derivative parts, and
// plain complex entries supply values alone. Positions without an entry are never written by
// `fill`, so its callers zero the buffer first.
std::string debug_ports(std::span<const Port> ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) out += (i ? ", " : "") + ports[i].debug();
    return out + "]";
}

std::string debug_parameters(std::span<const Parameter> ps) {
    std::string out = "[";
    for (std::size_t i = 0; i < ps.size(); ++i) out += (i ? ", " : "") + ps[i].debug();
    return out + "]";
}

// Stops at the first value whose real or imaginary part is infinite or NaN and reports that value.
error::Result<void> finite_values(std::string_view kind, std::span<const Complex> values, units::Wavelength wl) {
    for (const Complex& z : values)
        if (!(std::isfinite(z.real()) && std::isfinite(z.imag())))
            return error::invalid("component", text::fmt("a {}'s S-matrix at {} um holds {}, not a finite value: its "
                                                         "numbers overflow",
                                                         kind, wl.um(), z));
    return {};
}

SMatrix derivatives_of(std::size_t n, const Entries& entries) {
    SMatrix s = SMatrix::zeros(n);
    for (const Entry& e : entries.items()) s(e.row, e.col) = e.value.derivative;
    return s;
}

void fill(std::size_t n, const Entries& entries, std::span<Complex> out) {
    TAV_ASSERT(out.size() == n * n, "port out of range");
    for (const Entry& e : entries.items()) {
        // Both indices need checking: with n = 2, entry (0, 2) would land on out[2], the place of
        // (1, 0), without leaving the buffer.
        TAV_ASSERT(e.row < n && e.col < n, "port out of range");
        out[e.row * n + e.col] = e.value.value;
    }
}

void fill(std::size_t n, const EntriesT<Complex>& entries, std::span<Complex> out) {
    TAV_ASSERT(out.size() == n * n, "port out of range");
    for (const auto& e : entries.items()) {
        TAV_ASSERT(e.row < n && e.col < n, "port out of range");
        out[e.row * n + e.col] = e.value;
    }
}

}  // namespace circuit::components
