// src/material/material.hpp — optical materials and their dispersion models.
//
// A `Material` is a named dispersion `Model` with the closed band of vacuum
// wavelengths (µm) over which it holds and a `Provenance` record. Everything
// that needs an optical constant asks a material: the facade's index and
// group-index functions, and the job layer that samples permittivity for the
// engines.
//
// Conventions: wavelengths are vacuum wavelengths in µm; ω = 2π/λ (c = 1);
// frequency parameters are in c/µm; photon energies in eV with
// E = 1.239842/λ. The time convention is e^(−iωt): a lossy material has a
// positive imaginary permittivity and an index n + iκ with κ ≥ 0.
//
// Evaluation never allocates and never fails: `Model::permittivity`,
// `Model::index` and `Model::index_and_slope` return whatever the formula
// gives (NaN included) and do not look at the band; `Material::permittivity`
// is the checked entry point.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace material {

// One Sellmeier term B·λ²/(λ² − C²): strength B (dimensionless) and
// resonance wavelength C (µm; squared in the formula).
struct SellmeierTerm {
    double b;
    double c;
    bool operator==(const SellmeierTerm&) const = default;
};

// One Lorentz oscillator Δε·ω₀²/(ω₀² − ω² − iγω): strength Δε, resonance
// and damping as frequencies in c/µm (angular values are 2π times them).
struct LorentzTerm {
    double strength;
    double resonance;
    double damping;
    bool operator==(const LorentzTerm&) const = default;
};

// A natural cubic spline through strictly increasing knots. The second
// derivatives are computed once by `natural`; evaluation is a binary search
// and a constant number of operations, extrapolating with the end pieces.
class Spline {
public:
    // x strictly increasing, y at least as long as x (extra values are
    // ignored). With fewer than three knots the spline is linear.
    static Spline natural(std::vector<double> x, std::vector<double> y);

    struct Value {
        double value;
        double derivative;
    };
    // Value and first derivative at x (outside the knots: the end cubics).
    Value eval(double x) const;

    const std::vector<double>& x() const { return x_; }
    const std::vector<double>& y() const { return y_; }
    const std::vector<double>& m() const { return m_; }
    bool operator==(const Spline&) const = default;

private:
    std::vector<double> x_, y_, m_;
};

// Checks one list of samples against its wavelengths; `name` is the list's
// name in the messages ("n" or "k"). Fails with InvalidValue "table".
error::Result<void> check_samples(std::string_view name, std::span<const double> wavelengths,
                                  std::span<const double> values);

// A tabulated index: n over wavelength (µm) and optionally κ over the same
// wavelengths (absent means κ = 0).
struct Table {
    Spline n;
    std::optional<Spline> k;

    // Checks the n values, then the k values when given, and builds the
    // splines. The first failing check is returned.
    static error::Result<Table> make(std::vector<double> wavelengths, std::vector<double> n,
                                     std::optional<std::vector<double>> k = std::nullopt);
    bool operator==(const Table&) const = default;
};

// The refractive index n + iκ at one wavelength.
struct Index {
    double n;
    double k;
    std::complex<double> complex() const { return {n, k}; }
};

// The index and its slope per µm of wavelength at one wavelength.
struct IndexSlope {
    double n;
    double k;
    double dn;  // dn/dλ, 1/µm
    double dk;  // dκ/dλ, 1/µm
    std::complex<double> index() const { return {n, k}; }
    std::complex<double> slope() const { return {dn, dk}; }
    // The bulk group index n − λ·dn/dλ.
    double group_index(double wavelength_um) const { return n - wavelength_um * dn; }
};

// A dispersion model: a tagged union of ten variants (tag order fixed).
class Model {
public:
    // 0: a fixed complex index n + ik.
    struct Constant {
        double n;
        double k;
        bool operator==(const Constant&) const = default;
    };
    // 1: ε = constant + Σ B·λ²/(λ² − C²).
    struct Sellmeier {
        std::vector<SellmeierTerm> terms;
        double constant = 1.0;
        bool operator==(const Sellmeier&) const = default;
    };
    // 2: n = Σ cᵢ·(1/λ²)^i, c₀ first; ε = n².
    struct Cauchy {
        std::vector<double> coefficients;
        bool operator==(const Cauchy&) const = default;
    };
    // 3: ε = eps_inf − ωp²/(ω² + iγω), plasma and damping in c/µm.
    struct Drude {
        double eps_inf;
        double plasma;
        double damping;
        bool operator==(const Drude&) const = default;
    };
    // 4: ε = eps_inf + Σ Δε·ω₀²/(ω₀² − ω² − iγω).
    struct Lorentz {
        std::vector<LorentzTerm> oscillators;
        double eps_inf;
        bool operator==(const Lorentz&) const = default;
    };
    // 5: splines of n and κ.
    using Table = material::Table;
    // 6: a numbered formula of the public refractive-index database with its
    // coefficients C1, C2, … (the formula gives ε).
    struct Formula {
        std::uint8_t number;
        std::vector<double> coefficients;
        bool operator==(const Formula&) const = default;
    };
    // 7: the real index of an inner model with a tabulated κ.
    struct TabulatedLoss {
        Spline k;
        std::unique_ptr<Model> index;  // never null; deep-copied

