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

// Succeeds for a loss per round trip of at least 0 dB; errors are
// `InvalidValue` "ring".
error::Result<void> check_round_trip_loss(double decibels);

// The extra loss per round trip, taken the same way by both rings.
template <class Ring>
class RoundTripLoss {
public:
    // The ring with an extra loss per round trip in dB (±0 or positive).
    static error::Result<Ring> with_round_trip_loss(Ring ring, double decibels) {
        TAV_TRY_VOID(check_round_trip_loss(decibels));
        static_cast<RoundTripLoss&>(ring).round_trip_loss_ = decibels;
        return ring;
    }

protected:
    double round_trip_loss_ = 0;
};

// Ports in, through.
class AllPassRing final : public ClosedForm<AllPassRing>, public RoundTripLoss<AllPassRing> {
public:
    static error::Result<AllPassRing> make(const Dispersion& guide);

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
};

// Ports in, through, add, drop.
class AddDropRing final : public ClosedForm<AddDropRing>, public RoundTripLoss<AddDropRing> {
public:
    static error::Result<AddDropRing> make(const Dispersion& guide);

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
};

}  // namespace circuit::components::ring
