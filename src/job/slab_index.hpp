// src/job/slab_index.hpp — the effective index of one vertical column
// of a layered structure, by the effective-index method.
//
// A point (x, y) of a two-dimensional job stands for the column of materials
// above it; the column is replaced by the effective index of the fundamental
// mode of the three-layer slab it forms around the job's layer: the material
// just below the core range, the one in its middle and the one just above.
// A column that does not guide (the middle index not above both others, or
// a slab below its cut-off) keeps the middle material's index.
//
// The FDFD device plane (fdfd/plane.hpp) and the two-dimensional FDTD
// set-up both take their in-plane permittivity from it.
//
//     auto n = job::fdfd::slab_index(
//         [&](double z) -> const material::Material& { return structure.material_at(x, y, z); },
//         mode::Polarization::Te, {2.0, 2.22}, 1.55);
#pragma once

#include <concepts>
#include <type_traits>

#include "error/error.hpp"
#include "job/event.hpp"
#include "material/material.hpp"
#include "mode/polarization.hpp"

namespace job::fdfd {

// The real index of a material at λ: the real part of √ε taken with a
// non-negative imaginary part. Fails with the material's OutsideValidity
// error when λ lies outside its range (bounds included).
error::Result<double> column_index(const material::Material& material, double wavelength_um);

// Steps after probing: the slab of indices (below, core, above) and the core
// range's thickness, solved for its fundamental mode.
error::Result<double> slab_index_of(double below, double core, double above, double thickness_um,
                                    mode::Polarization polarization, double wavelength_um);

// The heights at which a column is probed: just below, the middle, just above.
inline constexpr double probe_offset_um = 1e-6;

// The effective index of the column `column` (a callable z ↦ the material at
// height z, µm) about the core range [z0, z1] at the vacuum wavelength.
// Errors: the first probed material outside its range (below, middle, above
// in that order), or the slab's own refusal.
template <class Column>
    requires std::invocable<Column&, double> &&
             std::convertible_to<std::invoke_result_t<Column&, double>, const material::Material&>
error::Result<double> slab_index(Column&& column, mode::Polarization polarization, const Pair& core_range,
                                 double wavelength_um) {
    const double z0 = core_range[0], z1 = core_range[1];
    const double heights[3] = {z0 - probe_offset_um, (z0 + z1) * 0.5, z1 + probe_offset_um};
    double n[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const material::Material& m = column(heights[k]);
        TAV_TRY(v, column_index(m, wavelength_um));
        n[k] = *v;
    }
    return slab_index_of(n[0], n[1], n[2], z1 - z0, polarization, wavelength_um);
}

}  // namespace job::fdfd
