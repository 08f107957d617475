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

// S(row, col) as a dual, or as a plain complex value when no derivative is
// wanted.
template <class T>
struct EntryT {
    std::size_t row;
    std::size_t col;
    T value;
};

// The non-zero entries of one S-matrix (at most 16: a four-port).
template <class T>
class EntriesT {
public:
    void add(std::size_t row, std::size_t col, const T& v) {
        TAV_ASSERT(count_ < items_.size(), "too many entries");
        items_[count_++] = EntryT<T>{row, col, v};
    }
    // The same value at both (a, b) and (b, a).
    void both(std::size_t a, std::size_t b, const T& v) {
        add(a, b, v);
        add(b, a, v);
    }
    std::span<const EntryT<T>> items() const { return {items_.data(), count_}; }

private:
    std::array<EntryT<T>, 16> items_{};
    std::size_t count_ = 0;
};

using Entry = EntryT<Dual>;
using Entries = EntriesT<Dual>;

// Debug forms of a component's port and parameter lists.
std::string debug_ports(std::span<const Port> ports);
std::string debug_parameters(std::span<const Parameter> parameters);

// The matrix of the entries' derivative parts.
SMatrix derivatives_of(std::size_t n, const Entries& entries);

// Writes the entries' values into a zeroed n × n row-major buffer.
void fill(std::size_t n, const Entries& entries, std::span<Complex> out);
void fill(std::size_t n, const EntriesT<Complex>& entries, std::span<Complex> out);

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

// Refuses an S-matrix of a `kind` at `wavelength` that holds a value that is
// not finite: the component's numbers overflowed.
error::Result<void> finite_values(std::string_view kind, std::span<const Complex> values, units::Wavelength wavelength);

// The base of a closed-form component: `Derived` provides
//   template <class T> EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
//     (for T = Dual and T = Complex)
//   bool has_derivatives(std::span<const double> values) const;
//   const Provenance* stored_provenance() const;   (nullptr: no band check)
// and, when its entries follow guide models,
//   error::Result<void> check_guides(double wavelength_um) const;
//     (refuses a wavelength at which an effective index is not positive
//     and finite), and may provide
//   std::uint32_t guide_faults(std::span<const units::Wavelength>) const;
//     (the same for a block of wavelengths, as lanes: bit w set when
//     check_guides refuses wavelength w)
// and fills kind_, ports_ and parameters_.
template <class Derived>
class ClosedForm : public Component {
public:
    std::string_view kind() const override { return kind_; }
    std::span<const Port> ports() const override { return ports_; }
    std::span<const Parameter> parameters() const override { return parameters_; }

    error::Result<SMatrix> s_matrix(std::span<const double> values, units::Wavelength wavelength) const override {
        TAV_TRY_VOID(checks(values, wavelength));
        SMatrix s = closed_form(ports_.size(), values, [&](std::span<const Dual> p) {
            return self().template entries<Dual>(p, wavelength.um());
        });
        TAV_TRY_VOID(finite_values(kind_, s.values, wavelength));
        return s;
    }

    bool fills_in_place() const override { return true; }
    error::Result<void> s_matrix_into(std::span<const double> values, units::Wavelength wavelength,
                                      std::span<Complex> out) const override {
        TAV_TRY_VOID(checks(values, wavelength));
        const std::size_t m = values.size();
        std::array<Complex, 4> small;
        std::vector<Complex> big;
        std::span<const Complex> p;
        if (m <= small.size()) {
            for (std::size_t k = 0; k < m; ++k) small[k] = Complex(values[k], 0.0);
            p = std::span<const Complex>(small.data(), m);
        } else {
            big.assign(values.begin(), values.end());
            p = big;
        }
        for (auto& z : out) z = Complex(0.0, 0.0);
        fill(ports_.size(), self().template entries<Complex>(p, wavelength.um()), out);
        return finite_values(kind_, out, wavelength);
    }

