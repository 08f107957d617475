// src/circuit/components/ring.cpp — the all-pass and add-drop ring resonators.
#include "circuit/components/ring.hpp"

#include <cmath>

#include "text/text.hpp"

namespace circuit::components::ring {

namespace {

// Computes the transmission of a ring resonator with one or two point couplers from the field a
// wave keeps after a lap. Construction checks the guide first and then sets ports and parameters,
// whose positions the entries functions rely on. For each wavelength the shared lap calculation
// combines the guide's propagation with an additional loss, and the coupler formulas sum the
// endless series of laps in closed form. That extra loss can be set after construction, so the
// provenance text is composed when requested.
constexpr Complex i_unit(0.0, 1.0);
constexpr const char* citation =
    "W. Bogaerts et al., Laser & Photonics Reviews 6, 47 (online 2011-09-19, issue 2012-01), "
    "doi:10.1002/lpor.201100017";

// Requires the index at the guide's reference wavelength to be positive; the index at a requested
// wavelength is tested separately by check_guides. NaN fails these comparisons and is refused as
// well.
error::Result<void> check_guide(const Dispersion& g) {
    if (!(g.effective_index > 0 && g.group_index > 0 && g.loss_db_per_cm >= 0))
        return error::invalid("ring", text::fmt("needs a positive effective and group index and a loss of at least 0, "
                                                "got {}, {} and {} dB/cm",
                                                g.effective_index, g.group_index, g.loss_db_per_cm));
    return {};
}

// a′ = 10^(−loss/20) e^(iγL) and h = 10^(−loss/40) e^(iγL/2).
template <class T>
struct Trip {
    // Field factor of one whole lap, with both phase and loss.
    T full;
    // Field factor of half a lap, which is what separates the two couplers of the add-drop ring.
    T half;
};

template <class T>
Trip<T> trip(const Dispersion& g, double loss, const T& length, double wl) {
    // The imaginary part of gamma holds the guide's loss per length, so multiplying by i turns it
    // into decay. The loss argument comes on top of that, in dB per lap whatever the length.
    const Complex ig = i_unit * g.gamma(wl);
    // The half lap gets its own exponential with halved exponents. A principal root of the full
    // lap would fold the phase into a half plane and give the wrong sign for about half of all lap
    // phases.
    return {std::exp(-waveguide::db_to_field * loss) * dual::exp(ig * length),
            std::exp(-waveguide::db_to_field * loss * 0.5) * dual::exp((0.5 * ig) * length)};
}

// Shared by both rings so that their text differs only in the name and the listed ports and
// parameters.
std::string ring_debug(std::string_view name, const Dispersion& g, double loss, std::span<const Port> ports,
                       std::span<const Parameter> ps) {
    return std::string(name) + " { guide: " + g.debug() + ", round_trip_loss: " + text::debug_num(loss) +
           ", ports: " + debug_ports(ports) + ", parameters: " + debug_parameters(ps) + " }";
}

}  // namespace

// Declared in the header, since the with_round_trip_loss template calls it from there before
// storing the value. Zero of either sign passes; NaN and infinity do not.
error::Result<void> check_round_trip_loss(double db) {
    if (!(std::isfinite(db) && db >= 0))
        return error::invalid("ring", text::fmt("the loss per round trip must be at least 0 dB, got {}", db));
    return {};
}

std::vector<Port> ring_ports(std::span<const std::string_view> names, const Dispersion& guide) {
    return waveguide::guide_ports(names, guide);
}

std::vector<Parameter> ring_parameters(bool add_drop) {
    // The length is the whole circumference; the default equals 2π times 10 µm.
    std::vector<Parameter> p = {Parameter{"length", "µm", 62.83185307179586, 1, 100000},
                                Parameter{"coupling", "", 0.1, 0, 1}};
    // Appended last so that length and coupling keep positions 0 and 1 in both rings, which
    // entries and has_derivatives index directly.
    if (add_drop) p.push_back(Parameter{"coupling_drop", "", 0.1, 0, 1});
    return p;
}

// ---- all-pass ----------------------------------------------------------------

error::Result<AllPassRing> AllPassRing::make(const Dispersion& g) {
    // Checking comes before construction, so a refused guide yields an error and no ring.
    TAV_TRY_VOID(check_guide(g));
    AllPassRing r(g);
    r.kind_ = "all-pass ring";
    const std::string_view names[] = {"in", "through"};
    r.ports_ = ring_ports(names, g);
    r.parameters_ = ring_parameters(false);
    return r;
}

Provenance AllPassRing::provenance() const {
    return Provenance{Fidelity::Analytic,
                      std::string(citation) +
                          text::fmt(", Eq. 1, a point coupler and a ring of n_eff {}, n_g {} at {} um, {} dB/cm and {} "
                                    "dB per round trip",
                                    guide_.effective_index, guide_.group_index, guide_.wavelength.um(),
                                    guide_.loss_db_per_cm, round_trip_loss_),
                      0.0, std::nullopt};
}

template <class T>
EntriesT<T> AllPassRing::entries(std::span<const T> p, double wl) const {
    const Trip<T> t = trip(guide_, round_trip_loss_, p[0], wl);
    // Field passing straight by the coupler; the coupling is a power fraction, so 0.1 gives
    // 0.9487.
    const T tau = dual::sqrt(T(1.0) - p[1]);
    // On resonance without loss t.full is 1 and s is −1: full power with a flipped sign. When the
    // lap factor equals tau the numerator vanishes and no light passes, for coupling 0.1 at about
    // 0.458 dB per lap. The denominator stays off zero while tau times the lap's magnitude is
    // below 1, which some coupling or some loss ensures.
    const T s = (tau - t.full) / (T(1.0) - tau * t.full);
    EntriesT<T> e;
    e.both(1, 0, s);
    return e;
}

std::string AllPassRing::debug() const {
    return ring_debug("AllPassRing", guide_, round_trip_loss_, ports_, parameters_);
}

// ---- add-drop ------------------------------------------------------------------

error::Result<AddDropRing> AddDropRing::make(const Dispersion& g) {
    TAV_TRY_VOID(check_guide(g));
    AddDropRing r(g);
    r.kind_ = "add-drop ring";
    const std::string_view names[] = {"in", "through", "add", "drop"};
    r.ports_ = ring_ports(names, g);
    r.parameters_ = ring_parameters(true);
    return r;
}

Provenance AddDropRing::provenance() const {
    return Provenance{Fidelity::Analytic,
                      std::string(citation) +
                          text::fmt(", Eqs. 5-6 as fields, two point couplers and a ring of n_eff {}, n_g {} at {} um, "
                                    "{} dB/cm and {} dB per round trip",
                                    guide_.effective_index, guide_.group_index, guide_.wavelength.um(),
                                    guide_.loss_db_per_cm, round_trip_loss_),
                      0.0, std::nullopt};
}

template <class T>
EntriesT<T> AddDropRing::entries(std::span<const T> p, double wl) const {
    const Trip<T> t = trip(guide_, round_trip_loss_, p[0], wl);
    const T tau1 = dual::sqrt(T(1.0) - p[1]);
    const T tau2 = dual::sqrt(T(1.0) - p[2]);
    const T k1 = dual::sqrt(p[1]);
    const T k2 = dual::sqrt(p[2]);
    // The common denominator sums all laps, each of which passes both couplers once.
    const T d = T(1.0) - tau1 * tau2 * t.full;
    EntriesT<T> e;
    // Without loss, equal couplings make this zero on resonance, since tau1 equals tau2 and t.full
    // is 1.
    e.both(1, 0, (tau1 - tau2 * t.full) / d);
    e.both(3, 2, (tau2 - tau1 * t.full) / d);
    // The minus sign is the product of the two crossing factors i. With both couplings 0.1, no
    // loss and a half lap of 1, this is −0.1 / (1 − 0.9) = −1, so all power reaches the drop port.
    const T cross = -(k1 * k2 * t.half) / d;
    // In to drop and add to through share one value, as each crosses both couplers and travels
    // half a lap. Reflections, in to add and through to drop get no entry.
    e.both(3, 0, cross);
    e.both(1, 2, cross);
    return e;
}

std::string AddDropRing::debug() const {
    return ring_debug("AddDropRing", guide_, round_trip_loss_, ports_, parameters_);
}

}  // namespace circuit::components::ring

// Both forms of every entries function: with derivatives and without.
namespace circuit::components {
// Needed because the template bodies are visible only in this source file.
template EntriesT<Dual> ring::AllPassRing::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> ring::AllPassRing::entries<Complex>(std::span<const Complex>, double) const;
template EntriesT<Dual> ring::AddDropRing::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> ring::AddDropRing::entries<Complex>(std::span<const Complex>, double) const;
}  // namespace circuit::components
