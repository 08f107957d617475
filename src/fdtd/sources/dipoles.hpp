// src/fdtd/sources/dipoles.hpp — a point dipole: a dipole moment of one
// component at any position, spread over the nearest Yee nodes of that
// component with trilinear weights (a current density, moment / cell volume).
#pragma once

#include <array>
#include <string>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/waveform.hpp"

namespace fdtd::sources {

struct Dipole {
    Field field = Field::E;
    fdfd::three::Axis component = fdfd::three::Axis::Z;
    std::array<double, 3> position{};   // µm
    Complex amplitude{1, 0};
    Waveform waveform{Gaussian{}};

    // Dipole { field: E, component: Z, position: [1.0, 0.5, 0.0], amplitude:
    // Complex { re: 1.0, im: 0.0 }, waveform: … }
    std::string debug() const;
};

}  // namespace fdtd::sources
