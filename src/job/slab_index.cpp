// src/job/slab_index.cpp — the effective index of a layer column.
#include "job/slab_index.hpp"

#include <cmath>
#include <complex>

#include "mode/slab.hpp"

namespace job::fdfd {

error::Result<double> column_index(const material::Material& m, double w) {
    if (!(m.shortest_um() <= w && w <= m.longest_um()))
        return error::fail(error::Error(error::OutsideValidity{m.name(), w, m.shortest_um(), m.longest_um()}));
    std::complex<double> n = std::sqrt(m.model().permittivity(w));
    if (n.imag() < 0) n = -n;
    return n.real();
}

error::Result<double> slab_index_of(double below, double core, double above, double thickness_um,
                                    mode::Polarization polarization, double wavelength_um) {
    // The larger cladding, a NaN one left out (a NaN core then fails below).
    double clad = below;
    if (std::isnan(clad) || above > clad) clad = above;
    if (core <= clad) return core;
    TAV_TRY(slab, mode::slab::Slab::make(below, core, above, thickness_um));
    // The fundamental mode alone: a thick core guides a mode per few
    // hundred nanometres, and all of them would be work and memory without
    // bound.
    const auto first = slab->fundamental(polarization, wavelength_um);
    if (!first) return core;
    return first->effective_index;
}

}  // namespace job::fdfd
