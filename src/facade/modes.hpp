// src/facade/modes.hpp — the programmatic surface of the mode solvers: the
// guided modes of a three-layer slab with their profiles, and the
// full-vector modes of a cross-section given as nodes and one isotropic
// permittivity per cell, with their fields on the cell centres.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "mode/vector/section.hpp"
#include "run/stop.hpp"

namespace facade {

// One guided slab mode as plain values.
struct SlabMode {
    std::string polarization;    // "te" or "tm"
    std::size_t order = 0;       // 0 for the fundamental mode
    double effective_index = 0;
    std::vector<double> x_um;    // the positions asked for
    std::vector<double> field;   // the unnormalised profile at each of them
};

// The modes of the slab (indices below, core, above; thickness in µm) at the
// vacuum wavelength (µm), fundamental first, each profile evaluated at the
// positions (µm from the lower face of the core). Fails with "polarization"
// for a word other than te or tm (any letter case), the slab's own errors,
// and "wavelength" for one that is not positive and finite.
error::Result<std::vector<SlabMode>> slab_modes(std::string_view polarization, std::span<const double> x_um,
                                                double below, double core, double above, double thickness_um,
                                                double wavelength_um);

// A cross-section as the caller describes it, before any check.
struct CrossSection {
    std::vector<double> x_um;                     // nx nodes
    std::vector<double> y_um;                     // ny nodes
    std::vector<std::complex<double>> permittivity;  // cell (i, j) at j·(nx − 1) + i
    std::array<std::string, 4> boundaries{"zero", "zero", "zero", "zero"};  // west, east, south, north
    std::array<double, 4> pml_um{0, 0, 0, 0};     // west, east, south, north
    double pml_strength = 0;

    // Takes the three lists over, with the defaults above; checks nothing.
    static CrossSection make(std::vector<double> x_um, std::vector<double> y_um,
                             std::vector<std::complex<double>> permittivity);
    // The checked section of the solver: one permittivity per cell
    // ("cross-section"), the solver's node and cell checks, the boundary
    // words ("boundary"), then the walls and the PML.
    error::Result<mode::vector::CrossSection> build() const;
};

// One solved mode as plain values on the cell centres of its section.
struct VectorMode {
    std::complex<double> effective_index;
    double te_fraction = 0;
    std::vector<double> x_um;  // nx − 1 cell centres
    std::vector<double> y_um;  // ny − 1 cell centres
    // (ny − 1)·(nx − 1) values each, the value at centre (i, j) at j·(nx − 1) + i.
    std::vector<std::complex<double>> ex, ey, ez, hx, hy, hz;
};

// `count` modes of the section nearest `near_index` (default: its highest
// index) at the vacuum wavelength (µm). Absent when the stop token stopped
// the solve.
error::Result<std::optional<std::vector<VectorMode>>> vector_modes(const CrossSection& section, double wavelength_um,
                                                                   std::size_t count, std::optional<double> near_index,
                                                                   const run::Stop& stop);

}  // namespace facade
