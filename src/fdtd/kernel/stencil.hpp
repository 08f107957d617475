// src/fdtd/kernel/stencil.hpp — the leapfrog curl update of one field from
// the other, in parallel chunks of whole rows.
//
//   H ← H − dt·(∇×E)                      forward differences
//   E ← masks·E + e_coefficients·(∇×H)    backward differences
//
// A stencil holds, per axis and position, the offset to the neighbour that a
// difference reads (periodic wraps and walls are in the offsets: an absent
// offset reads zero) and the derivative coefficient (1/κ)/d, so that the
// inner loops only subtract and multiply.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/profile.hpp"

namespace fdtd {

// Three component lists (x, y, z) of nx·ny·nz doubles each, x fastest.
using Vec3 = std::array<std::vector<double>, 3>;

namespace kernel {

struct Stencil {
    std::array<OffsetTable, 3> offsets;                 // per axis and position
    std::array<std::vector<double>, 3> coefficients;    // per axis and position: (1/κ)/d
    std::vector<double> zero_row;                       // nx zeros, read for an absent neighbour row
    Field field = Field::E;                             // E: backward, H: forward differences

    static Stencil make(const fdfd::three::Grid3d& grid, Field field, std::array<OffsetTable, 3> offsets,
                        std::array<std::vector<double>, 3> coefficients);
};

// Rows per chunk of the curl update: ceil(4096 / nx), at least 1.
std::size_t rows_per_chunk(std::size_t nx);

// The per-cell E coefficients: the factor of the old value and of the curl.
struct CellCoefficients {
    const Vec3& masks;
    const Vec3& e_coefficients;
};

// Updates `target` from the curl of `source`. The H update passes no cell
// coefficients, the E update (masks, e_coefficients).
void curl_update(const fdfd::three::Grid3d& grid, Vec3& target, const Vec3& source, const Stencil& stencil,
                 const CellCoefficients* cells, double dt);

}  // namespace kernel
}  // namespace fdtd
