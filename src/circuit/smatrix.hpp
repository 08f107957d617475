// src/circuit/smatrix.hpp — the square complex scattering matrix of a circuit
// element, and the descriptive records a component publishes about itself.
//
// S(row, col) is the outgoing wave at port `row` for a unit incoming wave at
// port `col`; ports are counted in the component's port order. Phases follow
// the physics convention: propagation over L multiplies by e^(+iβL).
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "mode/polarization.hpp"
#include "units/units.hpp"

namespace circuit {

using Complex = std::complex<double>;

// An n × n complex matrix stored by rows in one flat vector:
// S(row, col) = values[row·n + col]. The 0 × 0 matrix is valid.
struct SMatrix {
    std::size_t n = 0;
    std::vector<Complex> values;

    // The n × n matrix of zeros.
    static SMatrix zeros(std::size_t n);
    // A matrix from its rows: every row must have as many values as there are
    // rows (checked first, row by row), then every value must be finite.
    static error::Result<SMatrix> from_rows(std::vector<std::vector<Complex>> rows);
    // S(row, col) = f(row, col), f called once per entry in row-major order.
    template <class F>
    static SMatrix from_fn(std::size_t n, F&& f) {
        SMatrix s = zeros(n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) s.values[r * n + c] = f(r, c);
        return s;
    }

    // Element access; a row or column not below n is a programming error.
    const Complex& operator()(std::size_t row, std::size_t col) const {
        TAV_ASSERT(row < n && col < n, "port out of range");
        return values[row * n + col];
    }
    Complex& operator()(std::size_t row, std::size_t col) {
        TAV_ASSERT(row < n && col < n, "port out of range");
        return values[row * n + col];
    }

    // The largest |S(i,j) − S(j,i)| over all pairs, or NaN when a difference
    // is not a number (such a matrix is not reciprocal). 0 for n ≤ 1.
    double reciprocity_error() const;

    // Diagnostic text form.
    std::string debug() const;

    bool operator==(const SMatrix&) const = default;
};

// The guided mode a port carries.
struct PortMode {
    mode::Polarization polarization = mode::Polarization::Te;
    std::size_t order = 0;
    double effective_index = 0;
    std::optional<double> group_index;
    units::Wavelength wavelength;

    std::string debug() const;
    bool operator==(const PortMode&) const = default;
};

// One port of a component: its name and, when known, its mode.
struct Port {
    std::string name;
    std::optional<PortMode> mode;

    std::string debug() const;
    bool operator==(const Port&) const = default;
};

// A numeric parameter of a component with its inclusive range.
struct Parameter {
    std::string name;
    std::string unit;
    double default_value = 0;
    double min = 0;
    double max = 0;

    std::string debug() const;
};

// How a model was obtained, in this order (a compiled circuit reports the
// first of its instances' fidelities in this order).
enum class Fidelity { Analytic, Compact, TwoD, ThreeD, Measured };
std::string_view name(Fidelity f);

// Where a model comes from and where it holds.
struct Provenance {
    Fidelity fidelity = Fidelity::Analytic;
    std::string source;
    std::optional<double> error;
    // (shortest, longest) in µm; absent means no limit.
    std::optional<std::pair<double, double>> validity;

    std::string debug() const;
};

}  // namespace circuit
