// src/circuit/components/coupler.hpp — the ideal 2 × 2 coupler and the
// directional coupler of two supermodes.
//
// Ports o1, o2 on one side, o3, o4 on the other: o1 → o4 and o2 → o3 run
// straight through, o1 → o3 and o2 → o4 cross over.
#pragma once

#include "circuit/components/waveguide.hpp"

namespace circuit::components::coupler {

using waveguide::Dispersion;

class Coupler final : public ClosedForm<Coupler> {
public:
    static Coupler make();
    static constexpr bool wavelength_free = true;
    // The coupler with an excess loss in dB (±0 or positive and finite).
    static error::Result<Coupler> with_excess_loss(Coupler c, double decibels);

    std::string debug() const override;
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    // No derivatives at coupling 0 or 1, where √ has an infinite slope.
    bool has_derivatives(std::span<const double> values) const { return values[0] > 0 && values[0] < 1; }
    const Provenance* stored_provenance() const { return nullptr; }
    double excess_loss() const { return excess_loss_; }

private:
    Coupler() = default;
    double excess_loss_ = 0;
};

struct Supermodes {
    Dispersion even;
    Dispersion odd;
};

class DirectionalCoupler final : public ClosedForm<DirectionalCoupler> {
public:
    static error::Result<DirectionalCoupler> make(const Supermodes& modes);

    std::string debug() const override;
    Provenance provenance() const override { return provenance_; }
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double>) const { return true; }
    const Provenance* stored_provenance() const { return &provenance_; }

private:
    explicit DirectionalCoupler(const Supermodes& m) : modes_(m) {}
    Supermodes modes_;
    Provenance provenance_;
};

}  // namespace circuit::components::coupler

namespace circuit::components::splitter {

// The ideal 1 × 2 Y-branch: o1 the stem, o2 and o3 the arms.
class YBranch final : public ClosedForm<YBranch> {
public:
    static YBranch make();
    static constexpr bool wavelength_free = true;

    std::string debug() const override;
    Provenance provenance() const override;
    template <class T>
    EntriesT<T> entries(std::span<const T> p, double wavelength_um) const;
    bool has_derivatives(std::span<const double>) const { return true; }
    const Provenance* stored_provenance() const { return nullptr; }

private:
    YBranch() = default;
};

}  // namespace circuit::components::splitter
