// Lossless Lorentz media: the fit of one pole, the frequency a dispersive
// grid rings at against the discrete dispersion relation, and a long run
// that stays bounded.
#include <cmath>
#include <complex>
#include <numbers>

#include "fdtd/harminv.hpp"
#include "fdtd/media.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
namespace media = fdtd::media;

namespace {

constexpr double two_pi = 2 * std::numbers::pi;

// Every E value of the grid (but those held at zero) in one group of
// resonance w0 with ε∞ = a and strength b.
media::LorentzFit pole(double w0) {
    media::LorentzFit f;
    f.poles = {{w0, 1.0}};
    return f;
}

void make_uniform(Simulation& s, double w0, double a, double b) {
    media::Group g = media::lorentz_group(pole(w0), s.dt);
    for (unsigned c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.e[c].size(); ++m)
            if (s.masks[c][m] != 0) media::add_entry(g, s.masks, s.e_coefficients, c, m, a, b, s.dt);
    s.media.groups.push_back(std::move(g));
    s.recheck();
}

}  // namespace

// A silica-like Sellmeier sampled across a band is met by one pole to far
// better than 1e-4 in index; the fitted medium's stepped response is what
// the fit says at each sample.
TEST(LorentzMedia, OnePoleFitsASmoothBand) {
    const double dt = 0.01;
    std::vector<double> omegas, eps;
    for (int k = 0; k < 9; ++k) {
        const double l = 1.7 - 0.3 * k / 8.0;  // 1.7 … 1.4 µm, ω rising
        const double l2 = l * l;
        omegas.push_back(two_pi / l);
        eps.push_back(1 + 0.6961663 * l2 / (l2 - 0.0684043 * 0.0684043) + 0.4079426 * l2 / (l2 - 0.1162414 * 0.1162414) +
                      0.8974794 * l2 / (l2 - 9.896161 * 9.896161));
    }
    const auto fit = media::fit_lorentz(omegas, eps, dt);
    ASSERT_TRUE(fit.has_value());
    EXPECT_LT(fit->index_error, 1e-5);
    EXPECT_GE(fit->eps_inf, 1.0);
    for (const auto& [w0, strength] : fit->poles) {
        EXPECT_GT(strength, 0.0);
        EXPECT_LE(w0 * dt, 1.0);
        EXPECT_TRUE(w0 >= 1.5 * omegas.back() || w0 <= omegas.front() / 1.5) << w0;
    }
    double worst = 0;
    for (std::size_t k = 0; k < omegas.size(); ++k)
        worst = std::max(worst, std::abs(std::sqrt(fit->eps_inf + fit->dispersive(omegas[k], dt)) - std::sqrt(eps[k])));
    EXPECT_EQ(worst, fit->index_error);
    // A medium whose permittivity falls with frequency has no passive fit.
    std::vector<double> falling(eps.rbegin(), eps.rend());
    EXPECT_FALSE(media::fit_lorentz(omegas, falling, dt).has_value());
}

// A standing wave along x in a uniform dispersive medium rings at the root
// ω of the discrete dispersion relation
//   (2/dt·sin(ωdt/2))²·ε(ω) = (2/dx·sin(k·dx/2))²,  ε(ω) = a + b·r(ω),
// with r the stepped response: the recursion steps exactly that
// permittivity. A frozen medium of ε(ω₀) at some other ω₀ rings elsewhere.
TEST(LorentzMedia, RingsAtTheDiscreteDispersionRelation) {
    const std::size_t nx = 40;
    const double dx = 0.05;
    Simulation s = build(grid(nx, 1, 1, dx, dx, dx), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.9);
    const double w0 = 10;  // rad per µm/c: well above the wave's (about 1.1)
    const double a = 2.0, b = 6.0;
    make_uniform(s, w0, a, b);
    const double k = two_pi / (static_cast<double>(nx) * dx);
    for (std::size_t i = 0; i < nx; ++i) s.e[1][i] = std::sin(k * static_cast<double>(i) * dx);
    s.recheck();
    s.probes.push_back(fdtd::Probe{{}, 3, fdtd::Field::E, fdfd::three::Axis::Y});
    for (int n = 0; n < 6000; ++n) s.step();
    std::vector<std::complex<double>> samples;
    for (double v : s.probes[0].values) samples.emplace_back(v, 0);
    // The root by bisection on ω (in rad per µm/c).
    const double kk = 2 / dx * std::sin(k * dx / 2);
    const auto mismatch = [&](double w) {
        const double big = 2 / s.dt * std::sin(w * s.dt / 2);
        return big * big * (a + b * media::stepped_response(w0, w, s.dt)) - kk * kk;
    };
    double lo = 0.01, hi = kk / std::sqrt(a);  // ε(ω) > a: the root lies below kk/√a
    for (int i = 0; i < 200; ++i) (mismatch((lo + hi) / 2) > 0 ? hi : lo) = (lo + hi) / 2;
    const double expected = (lo + hi) / 2 / two_pi;  // c/µm
    auto found = fdtd::harmonic::harmonic_inversion(samples, s.dt, 0.5 * expected, 1.5 * expected);
    ASSERT_TRUE(found.has_value());
    ASSERT_FALSE(found->empty());
    const auto strongest = *std::max_element(found->begin(), found->end(), [](const auto& x, const auto& y) {
        return std::abs(x.amplitude) < std::abs(y.amplitude);
    });
    EXPECT_NEAR(strongest.frequency, expected, 1e-6 * expected);
    EXPECT_LT(std::abs(strongest.decay), 1e-6);  // lossless
}

// A million steps of a small dispersive grid from random fields, with poles
// above and below the grid's frequencies, stay bounded: no gain, no
// instability of the recursion.
TEST(LorentzMedia, AMillionStepsStayBounded) {
    Simulation s = build(grid(3, 3, 3), ends(Periodic{0}, Periodic{0}, Periodic{0}), 0.99);
    scramble(s, 7);
    const double top = 1 / s.dt;  // the largest resonance a fit takes
    // Half the values with a pole above the grid's band, half below.
    media::Group above = media::lorentz_group(pole(top), s.dt), below = media::lorentz_group(pole(0.5), s.dt);
    for (unsigned c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.e[c].size(); ++m)
            media::add_entry(m % 2 ? above : below, s.masks, s.e_coefficients, c, m, m % 2 ? 1.0 : 12.0,
                             m % 2 ? 10.0 : 3.0, s.dt);
    s.media.groups.push_back(std::move(above));
    s.media.groups.push_back(std::move(below));
    s.recheck();
    double start = 0;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t m = 0; m < s.e[c].size(); ++m)
            start = std::max({start, std::abs(s.e[c][m]), std::abs(s.h[c][m])});
    double peak = 0;
    for (int chunk = 0; chunk < 1000; ++chunk) {
        for (int n = 0; n < 1000; ++n) s.step();
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t m = 0; m < s.e[c].size(); ++m) peak = std::max({peak, std::abs(s.e[c][m]), std::abs(s.h[c][m])});
    }
    EXPECT_EQ(s.steps, 1000000u);
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LT(peak, 100 * start);
}
