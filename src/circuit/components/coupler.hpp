// src/circuit/components/coupler.hpp — the ideal 2 × 2 coupler and the
// directional coupler of two supermodes.
//
// Ports o1, o2 on one side, o3, o4 on the other: o1 → o4 and o2 → o3 run
// straight through, o1 → o3 and o2 → o4 cross over.
#pragma once

#include "circuit/components/waveguide.hpp"

namespace circuit::components::coupler {

using waveguide::Dispersion;

// The values of a 2 × 2 coupler's matrix that no wave takes: back out of its
// own side (o1, o2 to o1, o2 and o3, o4 to o3, o4).
inline constexpr std::array<std::uint32_t, 8> same_side{0, 1, 4, 5, 10, 11, 14, 15};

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
    std::span<const std::uint32_t> zero_in_every_lane() const override { return same_side; }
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
    std::span<const std::uint32_t> zero_in_every_lane() const override { return same_side; }
    const Provenance* stored_provenance() const { return &provenance_; }
    error::Result<void> check_guides(double wavelength_um) const {
        TAV_TRY_VOID(waveguide::check_index(kind_, modes_.even, wavelength_um));
        return waveguide::check_index(kind_, modes_.odd, wavelength_um);
    }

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
    // The reflections, and arm to arm.
    std::span<const std::uint32_t> zero_in_every_lane() const override { return untaken; }
    const Provenance* stored_provenance() const { return nullptr; }

private:
    YBranch() = default;
    static constexpr std::array<std::uint32_t, 5> untaken{0, 4, 5, 7, 8};
};

}  // namespace circuit::components::splitter
