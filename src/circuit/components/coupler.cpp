// src/circuit/components/coupler.cpp — the ideal 2 × 2 coupler and the directional coupler of two supermodes.
#include "circuit/components/coupler.hpp"

#include <cmath>

#include "text/text.hpp"

namespace circuit::components::coupler {

namespace {
// Builds the S-matrix entries of three lossy or lossless power splitters from closed formulas. A
// factory fixes kind, port order and parameter ranges; the entries templates then read parameter
// values by position and write fields by port index, so the order in the factory and the indices
// in entries must change together. Two of the models ignore the wavelength, while the supermode
// one evaluates its two guides at each wavelength asked for. Each formula is written once for a
// generic number type and yields plain values or values with a derivative.
constexpr Complex i_unit(0.0, 1.0);
}

Coupler Coupler::make() {
    Coupler c;
    c.kind_ = "coupler";
    // The position here is the matrix index used in entries: o1 is 0 and o4 is 3.
    c.ports_ = circuit::ports({"o1", "o2", "o3", "o4"});
    c.parameters_ = {Parameter{"coupling", "", 0.5, 0, 1}};
    return c;
}

error::Result<Coupler> Coupler::with_excess_loss(Coupler c, double db) {
    // Written as a negated condition so that NaN is refused too; the finite test is what stops an
    // infinite loss. The coupler is taken by value, so the result is a changed copy.
    if (!(std::isfinite(db) && db >= 0))
        return error::invalid("coupler", text::fmt("the excess loss must be at least 0 dB, got {}", db));
    c.excess_loss_ = db;
    return c;
}

// Built on each call because with_excess_loss can change the quoted loss after make;
// stored_provenance accordingly returns null.
Provenance Coupler::provenance() const {
    return Provenance{Fidelity::Analytic,
                      text::fmt("an ideal 2 × 2 coupler, through √(1 − κ²), across iκ (W. Bogaerts et al. 2012, "
                                "doi:10.1002/lpor.201100017, section 2.1), {} dB excess loss",
                                excess_loss_),
                      0.0, std::nullopt};
}

template <class T>
EntriesT<T> Coupler::entries(std::span<const T> p, double) const {
    // The loss scales all four paths equally, so it leaves the splitting ratio alone: 20 dB gives
    // a field factor of 0.1.
    const double a = std::exp(-waveguide::db_to_field * excess_loss_);
    const T& k2 = p[0];
    // The coupling is a power fraction, hence the roots for fields. At 0.5 without loss, t is
    // 0.7071 and x is 0.7071i, so each output carries half the power and the two sum to 1. The
    // factor i on the crossing path is what keeps the lossless matrix unitary.
    const T t = a * dual::sqrt(T(1.0) - k2);
    const T x = (i_unit * a) * dual::sqrt(k2);
    EntriesT<T> e;
    e.both(3, 0, t);
    e.both(2, 1, t);
    e.both(2, 0, x);
    e.both(3, 1, x);
    return e;
}

std::string Coupler::debug() const {
    return "Coupler { excess_loss: " + text::debug_num(excess_loss_) + ", ports: " + debug_ports(ports_) +
           ", parameters: " + debug_parameters(parameters_) + " }";
}

error::Result<DirectionalCoupler> DirectionalCoupler::make(const Supermodes& m) {
    const double le = m.even.wavelength.um();
    // Both indices are taken at the even mode's reference wavelength, so the odd mode may be
    // specified at another one. The negated test below also refuses a NaN difference.
    const double dn = m.even.index_at(le) - m.odd.index_at(le);
    if (!(dn > 0))
        return error::invalid("directional coupler",
                              text::fmt("the even supermode's index must be above the odd one's, got {} and {}",
                                        m.even.effective_index, m.odd.effective_index));
    // The length over which the two modes slip by π and the power has crossed fully. With 1.55 µm
    // and an index difference of 0.01 it is 77.5 µm.
    const double l_pi = le / (2.0 * dn);
    DirectionalCoupler d(m);
    d.kind_ = "directional coupler";
    d.ports_ = circuit::ports({"o1", "o2", "o3", "o4"});
    // Half the cross-over length makes the default an even split at the reference wavelength. The
    // upper bound grows with weak coupling: 77.5 µm keeps 10000, while 775 µm raises it to 15500.
    d.parameters_ = {Parameter{"length", "µm", l_pi / 2, 0, 20 * l_pi > 10000 ? 20 * l_pi : 10000}};
    d.provenance_ = Provenance{
        Fidelity::Analytic,
        "coupled-mode theory from two supermodes (K. Okamoto, Fundamentals of Optical Waveguides, 2006, "
        "Eqs. 4.1-4.11, doi:10.1016/B978-0-12-525096-2.X5000-4): n_eff " +
            text::fmt("{:.6} and {:.6} at {} um, cross-over length {:.3} um", m.even.effective_index,
                      m.odd.effective_index, le, l_pi),
        0.0, std::nullopt};
    return d;
}

template <class T>
EntriesT<T> DirectionalCoupler::entries(std::span<const T> p, double wl) const {
    const Complex ge = modes_.even.gamma(wl);
    const Complex go = modes_.odd.gamma(wl);
    const Complex mean = 0.5 * (ge + go);
    // Half the sum gives the common phase and loss, half the difference the beating. Unequal mode
    // losses make delta complex, which the complex sine and cosine accept.
    const Complex delta = 0.5 * (ge - go);
    const T& length = p[0];
    const T phase = dual::exp((i_unit * mean) * length);
    // Equal to half the sum of the two modes' e^(iγL), and across to half their difference. At the
    // cross-over length delta times length is π/2, so through vanishes and everything crosses.
    const T through = dual::cos(delta * length) * phase;
    const T across = i_unit * (dual::sin(delta * length) * phase);
    EntriesT<T> e;
    e.both(3, 0, through);
    e.both(2, 1, through);
    e.both(2, 0, across);
    e.both(3, 1, across);
    return e;
}

std::string DirectionalCoupler::debug() const {
    return "DirectionalCoupler { modes: Supermodes { even: " + modes_.even.debug() + ", odd: " + modes_.odd.debug() +
           " }, ports: " + debug_ports(ports_) + ", parameters: " + debug_parameters(parameters_) +
           ", provenance: " + provenance_.debug() + " }";
}

}  // namespace circuit::components::coupler

