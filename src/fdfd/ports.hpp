// src/fdfd/ports.hpp — the records of a two-dimensional FDFD port: a mode of
// a vertical line of cells and the direction in which it enters.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace fdfd::ports {

using Complex = std::complex<double>;

enum class Direction {
    Forward = 0,   // enters the device towards +x
    Backward = 1,  // enters towards −x
};

// "Forward" or "Backward".
std::string debug(Direction d);

// One mode of a port line, tied to the solver that made it.
struct PortMode {
    std::vector<Complex> profile;      // one per grid row, zero outside the window
    std::vector<Complex> weights;      // s_y(y_j) / f_j inside the window, 0 outside
    std::vector<Complex> row_factors;  // f_j: 1 (E along z) or the x-face permittivity east of the line
    std::size_t column = 0;            // the grid column of the line
    double k0 = 0.0;
    double dx = 0.0;
    Complex beta;                      // propagation constant along x, rad/µm
    bool h_along_z = false;

    // Σ_j w_j · profile_j · values_j (unconjugated); values holds one field
    // value per row.
    Complex share(std::span<const Complex> values) const;
};

// The propagation constant beta = (2/dx)·asin((dx/2)·√μ) (principal
// branches) for which the centred second difference along x,
// (e^{iβdx} − 2 + e^{−iβdx})/dx², equals −μ.
Complex propagation_constant(Complex mu, double dx);

struct Port {
    PortMode mode;
    Direction direction = Direction::Forward;
};

}  // namespace fdfd::ports
