// src/circuit/components/ring.hpp — all-pass and add-drop ring resonators
// with point couplers [[τ, iκ], [iκ, τ]].
#pragma once

#include "circuit/components/waveguide.hpp"

namespace circuit::components::ring {

using waveguide::Dispersion;

// Ports named in order, each with the guide's mode when it is known.
std::vector<Port> ring_ports(std::span<const std::string_view> names, const Dispersion& guide);
// length, coupling and, for the add-drop ring, coupling_drop.
std::vector<Parameter> ring_parameters(bool add_drop);

// Ports in, through.
class AllPassRing final : public ClosedForm<AllPassRing> {
public:
    static error::Result<AllPassRing> make(const Dispersion& guide);
    // The ring with an extra loss per round trip in dB (±0 or positive).
    static error::Result<AllPassRing> with_round_trip_loss(AllPassRing ring, double decibels);

    std::string debug() const override;
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double> values) const { return values[1] > 0 && values[1] < 1; }
    const Provenance* stored_provenance() const { return nullptr; }
    error::Result<void> check_guides(double wavelength_um) const {
        return waveguide::check_index(kind_, guide_, wavelength_um);
    }

private:
    explicit AllPassRing(const Dispersion& g) : guide_(g) {}
    Dispersion guide_;
    double round_trip_loss_ = 0;
};

// Ports in, through, add, drop.
class AddDropRing final : public ClosedForm<AddDropRing> {
public:
    static error::Result<AddDropRing> make(const Dispersion& guide);
    static error::Result<AddDropRing> with_round_trip_loss(AddDropRing ring, double decibels);

    std::string debug() const override;
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double> values) const {
        return values[1] > 0 && values[1] < 1 && values[2] > 0 && values[2] < 1;
    }
    const Provenance* stored_provenance() const { return nullptr; }
    error::Result<void> check_guides(double wavelength_um) const {
        return waveguide::check_index(kind_, guide_, wavelength_um);
    }

private:
    explicit AddDropRing(const Dispersion& g) : guide_(g) {}
    Dispersion guide_;
    double round_trip_loss_ = 0;
};

}  // namespace circuit::components::ring
