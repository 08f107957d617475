#include "fdtd/boundaries.hpp"

#include <cmath>

#include "text/text.hpp"

namespace fdtd {

std::string Cpml::debug() const {
    const std::string s = sigma ? text::fmt("Some({:?})", *sigma) : std::string("None");
    return text::fmt("Cpml {{ reflection: {:?}, sigma: {}, order: {:?}, kappa: {:?}, alpha: {:?} }}", reflection, s,
                     order, kappa, alpha);
}

bool Cpml::valid() const {
    const auto finite_at_least = [](double v, double lo) { return std::isfinite(v) && v >= lo; };
    return reflection > 0 && reflection < 1 && finite_at_least(order, 0) && finite_at_least(kappa, 1) &&
           finite_at_least(alpha, 0) && (!sigma || finite_at_least(*sigma, 0));
}

fdfd::three::Boundaries3d lattice_boundaries(const Boundaries& b) {
    fdfd::three::Boundaries3d out;
    for (std::size_t a = 0; a < 3; ++a) {
        if (const auto* p = std::get_if<Periodic>(&b.along(a))) out.axes[a] = fdfd::three::Bloch{p->wavenumber};
        else out.axes[a] = std::get<Absorbing>(b.along(a));
    }
    out.reflection = b.cpml.reflection;
    out.order = b.cpml.order;
    out.real_stretch = 0;
    return out;
}

}  // namespace fdtd
