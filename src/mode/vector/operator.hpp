// src/mode/vector/operator.hpp — the sparse operator A of the full-vector
// mode problem A·h = β²·h on a cross-section.
//
// h holds the transverse magnetic field (Hx, Hy) at the nodes; the scheme is
// a nine-point finite-difference stencil for a medium with one anisotropic
// permittivity per cell. PML layers enter through complex node coordinates,
// walls through left-out values and mirrored neighbours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "eigen/pair.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "mode/vector/section.hpp"

namespace mode::vector {

enum class Component : std::uint8_t { Hx = 0, Hy = 1 };

// One solved-for value: its component at a node (flat index i·ny + j).
struct Unknown {
    Component component = Component::Hx;
    std::size_t node = 0;
};

// The solved-for values: every Hx, then every Hy, nodes in flat order, less
// those a wall forces to zero.
std::vector<Unknown> unknowns(const CrossSection& section);

// The index tables of the solved-for values.
struct Numbering {
    static constexpr std::size_t kAbsent = std::numeric_limits<std::size_t>::max();

    std::vector<Unknown> list;
    std::vector<std::size_t> hx;  // per node: index of its Hx in `list`, or kAbsent
    std::vector<std::size_t> hy;  // likewise for Hy
    std::size_t nx = 0, ny = 0;
    std::array<Wall, 4> walls{};

    static Numbering make(const CrossSection& section);
};

// The stencil of one row: nine same-component and nine cross-component
// coefficients in the order P, N, S, E, W, NE, SE, SW, NW.
struct Stencil {
    std::array<Complex, 9> same;
    std::array<Complex, 9> cross;
};

// The Hx-row stencil at a node from the four cells around it (1 north-west,
// 2 south-west, 3 south-east, 4 north-east), the complex distances to the
// north, south, east and west neighbours, and k². Reads only ε_yx, ε_yy and
// ε_zz of the cells.
Stencil coefficients(const Permittivity& c1, const Permittivity& c2, const Permittivity& c3, const Permittivity& c4,
                     Complex n, Complex s, Complex e, Complex w, double k2);

// The triplets (row, column, value) of A for k² = k0² (1/µm²), by row in
// ascending order (a row's own in stencil order); entries with the same
// position add up. Fails with `InvalidValue` "cross-section" when
// the list would not fit in the machine's memory (checked before allocating)
// or cannot be allocated. `until`, when set, is asked once per
// `kAssemblyPollNodes` nodes' worth of rows; once it has answered true the
// call is stopped.
halt::Outcome<std::vector<eigen::Triplet>> assemble(const CrossSection& section, double k2,
                                                    const halt::Ask& until = {});
inline constexpr std::size_t kAssemblyPollNodes = 4096;

}  // namespace mode::vector
