// src/mode/slab.cpp — the guided modes of a three-layer dielectric slab.
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "mode/slab.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "text/text.hpp"
#include "units/units.hpp"

namespace mode::slab {

namespace {

constexpr double kUlp = 0x1p-52;

}  // namespace

error::Result<Slab> Slab::make(double below, double core, double above, double thickness) {
    auto index_ok = [](double n) { return std::isfinite(n) && n >= 1; };
    if (!index_ok(below) || !index_ok(core) || !index_ok(above))
        return error::invalid("slab", text::fmt("indices must be finite and at least 1, got {}, {}, {}", below, core, above));
    if (!(below < core && above < core))
        return error::invalid("slab", text::fmt("the core ({}) must have the highest index, not {} and {}", core, below, above));
    if (!(std::isfinite(thickness) && thickness > 0))
        return error::invalid("slab", text::fmt("the thickness must be positive, got {}", units::Length{thickness}));
    return Slab{below, core, above, thickness};
}

namespace {

// The phase across the core at a trial index and the root search, shared by
// the count and the modes.
struct Phase {
    const Slab& slab;
    double k0, r, rb, ra;

    Phase(const Slab& s, Polarization polarization, double wavelength)
        : slab(s), k0(2 * std::numbers::pi / wavelength), r(std::max(s.below, s.above)) {
        const bool tm = polarization == Polarization::Tm;
        rb = tm ? (s.core / s.below) * (s.core / s.below) : 1.0;
        ra = tm ? (s.core / s.above) * (s.core / s.above) : 1.0;
    }
    double kappa(double n) const { return k0 * std::sqrt(std::max(slab.core * slab.core - n * n, 0.0)); }
    double gb(double n) const { return k0 * std::sqrt(std::max(n * n - slab.below * slab.below, 0.0)); }
    double ga(double n) const { return k0 * std::sqrt(std::max(n * n - slab.above * slab.above, 0.0)); }
    // Falls as n rises; mode m solves f = m·π.
    double f(double n) const {
        const double k = kappa(n);
        return slab.thickness * k - std::atan2(rb * gb(n), k) - std::atan2(ra * ga(n), k);
    }
};

// The number of m ≥ 0 with cutoff > m·π, decided by the same comparison the
// mode loop makes.
std::uint64_t count_below(double cutoff) {
    if (!(cutoff > 0)) return 0;
    const double q = std::ceil(cutoff / std::numbers::pi);
    if (!(q < 0x1p53)) return UINT64_MAX;  // also +inf and NaN
    auto m = static_cast<std::uint64_t>(q);
    while (m > 0 && !(cutoff > static_cast<double>(m - 1) * std::numbers::pi)) --m;
    while (cutoff > static_cast<double>(m) * std::numbers::pi) ++m;
    return m;
}

// Mode m, found by bisection of the phase to the last bit (the mode exists:
// the phase at cutoff passes m·π).
SlabMode mode_of(const Phase& ph, std::size_t m, Polarization polarization) {
    const Slab& s = ph.slab;
    const double core = s.core, r = ph.r;
    const double target = static_cast<double>(m) * std::numbers::pi;
    double n_eff;
    if (!(core - r > kUlp * core)) {
        n_eff = (core + r) / 2;
    } else {
        double lo = r, hi = core;
        for (;;) {
            const double mid = (lo + hi) / 2;
            if (!(mid > lo && mid < hi)) {
                n_eff = mid;
                break;
            }
            if (ph.f(mid) > target)
                lo = mid;
            else
                hi = mid;
            if (hi - lo <= kUlp * core) {
                n_eff = (lo + hi) / 2;
                break;
            }
        }
    }
    return SlabMode{s, m, n_eff, ph.kappa(n_eff), ph.gb(n_eff), ph.ga(n_eff), polarization};
}

}  // namespace

std::uint64_t Slab::mode_count(Polarization polarization, double wavelength) const {
    const Phase ph(*this, polarization, wavelength);
    return count_below(ph.f(ph.r));
}

std::vector<SlabMode> Slab::modes(Polarization polarization, double wavelength) const {
    return *halt::unstopped(modes_until(polarization, wavelength, {}));
}

halt::Outcome<std::vector<SlabMode>> Slab::modes_until(Polarization polarization, double wavelength,
                                                       const halt::Ask& until) const {
    const Phase ph(*this, polarization, wavelength);
    const double r = ph.r;
    std::vector<SlabMode> out;
    const double cutoff = ph.f(r);
    // The count is that of the loop below (the same comparison): held
    // exactly, when it is a count at all.
    if (const std::uint64_t count = count_below(cutoff); count < out.max_size()) out.reserve(count);
    // The stop is asked before the first root, then each roots_per_question
    // roots found.
    halt::LocalMeter found(until, static_cast<double>(roots_per_question));
    for (std::size_t m = 0; cutoff > static_cast<double>(m) * std::numbers::pi; ++m) {
        if (m == 0 ? found.ask() : found.add(1)) return halt::stopped;
        out.push_back(mode_of(ph, m, polarization));
    }
    return out;
}

std::optional<SlabMode> Slab::fundamental(Polarization polarization, double wavelength) const {
    const Phase ph(*this, polarization, wavelength);
    if (!(ph.f(ph.r) > 0.0)) return std::nullopt;
    return mode_of(ph, 0, polarization);
}

double SlabMode::profile(double x) const {
    double a, b;
    if (polarization == Polarization::Te) {
        a = 1;
        b = gamma_below / kappa;
    } else {
        const double ratio = slab.core / slab.below;
        a = kappa / (ratio * ratio * gamma_below);
        b = 1;
    }
    const double d = slab.thickness;
    if (x < 0) return a * std::exp(gamma_below * x);
    if (x <= d) return a * std::cos(kappa * x) + b * std::sin(kappa * x);
    return (a * std::cos(kappa * d) + b * std::sin(kappa * d)) * std::exp(-gamma_above * (x - d));
}

}  // namespace mode::slab
