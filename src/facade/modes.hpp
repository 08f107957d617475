// src/facade/modes.hpp — the programmatic surface of the mode solvers: the
// guided modes of a three-layer slab with their profiles, and the
// full-vector modes of a cross-section given as nodes and one isotropic
// permittivity per cell, with their fields on the cell centres.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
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

// What one slab_modes call takes at most: positions, modes, and profile
// values (modes × positions). The mode count is known from the slab before
// any root is sought, so a slab that guides more is refused at once.
inline constexpr std::size_t max_slab_positions = 10000000;
inline constexpr std::uint64_t max_slab_modes = 100000;
inline constexpr std::uint64_t max_slab_values = 100000000;
// "slab" for more positions than `max_slab_positions`; asked before the list
// is even copied.
error::Result<void> check_slab_positions(std::size_t count);

// The modes of the slab (indices below, core, above; thickness in µm) at the
// vacuum wavelength (µm), fundamental first, each profile evaluated at the
// positions (µm from the lower face of the core). Fails with "polarization"
// for a word other than te or tm (any letter case), the slab's own errors,
// "wavelength" for one that is not positive and finite, and "slab" for more
// positions, modes or profile values than the bounds above or than the
// machine's memory holds, before any mode is sought.
error::Result<std::vector<SlabMode>> slab_modes(std::string_view polarization, std::span<const double> x_um,
                                                double below, double core, double above, double thickness_um,
                                                double wavelength_um);
// The same, asking `until` while the roots are sought (once per
// `mode::slab::roots_per_question` roots) and while the profiles are
// evaluated and the positions copied beside them (once per
// `slab_poll_values` values, copied or evaluated; the slab_modes kind of
// bench/py_interrupt_latency.py measures the span): stopped once it has
// answered true.
inline constexpr std::size_t slab_poll_values = std::size_t{1} << 16;
halt::Outcome<std::vector<SlabMode>> slab_modes_until(std::string_view polarization, std::span<const double> x_um,
                                                      double below, double core, double above, double thickness_um,
                                                      double wavelength_um, const halt::Ask& until);

// What a cross-section may have before anything is copied: nodes along
// each axis, and cells whose copy and sparse operator (36 entries of 32
// bytes per node) fit in the machine's memory. "cross-section" otherwise.
inline constexpr std::size_t max_section_nodes = 10000000;
error::Result<void> check_section_nodes(std::size_t count);
error::Result<void> check_section_cells(std::size_t nx_nodes, std::size_t ny_nodes);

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
// index) at the vacuum wavelength (µm). Stopped when the stop token stopped
// the solve.
halt::Outcome<std::vector<VectorMode>> vector_modes(const CrossSection& section, double wavelength_um,
                                                    std::size_t count, std::optional<double> near_index,
                                                    const run::Stop& stop);
// The same with the stop asked through `until`: by the solve, and once
// before each mode's fields are made (each a span of its own on a large
// section: bench/py_interrupt_latency.py, kind vector_modes).
halt::Outcome<std::vector<VectorMode>> vector_modes_until(const CrossSection& section, double wavelength_um,
                                                          std::size_t count, std::optional<double> near_index,
                                                          const halt::Ask& until);

}  // namespace facade
