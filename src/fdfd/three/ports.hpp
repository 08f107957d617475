// src/fdfd/three/ports.hpp — port modes of a plane of the Yee lattice and the
// projection of a recorded field onto them.
//
// n is the plane's normal, u = (n + 1) mod 3 and v = (n + 2) mod 3 the other
// axes in cyclic order, t the plane's cell index along n and d the step along
// n. A mode describes E(cell) = stored value × exp(i·K·d·(m − t)), m the
// cell's index along n; H is the discrete curl of E divided by i·k0.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "fdfd/three/grid.hpp"
#include "fdfd/three/lattice.hpp"

namespace fdfd::three::ports {

// The window of a port: the plane t normal to n and the cell ranges along u
// and v (end exclusive). Its edges act as conducting walls for the port.
struct Window {
    const Lattice& lattice;
    std::size_t plane = 0;
    std::array<std::size_t, 2> u{};
    std::array<std::size_t, 2> v{};
    Axis normal = Axis::X;

    // Whether an E node belongs to the window: on the plane and, along each
    // of u and v that is not Bloch-periodic, start ≤ p < end when the node's
    // component is that axis (half position) and start < p < end otherwise.
    bool contains(std::size_t flat) const;
    bool contains(Axis component, const Cell& cell) const;
};

// A port mode of a plane, normalised to unit reciprocity norm.
struct PortMode3d {
    std::vector<Complex> e_transverse;  // E_u at the plane's cells, then E_v; cell (a, b) at a + nu·b in each half
    std::vector<Complex> e_normal;      // E_n at the plane's cells (Yee position t + ½ along n), at a + nu·b
    std::size_t plane = 0;              // t
    std::size_t nu = 0;                 // cells along u
    std::size_t nv = 0;                 // cells along v
    std::array<std::size_t, 4> window{};  // u start, u end, v start, v end
    double k0 = 0;                      // rad/µm
    double step = 0;                    // d, µm
    Complex beta;                       // lattice propagation constant K along +n, rad/µm
    double power = 0;                   // time-averaged power along +n
    Axis normal = Axis::X;

    // E of the mode at a cell (a < nu, b < nv along u and v; any index m
    // along n): forward along +n, or (backward) its mirror image about the
    // plane travelling along −n.
    Complex value_at(Axis component, const Cell& cell, bool backward) const;
};

// The inclusive cell ranges along u and v, {u first, u last, v first, v
// last}, beyond which a projection onto the mode reads nothing but zeros:
// the mode's nonzero cells widened by one (a node's curl-curl row reaches
// one cell on), or the whole axis when they reach an end of it (a periodic
// axis wraps there), have none, or the mode's lists do not fill its plane.
std::array<std::size_t, 4> nonzero_reach(const PortMode3d& mode);

// Answers (component, cell) with a recorded E value, or nothing.
using Reader = std::function<std::optional<Complex>(Axis, const Cell&)>;

// Forward and backward amplitudes of the field that `reader` gives, on a
// lattice built for the mode's problem. Errors (`InvalidValue` "fdfd port")
// when the mode doesn't fit the lattice or the reader misses a value the
// projection needs.
error::Result<std::pair<Complex, Complex>> mode_amplitudes_of(const Lattice& lattice, const PortMode3d& mode,
                                                              const Reader& reader);

}  // namespace fdfd::three::ports
