// src/fdfd/three/grid.cpp — checks, numbering and text form of the grid and
// the boundary checks.
#include "fdfd/three/grid.hpp"

#include <cmath>
#include <limits>

#include "checked/checked.hpp"
#include "text/text.hpp"

namespace fdfd::three {

std::string_view name(Axis a) {
    switch (a) {
        case Axis::X: return "X";
        case Axis::Y: return "Y";
        case Axis::Z: return "Z";
    }
    // Reached only by a value outside the three enumerators, which `axis_of` can't produce because
    // it reduces modulo 3.
    return "?";
}

// An empty grid passes here with 0, so callers must test for that themselves, as `check` does.
std::optional<std::size_t> Grid3d::checked_cells() const {
    const auto n = checked::product<std::size_t>(nx, ny, nz);
    if (!n) return std::nullopt;
    // A vector of 3N complex values must be addressable: its byte size fits
    // the largest signed count.
    const auto n3 = checked::mul<std::size_t>(*n, 3);
    if (!n3) return std::nullopt;
    const auto bytes = checked::bytes_for<Complex>(*n3);
    // At 48 bytes per cell this limits N to about 1.9e17.
    if (!bytes || *bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) return std::nullopt;
    return n;
}

error::Result<void> Grid3d::check() const {
    // Infinity is greater than 0, so finiteness needs its own test.
    auto positive = [](double d) { return std::isfinite(d) && d > 0; };
    const auto n = checked_cells();
    if (!n || *n == 0 || !positive(dx) || !positive(dy) || !positive(dz))
        return error::invalid("fdfd grid", text::fmt("needs cells and positive steps, got {} x {} x {} cells of {} x {} x {} um",
                                                     nx, ny, nz, dx, dy, dz));
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(z0))
        return error::invalid("fdfd grid", "its corner must be finite");
    return {};
}

// Undoes `flat`. On a 4 x 3 x 2 grid n = 24, so index 41 is component 1 and cell 17, which splits
// into (1, 1, 1): 1 + 4·(1 + 3·1) = 17.
std::pair<Axis, Cell> Grid3d::at(std::size_t flat_index) const {
    const std::size_t n = cells();
    // Must come before the division by n below.
    TAV_ASSERT(n > 0, "a flat index on an empty grid");
    const std::size_t component = flat_index / n;
    TAV_ASSERT(component < 3, "a flat index past the grid's field vector");
    const std::size_t cell = flat_index % n;
    return {axis_of(component), Cell{cell % nx, (cell / nx) % ny, cell / (nx * ny)}};
}

std::array<double, 3> Grid3d::e_position(Axis c, const Cell& cell) const {
    std::array<double, 3> p{};
    for (Axis a : axes) {
        const std::size_t q = index(a);
        // Only the coordinate along the component's own axis moves by half a step: with corner 0
        // and steps 0.1, E_y of cell (2, 0, 0) sits at (0.2, 0.05, 0).
        p[q] = a == c ? half(a, cell[q]) : whole(a, cell[q]);
    }
    return p;
}

std::string Grid3d::to_text() const {
    using text::debug_num;
    return "Grid3d { nx: " + std::to_string(nx) + ", ny: " + std::to_string(ny) + ", nz: " + std::to_string(nz) +
           ", dx: " + debug_num(dx) + ", dy: " + debug_num(dy) + ", dz: " + debug_num(dz) + ", x0: " + debug_num(x0) +
           ", y0: " + debug_num(y0) + ", z0: " + debug_num(z0) + " }";
}

error::Result<void> Boundaries3d::check(const Grid3d& grid) const {
    // The grading is shared by the three axes, so it is checked once, ahead of them.
    TAV_TRY_VOID(check_grading(grading));
    // The qualifier is needed because the member `axes`, which holds the boundaries, hides the
    // constant list of axes.
    for (Axis a : three::axes)
        TAV_TRY_VOID(check_axis(along(a), grid.count(a)));
    return {};
}

}  // namespace fdfd::three
