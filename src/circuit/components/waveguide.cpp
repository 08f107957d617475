// src/circuit/components/waveguide.cpp — the guide model, the straight
// waveguide, the circular bend and the phase shifter.
#include "circuit/components/waveguide.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

#include "text/text.hpp"

namespace circuit::components::waveguide {

namespace {

// Models light travelling along a guide and turns it into two-port S-matrices for a straight
// piece, an arc and a pure phase. The index expanded around a reference wavelength gives a complex
// propagation constant, and the elements exponentiate it over their length. The straight guide can
// also fill a whole block of wavelengths at once, drawing on a per-thread store of phase
// constants, and must give the same bits there as one wavelength at a time. Index checks are
// separate from the matrix calculation, which itself reports no errors.
constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr Complex i_unit(0.0, 1.0);

// The propagation constants 2π n(λ)/λ of a block of at most 32
// wavelengths. The guides of a circuit mostly share one dispersion and see
// the same block one after another, so the last block's constants are kept
// per thread and reused when the guide and the wavelengths are the same to
// the bit (the same operations on the same bits give the same bits).
struct PropagationLanes {
    // Together with the wavelengths this is the key of the stored block. The guide's loss is left
    // out because beta does not depend on it.
    std::array<double, 4> guide{};  // λ₀, n₀, n_g, D
    std::array<double, 32> wavelengths{};
    std::array<double, 32> beta{};
    // Bit w belongs to wavelength w: faults in lanes 0 and 2 give 5.
    std::uint32_t faults = 0;  // the lanes whose n(λ) is not positive and finite
    std::size_t count = 0;  // 0: nothing kept
};

// Callers must pass at most 32 wavelengths, as the arrays are not bounds-checked. The returned
// reference points at the thread's single stored block, so the next call on this thread with
// another guide or block overwrites what it shows.
const PropagationLanes& propagation_lanes(const Dispersion& g, std::span<const units::Wavelength> ws) {
    thread_local PropagationLanes kept;
    const std::size_t count = ws.size();
    const std::array<double, 4> guide{g.wavelength.um(), g.effective_index, g.group_index, g.dispersion};
    // Only the first count elements are ever set, compared or copied.
    std::array<double, 32> wl;
    for (std::size_t w = 0; w < count; ++w) wl[w] = ws[w].um();
    // The count is compared first, so memcmp looks only at lanes that were filled. Comparing bytes
    // treats 0.0 and −0.0 as different, which costs a recalculation, and lets identical NaNs
    // match, which a floating-point comparison would not.
    if (count == 0 || count != kept.count || std::memcmp(guide.data(), kept.guide.data(), sizeof guide) != 0 ||
        std::memcmp(wl.data(), kept.wavelengths.data(), count * sizeof(double)) != 0) {
        kept.faults = 0;
        for (std::size_t w = 0; w < count; ++w) {
            const double n = g.index_at(wl[w]);
            // Same order of operations as in Waveguide::entries; regrouping it in one place could
            // change the last bit and make block and single results differ.
            kept.beta[w] = two_pi * n / wl[w];
            // A faulty lane still gets a beta; the mask is the only sign that it is unusable.
            if (!(std::isfinite(n) && n > 0)) kept.faults |= std::uint32_t{1} << w;
        }
        kept.guide = guide;
        std::copy_n(wl.data(), count, kept.wavelengths.data());
        kept.count = count;
    }
    return kept;
}

}  // namespace

// Second-order expansion about the reference wavelength. The slope (n − n_g)/λ₀ follows from the
// definition of the group index, the curvature −cD/λ₀ from that of D. With n 2.4, n_g 4.2 and D 0
// at 1.55 µm, moving to 1.56 µm gives 2.4 − 0.01 · 1.8/1.55 ≈ 2.3884.
double Dispersion::index_at(double wl) const {
    const double l0 = wavelength.um();
    const double d = wl - l0;
    const double c = 299792458.0;
    // With c in m/s, D in ps/(nm km) and λ₀ in µm, the curvature comes out per square metre; 1e12
    // brings it to per square micrometre to match d.
    return effective_index + d * (effective_index - group_index) / l0 - 0.5 * (c * dispersion / (l0 * 1e12)) * d * d;
}

// The real part is phase per µm and the imaginary part field loss per µm. A positive imaginary
// part makes e^(iγL) shrink with length.
Complex Dispersion::gamma(double wl) const {
    return {two_pi * index_at(wl) / wl, loss_db_per_cm * db_per_cm_to_field_per_um};
}

// Guards against the expansion being stretched too far. For the guide with n 2.4 and n_g 4.2 at
// 1.55 µm and no D, the line falls to zero near 3.62 µm, and beyond that the index is refused.
error::Result<void> check_index(std::string_view kind, const Dispersion& g, double wl) {
    const double n = g.index_at(wl);
    if (std::isfinite(n) && n > 0) return {};
    // The guide's numbers may lie far from any index (an n_g of 1e300): they
    // are written as sizes far from the ordinary are, "1.00e300", rather than
    // in hundreds of digits.
    const auto b = [](double x) { return text::brief(x); };
    const double l0 = g.wavelength.um();
    // Handled before the sign, so that overflow and NaN get their own message rather than being
    // reported as a non-positive index.
    if (!std::isfinite(n))
        return error::invalid(
            "component", text::fmt("a {}'s effective index overflows at {} um: n(λ) is {}, not a finite value, from "
                                   "n_eff {}, n_g {} and D {} ps/(nm km) at {} um",
                                   kind, b(wl), n, b(g.effective_index), b(g.group_index), b(g.dispersion), b(l0)));
    return error::invalid("component",
                          text::fmt("a {}'s effective index must be positive, got {} at {} um: n(λ) is second order "
                                    "in λ about n_eff {}, n_g {} and D {} ps/(nm km) at {} um",
                                    kind, b(n), b(wl), b(g.effective_index), b(g.group_index), b(g.dispersion), b(l0)));
}

std::string Dispersion::debug() const {
    return "Dispersion { wavelength: " + wavelength.debug() + ", effective_index: " + text::debug_num(effective_index) +
           ", group_index: " + text::debug_num(group_index) + ", dispersion: " + text::debug_num(dispersion) +
           ", loss_db_per_cm: " + text::debug_num(loss_db_per_cm) + ", polarization: " +
           (polarization ? "Some(" + std::string(mode::name(*polarization)) + ")" : std::string("None")) + " }";
}

std::vector<Port> guide_ports(std::span<const std::string_view> names, const Dispersion& g) {
    std::vector<Port> out;
    for (std::string_view n : names) {
        Port p{std::string(n), std::nullopt};
        // Without a known polarization the port is still created, but carries no mode.
        if (g.polarization) p.mode = PortMode{*g.polarization, 0, g.effective_index, g.group_index, g.wavelength};
        out.push_back(std::move(p));
    }
    return out;
}

// ---- waveguide ------------------------------------------------------------------

Waveguide Waveguide::make(const Dispersion& g) {
    Waveguide w(g);
    w.kind_ = "waveguide";
    const std::string_view names[] = {"o1", "o2"};
    w.ports_ = guide_ports(names, g);
    // Starts the loss parameter from the guide's own loss; a negative or NaN loss becomes 0, so
    // the default does not fall below the parameter's minimum.
    const double loss = g.loss_db_per_cm > 0 ? g.loss_db_per_cm : 0.0;
    w.parameters_ = {Parameter{"length", "µm", 10, 0, 100000}, Parameter{"loss", "dB/cm", loss, 0, 1000}};
    return w;
}

Provenance Waveguide::provenance() const {
    const Dispersion& g = dispersion_;
    return Provenance{
        Fidelity::Analytic,
        text::fmt("a uniform waveguide, e^(iγL): n_eff {}, n_g {}, D {} ps/(nm km) at {} um, {} dB/cm (n_eff second "
                  "order in λ: G. P. Agrawal, Nonlinear Fiber Optics, 2013, Eqs. 3.5-3.6, "
                  "doi:10.1016/C2011-0-00045-5)",
                  g.effective_index, g.group_index, g.dispersion, g.wavelength.um(), g.loss_db_per_cm),
        0.0, std::nullopt};
}

template <class T>
EntriesT<T> Waveguide::entries(std::span<const T> p, double wl) const {
    const T& length = p[0];
    const T& loss = p[1];
    // Only the phase constant comes from the guide. Loss is read from p[1] instead of gamma, so
    // changing the parameter replaces the guide's loss rather than adding to it.
    const double beta = two_pi * dispersion_.index_at(wl) / wl;
    T t;
    if constexpr (std::is_same_v<T, Complex>) {
        // The operations of the general form below on real parameters,
        // written out as entries_lanes does them.
        t = dual::exp(Complex(0.0 - db_per_cm_to_field_per_um * (loss.real() * length.real()), beta * length.real()));
    } else {
        t = dual::exp(Complex(0.0, beta) * length - db_per_cm_to_field_per_um * (loss * length));
    }
    EntriesT<T> e;
    e.add(1, 0, t);
    e.add(0, 1, t);
    return e;
}

// Writes four rows of stride values, ordered (0, 0), (0, 1), (1, 0), (1, 1). Needs count at most
// 32 and at most stride, so that the input row does not overlap the output row, which exp_i's
// restrict pointers forbid.
void Waveguide::entries_lanes(std::span<const double> p, std::span<const units::Wavelength> ws, std::size_t stride,
                              double* re, double* im) const {
    const std::size_t count = ws.size();
    // The exponents in the rows of (0, 0), which are cleared after.
    double* x = re;
    double* y = im;
    // Attenuation is the same at every wavelength, which lets exp_i take its path with a single
    // real exponential.
    const double field = 0.0 - db_per_cm_to_field_per_um * (p[1] * p[0]);
    const std::array<double, 32>& beta = propagation_lanes(dispersion_, ws).beta;
    for (std::size_t w = 0; w < count; ++w) {
        x[w] = field;
        y[w] = beta[w] * p[0];
    }
    // (0, 1), then the same values at (1, 0).
    kernel::exp_i(x, y, re + stride, im + stride, count);
    // Both directions transmit alike, so the second is copied rather than computed.
    std::copy_n(re + stride, count, re + 2 * stride);
    std::copy_n(im + stride, count, im + 2 * stride);
    // Clearing has to follow exp_i, because until then row 0 holds its arguments. Row 3 has not
    // been written before this.
    for (std::size_t v : {std::size_t{0}, std::size_t{3}}) {  // no reflection
        std::fill_n(re + v * stride, count, 0.0);
        std::fill_n(im + v * stride, count, 0.0);
    }
}

// Uses the same stored block as entries_lanes, so calling both in turn for one guide and block
// computes the indices once.
std::uint32_t Waveguide::guide_faults(std::span<const units::Wavelength> ws) const {
    return propagation_lanes(dispersion_, ws).faults;
}

std::string Waveguide::debug() const {
    return "Waveguide { dispersion: " + dispersion_.debug() + ", ports: " + debug_ports(ports_) +
           ", parameters: " + debug_parameters(parameters_) + ", provenance: " + provenance().debug() + " }";
}

// ---- bend -------------------------------------------------------------------------

error::Result<Bend> Bend::make(const Dispersion& g, double radius) {
    // The radius is fixed for the life of the bend and so is checked here; only the angle is a
    // parameter.
    if (!(std::isfinite(radius) && radius > 0))
        return error::invalid("bend", text::fmt("the radius must be positive, got {} um", radius));
    Bend b(radius, g);
    b.kind_ = "bend";
    const std::string_view names[] = {"o1", "o2"};
    b.ports_ = guide_ports(names, g);
    b.parameters_ = {Parameter{"angle", "°", 90, 0, 360}};
    // Radius and guide do not change after this, so the text can be stored instead of rebuilt.
    b.provenance_ = Provenance{
        Fidelity::Analytic,
        text::fmt("a circular bend of radius {} um, e^(iγRθ): n_eff {}, n_g {} along the arc at {} um, {} dB/cm", radius,
                  g.effective_index, g.group_index, g.wavelength.um(), g.loss_db_per_cm),
        0.0, std::nullopt};
    return b;
}

template <class T>
EntriesT<T> Bend::entries(std::span<const T> p, double wl) const {
    // Converts degrees to arc length: radius 10 µm and 90° give about 15.708 µm.
    const T arc = p[0] * (radius_ * std::numbers::pi / 180.0);
    // Loss here is the guide's own, through gamma. Curvature adds none, so a bend matches a
    // straight piece of the same arc length and loss.
    const T t = dual::exp((i_unit * dispersion_.gamma(wl)) * arc);
    EntriesT<T> e;
    e.add(1, 0, t);
    e.add(0, 1, t);
    return e;
}

std::string Bend::debug() const {
    return "Bend { radius: " + text::debug_num(radius_) + ", dispersion: " + dispersion_.debug() +
           ", ports: " + debug_ports(ports_) + ", parameters: " + debug_parameters(parameters_) +
           ", provenance: " + provenance_.debug() + " }";
}

// ---- phase shifter ------------------------------------------------------------

PhaseShifter PhaseShifter::make() {
    PhaseShifter s;
    s.kind_ = "phase shifter";
    s.ports_ = circuit::ports({"o1", "o2"});
    // The range is one full turn either way, −2π to 2π.
    s.parameters_ = {Parameter{"phase", "rad", 0, -6.283185307179586, 6.283185307179586}};
    return s;
}

Provenance PhaseShifter::provenance() const {
    return Provenance{Fidelity::Analytic, "an ideal phase shifter, e^(iφ)", 0.0, std::nullopt};
}

template <class T>
EntriesT<T> PhaseShifter::entries(std::span<const T> p, double) const {
    // A real phase leaves the magnitude at 1 and both directions get the same factor; π gives −1.
    // The wavelength is ignored.
    const T t = dual::exp(i_unit * p[0]);
    EntriesT<T> e;
    e.add(1, 0, t);
    e.add(0, 1, t);
    return e;
}

std::string PhaseShifter::debug() const {
    return "PhaseShifter { ports: " + debug_ports(ports_) + ", parameters: " + debug_parameters(parameters_) + " }";
}

}  // namespace circuit::components::waveguide

// Both forms of every entries function: with derivatives and without.
namespace circuit::components {
// Other source files see only the declarations, so each element and number type in use has to be
// instantiated here.
template EntriesT<Dual> waveguide::Waveguide::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> waveguide::Waveguide::entries<Complex>(std::span<const Complex>, double) const;
template EntriesT<Dual> waveguide::Bend::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> waveguide::Bend::entries<Complex>(std::span<const Complex>, double) const;
template EntriesT<Dual> waveguide::PhaseShifter::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> waveguide::PhaseShifter::entries<Complex>(std::span<const Complex>, double) const;
}  // namespace circuit::components