namespace circuit::components::splitter {

YBranch YBranch::make() {
    YBranch y;
    y.kind_ = "Y-branch";
    y.ports_ = circuit::ports({"o1", "o2", "o3"});
    y.parameters_ = {Parameter{"excess_loss", "dB", 0, 0, 10}};
    return y;
}

Provenance YBranch::provenance() const {
    return Provenance{Fidelity::Analytic,
                      "an ideal Y-branch: the stem's power split equally between the arms, with an excess loss", 0.0,
                      std::nullopt};
}

template <class T>
EntriesT<T> YBranch::entries(std::span<const T> p, double) const {
    // The constant is 1/√2, an equal split of power. A wave entering one arm thus delivers half
    // its power to the stem, and the rest leaves the model. The loss is a parameter here, unlike
    // the coupler's, so it can be differentiated.
    const T t = dual::exp(-waveguide::db_to_field * p[0]) * 0.7071067811865476;
    EntriesT<T> e;
    e.both(1, 0, t);
    e.both(2, 0, t);
    return e;
}

std::string YBranch::debug() const {
    return "YBranch { ports: " + debug_ports(ports_) + ", parameters: " + debug_parameters(parameters_) + " }";
}

}  // namespace circuit::components::splitter

// Both forms of every entries function: with derivatives and without.
namespace circuit::components {
// The template bodies live in this source file, so other translation units link against these
// instantiations; a further number type needs its own line for each class.
template EntriesT<Dual> coupler::Coupler::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> coupler::Coupler::entries<Complex>(std::span<const Complex>, double) const;
template EntriesT<Dual> coupler::DirectionalCoupler::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> coupler::DirectionalCoupler::entries<Complex>(std::span<const Complex>, double) const;
template EntriesT<Dual> splitter::YBranch::entries<Dual>(std::span<const Dual>, double) const;
template EntriesT<Complex> splitter::YBranch::entries<Complex>(std::span<const Complex>, double) const;
}  // namespace circuit::components