    // A component that also provides
    //   void entries_lanes(std::span<const double> p, std::span<const units::Wavelength>, std::size_t stride,
    //                      double* re, double* im) const;
    // (every value of its matrix in every lane, zeros included, the same
    // bits as entries<Complex>) is
    // evaluated a block at a time; one that declares
    //   static constexpr bool wavelength_free = true;
    // (its entries ignore the wavelength) once per block, its values copied
    // to every lane; the others wavelength by wavelength.
    // Entries free of the wavelength and no band that refuses some of them.
    bool ignores_wavelength() const override {
        if constexpr (requires { requires Derived::wavelength_free; }) {
            const Provenance* p = self().stored_provenance();
            return p == nullptr || !p->validity;
        }
        return false;
    }
    std::uint32_t s_matrix_lanes(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                 std::size_t stride, double* re, double* im) const override {
        const std::size_t count = wavelengths.size();
        TAV_ASSERT(count <= 32 && count <= stride, "at most 32 lanes");
        const std::size_t n = ports_.size();
        const auto zero = [&] {
            for (std::size_t v = 0; v < n * n; ++v)
                for (std::size_t w = 0; w < count; ++w) re[v * stride + w] = im[v * stride + w] = 0.0;
        };
        const std::uint32_t all = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
        if (!within(parameters_, values)) {
            zero();
            return all;
        }
        std::uint32_t failed = 0;
        if (const Provenance* p = self().stored_provenance(); p != nullptr && p->validity)
            for (std::size_t w = 0; w < count; ++w)
                if (!check_validity(kind_, *p, wavelengths[w])) failed |= std::uint32_t{1} << w;
        if constexpr (requires { self().guide_faults(wavelengths); })
            failed |= self().guide_faults(wavelengths);
        else if constexpr (requires { self().check_guides(1.0); })
            for (std::size_t w = 0; w < count; ++w)
                if (!self().check_guides(wavelengths[w].um())) failed |= std::uint32_t{1} << w;
        if constexpr (requires { self().entries_lanes(values, wavelengths, stride, re, im); }) {
            self().entries_lanes(values, wavelengths, stride, re, im);
        } else if constexpr (requires { requires Derived::wavelength_free; }) {
            const std::size_t m = values.size();
            std::array<Complex, 4> small;
            std::vector<Complex> big;
            if (m > small.size()) big.assign(values.begin(), values.end());
            for (std::size_t k = 0; k < m && m <= small.size(); ++k) small[k] = Complex(values[k], 0.0);
            const std::span<const Complex> p = m <= small.size() ? std::span<const Complex>(small.data(), m)
                                                                  : std::span<const Complex>(big);
            if (count > 0) {
                // The matrix once (as s_matrix_into makes it), then in every lane.
                std::array<Complex, 16> one_small;
                std::vector<Complex> one_big;
                if (n * n > one_small.size()) one_big.resize(n * n);
                const std::span<Complex> one = n * n <= one_small.size() ? std::span<Complex>(one_small.data(), n * n)
                                                                         : std::span<Complex>(one_big);
                for (auto& z : one) z = Complex(0.0, 0.0);
                fill(n, self().template entries<Complex>(p, wavelengths[0].um()), one);
                for (std::size_t v = 0; v < n * n; ++v) {
                    double* r = re + v * stride;
                    double* i = im + v * stride;
                    for (std::size_t w = 0; w < count; ++w) {
                        r[w] = one[v].real();
                        i[w] = one[v].imag();
                    }
                }
            }
        } else {
            zero();
            std::vector<Complex> p(values.begin(), values.end());
            for (std::size_t w = 0; w < count; ++w) {
                if (failed & (std::uint32_t{1} << w)) continue;
                // The entries live until the loop ends (items() refers into them).
                const auto entries = self().template entries<Complex>(p, wavelengths[w].um());
                for (const auto& e : entries.items()) {
                    TAV_ASSERT(e.row < n && e.col < n, "port out of range");
                    re[(e.row * n + e.col) * stride + w] = e.value.real();
                    im[(e.row * n + e.col) * stride + w] = e.value.imag();
                }
            }
        }
        for (std::size_t w = 0; w < count; ++w)
            if (failed & (std::uint32_t{1} << w))
                for (std::size_t v = 0; v < n * n; ++v) re[v * stride + w] = im[v * stride + w] = 0.0;
        return failed;
    }

    error::Result<std::optional<std::vector<SMatrix>>> derivatives(std::span<const double> values,
                                                                   units::Wavelength wavelength) const override {
        TAV_TRY_VOID(checks(values, wavelength));
        if (!self().has_derivatives(values)) return std::optional<std::vector<SMatrix>>{};
        return std::optional<std::vector<SMatrix>>(closed_form_derivatives(
            ports_.size(), values,
            [&](std::span<const Dual> p) { return self().template entries<Dual>(p, wavelength.um()); }));
    }

protected:
    std::string kind_;
    std::vector<Port> ports_;
    std::vector<Parameter> parameters_;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    error::Result<void> checks(std::span<const double> values, units::Wavelength wavelength) const {
        TAV_TRY_VOID(check(kind_, parameters_, values));
        if (const Provenance* p = self().stored_provenance())
            TAV_TRY_VOID(check_validity(kind_, *p, wavelength));
        if constexpr (requires { self().check_guides(1.0); })
            TAV_TRY_VOID(self().check_guides(wavelength.um()));
        return {};
    }
};

}  // namespace circuit::components
