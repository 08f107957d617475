// src/fdtd/smoothing.hpp — stepping a medium with an effective anisotropic
// permittivity: the E half step advances the displacement D, and the end
// step recovers E from D through the inverse permittivity tensor (a diagonal
// weight per component and cell plus off-diagonal couplings that average the
// neighbouring D samples of the two other components).
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/kernel/stencil.hpp"

namespace fdtd::smoothing {

// A 3 × 3 real permittivity tensor, row-major.
using Permittivity = std::array<double, 9>;

// Off-diagonal weights per unordered pair of components, one value per cell;
// array 0 is the y–z pair, 1 the x–z pair, 2 the x–y pair.
struct PerPair {
    Vec3 pairs;
};
// Per component c three reals per cell (one per component d; d = c unread).
struct PerRow {
    Vec3 rows;
};
// One record index per cell into a table of records of 24 reals: for
// component c at 8c, for the other component in slot s (c + 1, then c + 2)
// at 8c + 4s, the weights w0 … w3 of D_d at the cell and at its neighbour
// along d, in E_c of the cell itself (w0, w1) and in E_c of the cell whose
// neighbour along c it is (w2, w3).
struct Palette {
    std::vector<std::uint32_t> index;
    std::vector<std::array<double, 24>> records;
};
using Off = std::variant<PerPair, PerRow, Palette>;

struct Anisotropic {
    Vec3 displacement;                             // D
    Vec3 multipliers;                              // curl multipliers while D is updated
    Vec3 diagonal;                                 // diagonal of the inverse permittivity
    Off off_diagonal;
    std::array<std::vector<std::uint8_t>, 3> coupled;   // per component and cell
    std::array<OffsetTable, 3> first;              // neighbour along the component's own axis
    std::array<OffsetTable, 3> second;             // neighbour along the other component's axis
    fdfd::three::Grid3d grid;

    // Swaps D and the multipliers back out of the simulation's slots and
    // recomputes E from D. `e_coefficients` is the simulation's own after the
    // swap; a zero entry holds E at zero.
    void end(Vec3& e, Vec3& e_coefficients);
};

}  // namespace fdtd::smoothing
