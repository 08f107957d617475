// src/fdtd/profile.hpp — the per-position set-up rules evaluated along each
// axis while a simulation is built: the CPML recursion coefficients (b, a) at
// a whole or half position, and the neighbour offset at a position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fdtd/boundaries.hpp"

namespace fdtd {

// An optional signed element offset to a neighbour; absent: no neighbour
// (the field there counts as zero).
using Offset = std::optional<std::int64_t>;
// One offset per position along an axis.
using OffsetTable = std::vector<Offset>;

// The grading of one axis: its cell count n, the CPML thicknesses at both
// ends, the step d along it (µm) and the time step dt.
struct AxisLayers {
    std::size_t n = 0;
    std::size_t low = 0;
    std::size_t high = 0;
    double step = 1;
    double dt = 1;
};

// σ and κ at position p (in cells, whole or half), 0 and 1 outside the layers.
struct Grade {
    double sigma = 0;
    double kappa = 1;
};
Grade grade(const Cpml& cpml, const AxisLayers& axis, double p);

// The recursion coefficients at position p.
struct Recursion {
    double b = 1;
    double a = 0;
};
Recursion recursion(const Cpml& cpml, const AxisLayers& axis, double p);

// The neighbour offset at position p (0 ≤ p < n) of an axis of n cells and
// the given stride: forward (H updates) or backward (E updates).
Offset neighbour_offset(std::size_t p, std::size_t n, std::size_t stride, bool periodic, bool forward);

// The table of an axis: one offset per position 0 … n − 1.
OffsetTable offset_table(std::size_t n, std::size_t stride, bool periodic, bool forward);

}  // namespace fdtd
