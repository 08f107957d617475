// src/fdtd/kernel/blocked.hpp — the time-blocked tiled kernel's entry test.
//
// The tiled kernel sweeps tiles of whole y rows, so it takes only grids whose
// y and z neighbours are the plain steps: a periodic y or z axis of more
// than one cell (a wrap) keeps a simulation on the row kernel.
#pragma once

#include <array>

#include "fdfd/three/grid.hpp"
#include "fdtd/kernel/stencil.hpp"

namespace fdtd::kernel::blocked {

// True when every present y offset of both stencils is the plain step along y
// (−nx for E, +nx for H) or 0 on a one-cell y axis, and likewise along z
// (∓nx·ny); absent offsets (walls) never refuse, and along x anything goes.
bool blockable(const fdfd::three::Grid3d& grid, const Stencil& e, const Stencil& h);

}  // namespace fdtd::kernel::blocked
