// src/mode/vector/modes.hpp — the guided modes of a cross-section and the
// quantities derived from one: effective index, TE fraction, residual and
// the fields on the cell centres.
//
// Both solvers pose A·h = β²·h (the operator of operator.hpp) and turn each
// eigenpair into a `VectorMode`: `modes_until` finds a number of modes
// nearest an effective index by shift-and-invert Krylov-Schur,
// `modes_above_until` every mode above an index threshold by the contour
// search. A stop callback that answers true makes either return nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "eigen/pair.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "mode/fields.hpp"
#include "mode/region.hpp"
#include "mode/vector/operator.hpp"
#include "mode/vector/section.hpp"

namespace mode::vector {

using region::ContourOptions;

// Entries of a mode's vectors given to one of the pool's threads at a time
// (the search for its largest entry, its scaling).
inline constexpr std::size_t kFieldPiece = 8192;

struct VectorMode {
    std::vector<double> x, y;      // the nodes of the section it was solved on (µm)
    std::vector<Complex> hx, hy;   // per node i·ny + j; zero where a wall removed the value
    Complex beta_squared;          // β² (1/µm²)
    double k0 = 0;                 // 2π/λ (1/µm)

    // From one eigenpair over the section's solved-for values: scaled so
    // that the entry of largest modulus (the last of equal ones) is exactly 1.
    static VectorMode from_unknowns(const CrossSection& section, std::span<const Unknown> list,
                                    std::span<const Complex> vector, double k0, Complex value);
    // The values at the solved-for entries, in list order.
    std::vector<Complex> to_unknowns(std::span<const Unknown> list) const;

    // √β²/k0, principal root.
    Complex effective_index() const;
    // Σ|Hy|² / (Σ|Hx|² + Σ|Hy|²) over the nodes: near 1 for a TE-like mode.
    double te_fraction() const;
    // ‖A·v − β²·v‖ / (|β²|·‖v‖) on the section (which must have the mode's
    // nodes: "cross-section", "must be the one the mode was solved on").
    error::Result<double> residual(const CrossSection& section) const;
    // E and H on the cell centres ("fields", "the mode was found on another
    // grid" for a section with other nodes).
    error::Result<fields::Fields> fields(const CrossSection& section) const;
};

// The modes found by a contour search, sorted by descending Re n_eff.
struct ModesAbove {
    std::vector<VectorMode> modes;
    std::vector<double> residuals;  // one per mode
    double estimate = 0;            // the contour solver's report, passed through
    std::size_t rank = 0;
    std::size_t passes = 0;
};

// The largest of 1 and √max(Re ε_xx, Re ε_yy) over the cells (cells whose
// larger real diagonal is negative are skipped).
double highest_index(const CrossSection& section);

// `count` modes nearest the effective index `near` (default: the highest
// index of the section) at the vacuum wavelength (µm, not checked here).
// Fails with "mode count" for a count of 0 or above `kMaxModeCount`, "mode
// search" for a near index that is not finite, "cross-section" when the
// solve's estimated memory exceeds the machine's (before anything is
// allocated), or the eigen-solver's error.
halt::Outcome<std::vector<VectorMode>> modes_until(const CrossSection& section, std::size_t count,
                                                   std::optional<double> near, const halt::Ask& until,
                                                   double wavelength);

// Every mode with Re n_eff between `threshold` and a little above the
// highest index. Fails with the region's error, "cross-section" when the
// search's estimated memory exceeds the machine's, or the contour solver's
// error.
halt::Outcome<ModesAbove> modes_above_until(const CrossSection& section, const ContourOptions& options,
                                            const halt::Ask& until, double wavelength, double threshold);

}  // namespace mode::vector
