// src/fdfd/memory.hpp — the peak memory of FDFD solves, estimated from the
// sizes before anything is allocated.
//
// One wavelength's solve holds the averaged permittivity, the operator's
// triplets, its compressed copies for the factorization, the factors with
// the front buffers of the multifrontal elimination, and the solves of the
// port excitations in flight. Without a symbolic analysis the factors are
// taken as nested dissection fills a five-point grid; with one, as the
// analysis counts them. The same estimate decides the dry run of a job, the
// refusal before a solve allocates, and the refusal before the numeric
// factorization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "error/error.hpp"
#include "fdfd/fdfd.hpp"

namespace fdfd::memory {

// The factors' bytes of the grid's operator as nested dissection fills a
// five-point grid (the front buffers included).
std::uint64_t factor_bytes(const Grid2d& grid);

// The peak bytes of one solve of `cells` unknowns with `solves` right-hand
// sides in flight, beside its factors' bytes.
std::uint64_t solve_bytes(std::size_t cells, std::size_t solves, std::uint64_t factors);
// The same on a grid, the factors as the grid's `factor_bytes`.
std::uint64_t solve_bytes(const Grid2d& grid, std::size_t solves);

// `solves` solves at once, each of `bytes`, saturating.
std::uint64_t times(std::uint64_t bytes, std::size_t solves);

// "fdfd": refuses `bytes` for `what` when the machine's memory can't hold
// them, saying both.
error::Result<void> check(std::uint64_t bytes, std::string_view what);

}  // namespace fdfd::memory
