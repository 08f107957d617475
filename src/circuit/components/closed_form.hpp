// src/circuit/components/closed_form.hpp — the drivers that turn a
// component's list of S-matrix entries over dual numbers into its S-matrix
// and its exact derivatives, and the base every closed-form component
// shares.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "circuit/component.hpp"
#include "circuit/components/dual.hpp"

namespace circuit::components {

using dual::Dual;

// S(row, col) as a dual.
struct Entry {
    std::size_t row;
    std::size_t col;
    Dual value;
};

// The non-zero entries of one S-matrix (at most 16: a four-port).
class Entries {
public:
    void add(std::size_t row, std::size_t col, const Dual& v) {
        TAV_ASSERT(count_ < items_.size(), "too many entries");
        items_[count_++] = Entry{row, col, v};
    }
    // The same value at both (a, b) and (b, a).
    void both(std::size_t a, std::size_t b, const Dual& v) {
        add(a, b, v);
        add(b, a, v);
    }
    std::span<const Entry> items() const { return {items_.data(), count_}; }

private:
    std::array<Entry, 16> items_{};
    std::size_t count_ = 0;
};

// Debug forms of a component's port and parameter lists.
std::string debug_ports(std::span<const Port> ports);
std::string debug_parameters(std::span<const Parameter> parameters);

// The matrix of the entries' derivative parts.
SMatrix derivatives_of(std::size_t n, const Entries& entries);

// Writes the entries' values into a zeroed n × n row-major buffer.
void fill(std::size_t n, const Entries& entries, std::span<Complex> out);

// The S-matrix for the values.
template <class F>
SMatrix closed_form(std::size_t n, std::span<const double> values, F&& f) {
    const auto duals = Dual::seeded(values, std::nullopt);
    SMatrix s = SMatrix::zeros(n);
    fill(n, f(std::span<const Dual>(duals)), s.values);
    return s;
}

// One derivative matrix per value, each from one evaluation seeded at it.
template <class F>
std::vector<SMatrix> closed_form_derivatives(std::size_t n, std::span<const double> values, F&& f) {
    std::vector<SMatrix> out;
    out.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto duals = Dual::seeded(values, k);
        out.push_back(derivatives_of(n, f(std::span<const Dual>(duals))));
    }
    return out;
}

// The base of a closed-form component: `Derived` provides
//   Entries entries(std::span<const Dual> p, double wavelength_um) const;
//   bool has_derivatives(std::span<const double> values) const;
//   const Provenance* stored_provenance() const;   (nullptr: no band check)
// and fills kind_, ports_ and parameters_.
template <class Derived>
class ClosedForm : public Component {
public:
    std::string_view kind() const override { return kind_; }
    std::span<const Port> ports() const override { return ports_; }
    std::span<const Parameter> parameters() const override { return parameters_; }

    error::Result<SMatrix> s_matrix(std::span<const double> values, units::Wavelength wavelength) const override {
        if (auto c = checks(values, wavelength); !c) return error::fail(std::move(c.error()));
        return closed_form(ports_.size(), values, [&](std::span<const Dual> p) {
            return self().entries(p, wavelength.um());
        });
    }

    bool fills_in_place() const override { return true; }
    error::Result<void> s_matrix_into(std::span<const double> values, units::Wavelength wavelength,
                                      std::span<Complex> out) const override {
        if (auto c = checks(values, wavelength); !c) return c;
        const std::size_t m = values.size();
        std::array<Dual, 4> small;
        std::vector<Dual> big;
        std::span<const Dual> p;
        if (m <= small.size()) {
            for (std::size_t k = 0; k < m; ++k) small[k] = Dual(values[k]);
            p = std::span<const Dual>(small.data(), m);
        } else {
            big = Dual::seeded(values, std::nullopt);
            p = big;
        }
        for (auto& z : out) z = Complex(0.0, 0.0);
        fill(ports_.size(), self().entries(p, wavelength.um()), out);
        return {};
    }

    error::Result<std::optional<std::vector<SMatrix>>> derivatives(std::span<const double> values,
                                                                   units::Wavelength wavelength) const override {
        if (auto c = checks(values, wavelength); !c) return error::fail(std::move(c.error()));
        if (!self().has_derivatives(values)) return std::optional<std::vector<SMatrix>>{};
        return std::optional<std::vector<SMatrix>>(closed_form_derivatives(
            ports_.size(), values, [&](std::span<const Dual> p) { return self().entries(p, wavelength.um()); }));
    }

protected:
    std::string kind_;
    std::vector<Port> ports_;
    std::vector<Parameter> parameters_;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    error::Result<void> checks(std::span<const double> values, units::Wavelength wavelength) const {
        if (auto c = check(kind_, parameters_, values); !c) return c;
        if (const Provenance* p = self().stored_provenance())
            if (auto v = check_validity(kind_, *p, wavelength); !v) return v;
        return {};
    }
};

}  // namespace circuit::components
