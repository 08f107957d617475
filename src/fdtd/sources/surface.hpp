// src/fdtd/sources/surface.hpp — the records of a total-field/scattered-field
// surface: which side of it a Yee value lies on, and the neighbour pairs
// whose updates read across it.
//
// Positions along an axis are counted in half steps: component c of field F
// at cell index i along axis a sits at 2·i + half(F, c, a).
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"

namespace fdtd::sources {

using fdfd::three::Axis;
using fdfd::three::Cell;

// 1 when component c of field f sits half a step up along axis a: E_c along
// c, H_c along the two other axes.
constexpr unsigned half(Field f, unsigned c, unsigned a) {
    return f == Field::E ? (c == a ? 1u : 0u) : (c != a ? 1u : 0u);
}

// One corrected neighbour pair: the target value (component, cell) reads the
// neighbour (source_component at `at`) with `coefficient` in its update, and
// the two lie on different sides of the surface. The target is corrected by
// target −= factor·coefficient·(incident value of the neighbour), factor the
// E-update curl factor for E targets and dt for H targets.
struct Link {
    unsigned component = 0;
    std::size_t cell = 0;
    double coefficient = 0;
    Cell at{};
    Axis source_component = Axis::X;
    Field target_field = Field::E;
    Field source_field = Field::H;
};

// Half-open cell ranges [low, high) per axis x, y, z.
using Box = std::array<std::array<std::size_t, 2>, 3>;

// The test that tells the total-field side from the scattered-field side.
// A half space normal to `axis` at node `plane`: forward puts the total field
// at positions s ≥ 2·plane, backward at s ≤ 2·plane + 2. A box: total field
// where 2·lo ≤ s ≤ 2·hi on every bounded axis.
struct Side {
    enum class Kind { HalfSpace, Box } kind = Kind::HalfSpace;
    unsigned axis = 0;
    std::size_t plane = 0;
    bool forward = true;
    std::array<std::size_t, 3> lo{};
    std::array<std::size_t, 3> hi{};
    std::array<bool, 3> bounded{};

    static Side half_space(unsigned axis, std::size_t plane, bool forward) {
        Side s;
        s.kind = Kind::HalfSpace;
        s.axis = axis;
        s.plane = plane;
        s.forward = forward;
        return s;
    }
    static Side box(std::array<std::size_t, 3> lo, std::array<std::size_t, 3> hi, std::array<bool, 3> bounded) {
        Side s;
        s.kind = Kind::Box;
        s.lo = lo;
        s.hi = hi;
        s.bounded = bounded;
        return s;
    }

    // Whether component c of field f at `cell` is on the total-field side.
    bool inside(Field f, unsigned c, const Cell& cell) const {
        if (kind == Kind::HalfSpace) {
            const std::size_t s = 2 * cell[axis] + half(f, c, axis);
            return forward ? s >= 2 * plane : s <= 2 * plane + 2;
        }
        for (unsigned a = 0; a < 3; ++a) {
            if (!bounded[a]) continue;
            const std::size_t s = 2 * cell[a] + half(f, c, a);
            if (s < 2 * lo[a] || s > 2 * hi[a]) return false;
        }
        return true;
    }
};

// A total-field/scattered-field surface: the targets' box and the side test.
struct Surface {
    Box box{};
    Side side;
};

// The incident phasor of a neighbour value: (component, cell) → complex.
using Phasor = std::function<Complex(Axis, const Cell&)>;

}  // namespace fdtd::sources
