// src/fdtd/points.hpp — the point sources and applied-current terms of a
// simulation as one row-sorted list, turned into per-step amounts for the
// time-blocked kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fdtd/field.hpp"
#include "fdtd/kernel/blocked.hpp"

namespace fdtd {

class Simulation;

// One node a source drives: a real point source (kind 0) or one term of an
// applied current (kind 1, with its amplitude).
struct Point {
    std::size_t index = 0;   // of the source or of the applied current
    std::uint8_t kind = 0;
    Complex amplitude{0, 0};
    std::size_t component = 0;
    std::size_t cell = 0;
    std::size_t row = 0;     // cell / nx
    Field field = Field::E;
};

// The cached points, sorted by row (ties in source order), the injections of
// the last request, and the numbers of sources and applied currents the
// points were built from.
struct Points {
    std::vector<Point> points;
    std::vector<kernel::blocked::Injection> injections;
    std::size_t sources = 0;
    std::size_t applied = 0;

    // Fills `injections` with the amounts of `count` consecutive steps from
    // step `first`: one record per point and step, step by step. H amounts
    // are the value times dt; E amounts the value itself (the kernel applies
    // the node's curl factor). Rebuilds the points first when a source or an
    // applied current was added. Refuses a count whose list cannot be sized.
    error::Result<void> amounts(const Simulation& simulation, std::uint64_t first, std::size_t count);
};

}  // namespace fdtd
