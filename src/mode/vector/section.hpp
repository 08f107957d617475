// src/mode/vector/section.hpp — the rectilinear cross-section on which the
// full-vector finite-difference mode solver works.
//
// Node coordinates along x and y (µm), one block-diagonal permittivity tensor
// per cell, an optional complex-coordinate PML along each edge and the
// condition at each edge. Edges are named west (first x node), east (last x
// node), south (first y node) and north (last y node), always in that order.
// Node (i, j) has the flat index i·ny + j; cell (i, j) spans x[i]..x[i+1] ×
// y[j]..y[j+1] and sits at i·(ny − 1) + j.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace mode::vector {

using Complex = std::complex<double>;

// The relative permittivity of one cell, block-diagonal between the
// transverse plane and z. Losses have positive imaginary parts.
struct Permittivity {
    Complex xx, xy, yx, yy, zz;

    static Permittivity isotropic(Complex e) { return {e, Complex(0, 0), Complex(0, 0), e, e}; }
};

struct PmlLayers {
    double west = 0, east = 0, south = 0, north = 0;  // thickness inward from the edge (µm); 0: none
    double strength = 0;                              // s of the stretch 1 + i·s·(depth/thickness)²
};

enum class Wall : std::uint8_t {
    Zero = 0,      // the field vanishes beyond the edge
    Electric = 1,  // a perfect electric conductor: normal H vanishes, tangential H is even
    Magnetic = 2,  // a perfect magnetic conductor: tangential H vanishes, normal H is even
};

// "west", "east", "south", "north" for edge 0 … 3.
const char* edge_name(std::size_t edge);

class CrossSection {
public:
    // Fails with `InvalidValue` "cross-section": fewer than 3 nodes along an
    // axis, nodes not finite and strictly increasing, a cell count other than
    // (nx − 1)(ny − 1), or a permittivity that is not finite. No PML, `Zero`
    // walls.
    static error::Result<CrossSection> make(std::vector<double> x, std::vector<double> y,
                                            std::vector<Permittivity> cells);

    // The four walls (west, east, south, north). A wall other than `Zero`
    // needs ε_xy = ε_yx = 0 in the cells beside it ("cross-section").
    static error::Result<CrossSection> with_boundaries(CrossSection section, std::array<Wall, 4> walls);
    // The PML thicknesses (west, east, south, north) and strength ("PML"):
    // finite, not negative, thinner than the window, and only on open edges.
    static error::Result<CrossSection> with_pml(CrossSection section, double west, double east, double south,
                                                double north, double strength);

    const std::vector<double>& x() const { return x_; }
    const std::vector<double>& y() const { return y_; }
    const std::vector<Permittivity>& cells() const { return cells_; }
    const PmlLayers& pml() const { return pml_; }
    const std::array<Wall, 4>& walls() const { return walls_; }
    std::size_t nx() const { return x_.size(); }
    std::size_t ny() const { return y_.size(); }

    // The tensor of cell (clamp(i, 0, nx − 2), clamp(j, 0, ny − 2)): beyond
    // the window the edge cells repeat.
    const Permittivity& cell(std::ptrdiff_t i, std::ptrdiff_t j) const;
    // The number of field values solved for on this section.
    std::size_t unknowns() const;
    // The complex node coordinates t + i·σ(t) of the x (false) or y (true)
    // axis, stretched inside the PML layers.
    std::vector<Complex> stretched(bool y_axis) const;

private:
    CrossSection() = default;
    std::vector<double> x_, y_;
    std::vector<Permittivity> cells_;
    PmlLayers pml_;
    std::array<Wall, 4> walls_{Wall::Zero, Wall::Zero, Wall::Zero, Wall::Zero};
};

// The most nodes `graded_nodes` makes along one axis.
inline constexpr std::size_t kMaxGradedNodes = std::size_t{1} << 24;

// Node coordinates from a to b: spacing h inside the box [lo, hi], growing
// by `growth` per µm of distance from the box outside it but never above
// max(h, maximum), with a node on every fixed point strictly between a and b.
// A short last interval before a breakpoint is evened out with the one
// before it. Fails with `InvalidValue` "cross-section" when a ≥ b or an end
// is not finite, h is not positive and finite, growth is negative or not
// finite, the maximum, box or a fixed point is NaN, more than
// `kMaxGradedNodes` nodes would be made, or a step does not advance.
error::Result<std::vector<double>> graded_nodes(std::span<const double> fixed, double a, double b, double lo,
                                                double hi, double h, double growth, double maximum);

}  // namespace mode::vector
