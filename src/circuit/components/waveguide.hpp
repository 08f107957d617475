// src/circuit/components/waveguide.hpp — the guide model and the two-port
// closed-form components: straight waveguide, circular bend, phase shifter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "circuit/components/closed_form.hpp"
#include "mode/polarization.hpp"

namespace circuit::components::waveguide {

// A guide at a reference wavelength; n_eff is second order in λ about it.
struct Dispersion {
    units::Wavelength wavelength;          // λ₀, µm
    double effective_index = 0;            // n₀
    double group_index = 0;                // n_g
    double dispersion = 0;                 // D, ps/(nm km)
    double loss_db_per_cm = 0;             // propagation loss
    std::optional<mode::Polarization> polarization;

    // n(λ) = n₀ + (λ − λ₀)(n₀ − n_g)/λ₀ − ½ (c D / (λ₀ 10¹²)) (λ − λ₀)².
    double index_at(double wavelength_um) const;
    // γ(λ) = 2π n(λ)/λ + i a, a the field attenuation per µm.
    Complex gamma(double wavelength_um) const;

    std::string debug() const;
};

// Refuses, for a component of `kind`, a wavelength at which the guide's
// effective index n(λ) is not positive (a model evaluated far from its
// reference wavelength can turn negative) or not finite (it overflows).
error::Result<void> check_index(std::string_view kind, const Dispersion& guide, double wavelength_um);

// dB/cm of power to field attenuation per µm: 10⁻⁴ ln(10)/20.
inline constexpr double db_per_cm_to_field_per_um = 1.151292546497023e-05;
// dB of power to field amplitude exponent: ln(10)/20.
inline constexpr double db_to_field = 0.11512925464970229;

// Ports named in order, each with the guide's mode when its polarization
// is known.
std::vector<Port> guide_ports(std::span<const std::string_view> names, const Dispersion& guide);

class Waveguide final : public ClosedForm<Waveguide> {
public:
    static Waveguide make(const Dispersion& guide);

    std::string debug() const override;
    // Made when asked (a netlist may hold many guides).
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    void entries_lanes(std::span<const double> p, std::span<const units::Wavelength> wavelengths, std::size_t stride,
                       double* re, double* im) const;
    bool has_derivatives(std::span<const double>) const { return true; }
    // A guide reflects nothing: (0, 0) and (1, 1).
    std::span<const std::uint32_t> zero_in_every_lane() const override { return reflections; }
    // A guide holds at every wavelength: no band to check.
    const Provenance* stored_provenance() const { return nullptr; }
    error::Result<void> check_guides(double wavelength_um) const {
        return check_index(kind_, dispersion_, wavelength_um);
    }
    // From the block's propagation constants, which guides of the same
    // dispersion share.
    std::uint32_t guide_faults(std::span<const units::Wavelength> wavelengths) const;

private:
    explicit Waveguide(const Dispersion& g) : dispersion_(g) {}
    static constexpr std::array<std::uint32_t, 2> reflections{0, 3};
    Dispersion dispersion_;
};

class Bend final : public ClosedForm<Bend> {
public:
    static error::Result<Bend> make(const Dispersion& guide, double radius_um);

    std::string debug() const override;
    Provenance provenance() const override { return provenance_; }
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double>) const { return true; }
    const Provenance* stored_provenance() const { return &provenance_; }
    error::Result<void> check_guides(double wavelength_um) const {
        return check_index(kind_, dispersion_, wavelength_um);
    }

private:
    Bend(double r, const Dispersion& g) : radius_(r), dispersion_(g) {}
    double radius_;
    Dispersion dispersion_;
    Provenance provenance_;
};

class PhaseShifter final : public ClosedForm<PhaseShifter> {
public:
    static PhaseShifter make();
    static constexpr bool wavelength_free = true;

    std::string debug() const override;
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double>) const { return true; }
    const Provenance* stored_provenance() const { return nullptr; }

private:
    PhaseShifter() = default;
};

}  // namespace circuit::components::waveguide
