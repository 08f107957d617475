// src/fdtd/boundaries.cpp — the checks of the CPML grading and the ends' frequency-domain form.
#include "fdtd/boundaries.hpp"

#include <cmath>

#include "text/text.hpp"

namespace fdtd {

std::string Cpml::debug() const {
    // An absent sigma prints as None, a set one as Some(value).
    const std::string s = sigma ? text::fmt("Some({:?})", *sigma) : std::string("None");
    return text::fmt("Cpml {{ reflection: {:?}, sigma: {}, order: {:?}, kappa: {:?}, alpha: {:?} }}", reflection, s,
                     order, kappa, alpha);
}

bool Cpml::valid() const {
    // NaN fails every comparison here and isfinite also turns away infinity, so a setting passes
    // only as an ordinary number; an absent sigma passes.
    const auto finite_at_least = [](double v, double lo) { return std::isfinite(v) && v >= lo; };
    return reflection > 0 && reflection < 1 && finite_at_least(order, 0) && finite_at_least(kappa, 1) &&
           finite_at_least(alpha, 0) && (!sigma || finite_at_least(*sigma, 0));
}

fdfd::three::Boundaries3d lattice_boundaries(const Boundaries& b) {
    fdfd::three::Boundaries3d out;
    struct AsLattice {
        // Absorbing is the lattice's own Pml type, so the thicknesses pass through unchanged.
        fdfd::three::AxisBoundary3d operator()(const Absorbing& e) const { return e; }
        fdfd::three::AxisBoundary3d operator()(const Periodic& p) const { return fdfd::three::Bloch{p.wavenumber}; }
    };
    for (std::size_t a = 0; a < 3; ++a) out.axes[a] = std::visit(AsLattice{}, b.along(a));
    // Only reflection and order carry over; the CPML's sigma, kappa and alpha have no effect on
    // the lattice, so kappa = 5 still gives 0.0 here.
    out.grading = fdfd::Grading{b.cpml.reflection, b.cpml.order, 0.0};
    return out;
}

}  // namespace fdtd
