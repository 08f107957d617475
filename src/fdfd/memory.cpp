// src/fdfd/memory.cpp — the peak memory of FDFD solves.
#include "fdfd/memory.hpp"

#include <algorithm>
#include <cmath>

#include "checked/memory.hpp"
#include "text/text.hpp"

namespace fdfd::memory {

namespace {

// What one solve holds per cell, beside the factors: the averaged
// permittivity (two faces or one cell, kept), the five triplets per row
// (kept), the grid positions, the operator in rows and columns and its
// symmetrized copy, the backend's matrix and the factors' own copy of it,
// and the solve's vectors.
constexpr double kBytesPerCell = 32 + 5 * 32 + 24 + 2 * 2 * (5 * 24 + 8) + 2 * (5 * 24 + 8) + 4 * 16;
// Per solve in flight: source, solution, residual and correction.
constexpr double kBytesPerSolvePerCell = 4 * 16;
// Nested dissection of a five-point grid: factor entries per cell·log2(cells)
// and the front buffers as a multiple of the top separator's front.
constexpr double kEntriesPerCellLog = 4.0;
constexpr double kBuffersPerTopFront = 4.0;

std::uint64_t saturate(double bytes) { return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes); }

}  // namespace

std::uint64_t factor_bytes(const Grid2d& grid) {
    const double n = static_cast<double>(grid.nx) * static_cast<double>(grid.ny);
    const double side = static_cast<double>(std::min(grid.nx, grid.ny));
    const double entries = kEntriesPerCellLog * n * std::log2(std::max(n, 2.0));
    // The top separator crosses the shorter side; its front also holds the
    // separators of the sides beside it.
    const double top = 2 * side;
    return saturate(16 * (entries + kBuffersPerTopFront * top * top));
}

std::uint64_t solve_bytes(std::size_t cells, std::size_t solves, std::uint64_t factors) {
    const double n = static_cast<double>(cells);
    return saturate(n * (kBytesPerCell + kBytesPerSolvePerCell * static_cast<double>(solves)) +
                    static_cast<double>(factors));
}

std::uint64_t solve_bytes(const Grid2d& grid, std::size_t solves) {
    const double n = static_cast<double>(grid.nx) * static_cast<double>(grid.ny);
    return solve_bytes(n >= 1.8e19 ? SIZE_MAX : static_cast<std::size_t>(n), solves, factor_bytes(grid));
}

std::uint64_t times(std::uint64_t bytes, std::size_t solves) {
    return checked::mul<std::uint64_t>(bytes, solves).value_or(UINT64_MAX);
}

error::Result<void> check(std::uint64_t bytes, std::string_view what) {
    const checked::MemoryRoom room = checked::memory_room();
    if (checked::room_for(bytes, room.bytes)) return {};
    return error::invalid("fdfd", text::fmt("{} needs about {} of memory, more than {}: take a larger "
                                            "step_nm or a smaller window",
                                            what, text::bytes_or_more(bytes),
                                            checked::room_words(room, text::bytes(room.bytes))));
}

}  // namespace fdfd::memory
