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

std::vector<SlabMode> Slab::modes(Polarization polarization, double wavelength) const {
    const double k0 = 2 * std::numbers::pi / wavelength;
    const double r = std::max(below, above);
    const bool tm = polarization == Polarization::Tm;
    const double rb = tm ? (core / below) * (core / below) : 1.0;
    const double ra = tm ? (core / above) * (core / above) : 1.0;
    auto kappa = [&](double n) { return k0 * std::sqrt(std::max(core * core - n * n, 0.0)); };
    auto gb = [&](double n) { return k0 * std::sqrt(std::max(n * n - below * below, 0.0)); };
    auto ga = [&](double n) { return k0 * std::sqrt(std::max(n * n - above * above, 0.0)); };
    // The phase across the core, falling as n rises; mode m solves f = m·π.
    auto f = [&](double n) {
        const double k = kappa(n);
        return thickness * k - std::atan2(rb * gb(n), k) - std::atan2(ra * ga(n), k);
    };
    std::vector<SlabMode> out;
    const double cutoff = f(r);
    const bool degenerate = !(core - r > kUlp * core);
    for (std::size_t m = 0; cutoff > static_cast<double>(m) * std::numbers::pi; ++m) {
        const double target = static_cast<double>(m) * std::numbers::pi;
        double n_eff;
        if (degenerate) {
            n_eff = (core + r) / 2;
        } else {
            double lo = r, hi = core;
            for (;;) {
                const double mid = (lo + hi) / 2;
                if (!(mid > lo && mid < hi)) {
                    n_eff = mid;
                    break;
                }
                if (f(mid) > target)
                    lo = mid;
                else
                    hi = mid;
                if (hi - lo <= kUlp * core) {
                    n_eff = (lo + hi) / 2;
                    break;
                }
            }
        }
        out.push_back(SlabMode{*this, m, n_eff, kappa(n_eff), gb(n_eff), ga(n_eff), polarization});
    }
    return out;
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