        TabulatedLoss(Spline k, Model index);
        TabulatedLoss(const TabulatedLoss& o);
        TabulatedLoss(TabulatedLoss&&) noexcept = default;
        TabulatedLoss& operator=(const TabulatedLoss& o);
        TabulatedLoss& operator=(TabulatedLoss&&) noexcept = default;
        ~TabulatedLoss();
        bool operator==(const TabulatedLoss& o) const;
    };
    // 8: two absorption steps and a pole, in photon energy (eV, eV²).
    struct StepAbsorption {
        double e0, e1, e2;
        double pole_energy;
        double a1, a2;
        double pole_strength;
        bool operator==(const StepAbsorption&) const = default;
    };
    // 9: the modified single-effective-oscillator form (eV).
    struct ModifiedOscillator {
        double e0;
        double ed;
        double eg;
        bool operator==(const ModifiedOscillator&) const = default;
    };

    using Variant = std::variant<Constant, Sellmeier, Cauchy, Drude, Lorentz, Table, Formula,
                                 TabulatedLoss, StepAbsorption, ModifiedOscillator>;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    Model(V&& v) : v_(std::forward<V>(v)) {}

    const Variant& variant() const { return v_; }
    std::size_t tag() const { return v_.index(); }
    template <class V>
    const V* as() const { return std::get_if<V>(&v_); }

    // The complex relative permittivity at λ (µm). No band check, no failure.
    std::complex<double> permittivity(double wavelength_um) const;
    // (n, κ) at λ: the square root of ε with a non-negative imaginary part,
    // or the splines of a table.
    Index index(double wavelength_um) const;
    // (n, κ, dn/dλ, dκ/dλ) at λ: spline derivatives for tables, otherwise a
    // central difference with a step of 1e-4·λ.
    IndexSlope index_and_slope(double wavelength_um) const;

    bool operator==(const Model&) const = default;

private:
    Variant v_;
};

// The square root of ε with a non-negative imaginary part (a gain medium
// gives a negative n and a positive κ).
std::complex<double> root(std::complex<double> eps);

// Where a material's numbers come from.
struct Provenance {
    std::optional<double> temperature;  // K, absent when the source states none
    std::string citation;
    std::string doi;
    std::string database;  // database credit line ": " entry path, or a transcription note
    std::string notes;
    bool operator==(const Provenance&) const = default;
};

// A named dispersion model valid over [shortest, longest] µm. Immutable once
// built; copies are deep.
class Material {
public:
    // Checks the band (finite, not empty) and, for tabulated models, that the
    // table's knots cover it. Fails with InvalidValue "material".
    static error::Result<Material> make(std::string name, Model model, Provenance provenance,
                                        double shortest_um, double longest_um);
    static error::Result<Material> make(std::string_view name, Model model, Provenance provenance,
                                        double shortest_um, double longest_um) {
        return make(std::string(name), std::move(model), std::move(provenance), shortest_um,
                    longest_um);
    }
    static error::Result<Material> make(const char* name, Model model, Provenance provenance,
                                        double shortest_um, double longest_um) {
        return make(std::string(name), std::move(model), std::move(provenance), shortest_um,
                    longest_um);
    }

    const std::string& name() const { return name_; }
    const Model& model() const { return model_; }
    const Provenance& provenance() const { return provenance_; }
    double shortest_um() const { return shortest_; }
    double longest_um() const { return longest_; }

    // ε at λ, or OutsideValidity when λ lies outside [shortest, longest]. A
    // NaN wavelength is not refused here (callers check their wavelengths).
    error::Result<std::complex<double>> permittivity(double wavelength_um) const;

    bool operator==(const Material&) const = default;

private:
    Material(std::string name, Model model, Provenance provenance, double shortest, double longest)
        : name_(std::move(name)), model_(std::move(model)), provenance_(std::move(provenance)),
          shortest_(shortest), longest_(longest) {}

    std::string name_;
    Model model_;
    Provenance provenance_;
    double shortest_;
    double longest_;

    friend Material unchecked_material(std::string, Model, Provenance, double, double);
};

// Builds a material whose parts are known to satisfy every check of `make`
// (the presets and the catalogue's fixed data).
Material unchecked_material(std::string name, Model model, Provenance provenance, double shortest_um,
                            double longest_um);

// The built-in materials; every call builds a fresh copy.
Material silicon();          // "Si", Table of 35 points, 1.2 to 14 µm, 293 K
Material silica();           // "SiO2", three-term Sellmeier, 0.21 to 3.71 µm, 293.15 K
Material silicon_nitride();  // "Si3N4", two-term Sellmeier, 0.31 to 5.504 µm

}  // namespace material
