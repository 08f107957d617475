// src/mode/fields.hpp — the six field components of a full-vector mode on the
// cell centres of its cross-section.
#pragma once

#include <array>
#include <complex>
#include <vector>

namespace mode::fields {

// Cells in x-major order, cell (i, j) at i·(ny − 1) + j. E is in units where
// the vacuum impedance is 1, like H.
struct Fields {
    std::vector<double> x;                               // cell-centre x, nx − 1 values
    std::vector<double> y;                               // cell-centre y, ny − 1 values
    std::vector<double> area;                            // cell areas (µm²)
    std::vector<std::array<std::complex<double>, 3>> e;  // (Ex, Ey, Ez) per cell
    std::vector<std::array<std::complex<double>, 3>> h;  // (Hx, Hy, Hz) per cell
};

}  // namespace mode::fields
