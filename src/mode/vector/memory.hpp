// src/mode/vector/memory.hpp — the peak memory of a vector mode solve,
// estimated from the sizes before anything is allocated.
//
// A nearest-mode solve holds, at its peak, either the operator's triplets
// with their compressed columns (while the shifted matrix is assembled),
// the row lists of A beside the LU's working space (while it factors), or
// the row lists, the sparse LU of A − σI (with the plan of its sweeps when
// real), the Krylov basis and the modes found (while it iterates; real
// vectors for a real operator), always beside the section's
// permittivities, and some slack for the freed working space the allocator
// keeps. The LU's size follows the fill of a minimum-degree ordering on a
// 2-D grid, about c·n·log₂ n entries for n unknowns; a lossless section
// without PML is factored in real arithmetic (half the values). A contour
// search holds its own multifrontal factors, of every quadrature point
// solved when they are kept across passes or else of the points factorized
// at once (as many as 2^27 entries hold), and the probe blocks.
// Bytes are counted in doubles so that no size wraps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "error/error.hpp"
#include "mode/vector/section.hpp"

namespace mode::vector {

// The most modes one nearest-mode solve finds: its Krylov space of 2k + 20
// vectors is reduced densely at every restart (k³ work).
inline constexpr std::size_t kMaxModeCount = 1000;

struct SolveMemory {
    double operator_bytes = 0;  // the operator: triplets, compressed columns, row lists
    double factor_bytes = 0;    // the sparse factorizations held at once
    double vector_bytes = 0;    // the Krylov basis or the probe blocks
    double plan_bytes = 0;      // the own real LU's sweep plan (nearest modes of a real operator)
    double peak = 0;            // the largest sum held at one time
};

// The solve of `count` modes nearest an index (Krylov-Schur), or with no
// count every mode above a threshold (the contour search on a pool of
// `threads`), on a section of `nodes` nodes and `unknowns`
// solved-for values; `real` when its operator is real.
SolveMemory solve_memory(std::size_t nodes, std::size_t unknowns, std::optional<std::size_t> count, bool real,
                         std::size_t threads);

// Whether the operator of the section is real: every permittivity real and
// no PML.
bool real_operator(const CrossSection& section);

// Refuses, with `InvalidValue` "cross-section" saying how much the solve
// needs and how much the machine has, a solve whose estimate exceeds the
// machine's memory; nx × ny nodes as the section has them.
error::Result<void> check_solve_memory(std::size_t nx, std::size_t ny, std::size_t unknowns,
                                       std::optional<std::size_t> count, bool real);

}  // namespace mode::vector
