// src/fdfd/boundary.hpp — what lies at the two ends of one axis of a
// frequency-domain problem, shared by the two- and three-dimensional solvers:
// PMLs backed by perfectly conducting walls, or Bloch-periodic ends.
#pragma once

#include <cstddef>
#include <variant>

#include "error/error.hpp"

namespace fdfd {

// A PML of `low` and `high` cells at the two ends, each backed by a perfectly
// conducting wall: the field is zero beyond that end. 0 and 0 cells give bare
// walls.
struct Pml {
    std::size_t low = 0;
    std::size_t high = 0;
};
// Bloch-periodic ends: the field at the high end continues the field at the
// low end with the phase exp(i·k·L), L the axis length, k in rad/µm.
struct Bloch {
    double k = 0.0;
};
// Tag 0 is `Pml`, tag 1 `Bloch`.
using AxisBoundary = std::variant<Pml, Bloch>;
using AxisBoundary2d = AxisBoundary;

// Succeeds when the ends suit an axis of `cells` cells: a `Pml` leaves at
// least one cell between its layers, a `Bloch` wavenumber is finite. Errors
// are `InvalidValue` "fdfd boundaries".
error::Result<void> check_axis(const AxisBoundary& axis, std::size_t cells);

}  // namespace fdfd
