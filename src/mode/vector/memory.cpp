// src/mode/vector/memory.cpp — the peak memory of a vector mode solve, estimated from its sizes.
#include "mode/vector/memory.hpp"

#include <algorithm>
#include <cmath>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "eigen/krylov_schur.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace mode::vector {

namespace {

// Bytes per node of the assembled triplets (36 entries of 32 bytes, as
// reserved) and per entry of compressed columns (row and value), of the
// assembly's sort (row and position) and of the row lists (column and value,
// real for a real operator).
constexpr double kTripletsPerNode = 36.0 * 32.0;
constexpr double kColumnsPerEntry = 8.0 + 16.0;
constexpr double kSortPerEntry = 16.0;
constexpr double kRowsPerEntry = 4.0 + 16.0;
constexpr double kRealRowsPerEntry = 4.0 + 8.0;
// Entries per unknown: nine of its own component and nine of the other.
constexpr double kEntriesPerUnknown = 18.0;
// Bytes of the library LU per n·log₂ n (real values; complex ones twice),
// and of the own multifrontal factors (complex values and their indices).
constexpr double kLuPerNLogN = 40.0;
// The library LU's working space while it factors, over its final factors.
constexpr double kFactoringOverFactors = 1.6;
constexpr double kFrontsPerNLogN = 120.0;
// The plan of the own real LU's sweeps, made once per factorization and held
// with its factors while the Krylov space is built: each front's shape and
// links, where each update lands in its parent, the rows gathered; and
// beside them the fronts' patterns packed for the backward sweep, a 32-bit
// position per pattern entry (about 3.3 entries per unknown).
constexpr double kPlanPerUnknown = 30.0;
constexpr double kSweepPatternPerUnknown = 4.0 * 3.3;
// The section's permittivities (five complex values per cell, about one
// cell per node) held through the call, and per mode found its Hx and Hy
// at every node, twice (the solver's and the caller's copy).
constexpr double kCellBytes = 5.0 * 16.0;
constexpr double kModeBytesPerNode = 2.0 * 2.0 * 16.0;
// The working space freed on the pool's threads stays with their
// allocator arenas and is reused only in part: a call's peak lies up to
// this share above what it holds at once.
constexpr double kArenaSlack = 1.1;
// The contour search: quadrature points solved (16, half of them when the
// operator is real), the factors it keeps across passes when all of them
// together stay below 2^27 entries (else it factorizes at once only as many
// nodes as fit in 2^27 entries, at least one), and the probe block it
// typically grows to. The factor entries are taken at 0.8 of the estimate
// when choosing between the two (the fronts' factors hold fewer entries
// than the estimate allows), so that the estimate never picks the smaller
// case when the search takes the larger.
constexpr double kContourPoints = 16.0;
constexpr double kKeepEntries = 134217728.0;
constexpr double kProbeVectors = 24.0;
constexpr double kEntriesLow = 0.8;
// The working space of a node's factorization, over its factor.
constexpr double kWorkingOverFactor = 0.25;

std::string amount(double bytes) { return text::bytes(bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes)); }

}  // namespace

SolveMemory solve_memory(std::size_t nodes, std::size_t unknowns, std::optional<std::size_t> count, bool real,
                         std::size_t threads) {
    const double N = static_cast<double>(nodes), n = static_cast<double>(unknowns);
    const double entries = kEntriesPerUnknown * n;
    const double nlogn = n * std::log2(std::max(n, 2.0));
    const double triplets = kTripletsPerNode * N;
    const double rows = (real ? kRealRowsPerEntry : kRowsPerEntry) * entries;
    SolveMemory m;
    if (count) {
        // Assembling A − σI: the triplets, the sort and the compressed
        // columns; then the row lists beside the factorization at work, and
        // beside the LU and the basis.
        const double assembling = triplets + (kSortPerEntry + kColumnsPerEntry) * entries;
        const double krylov = static_cast<double>(eigen::krylov_size(unknowns, std::max<std::size_t>(*count, 1),
                                                                     std::nullopt));
        const double cells = kCellBytes * N;
        m.operator_bytes = triplets + rows + cells;
        m.factor_bytes = kLuPerNLogN * nlogn * (real ? 1.0 : 2.0);
        // A real operator keeps a real basis and scratch vectors, and two
        // complex ones for the pairs' checks; the modes found are made
        // while the basis is held.
        m.vector_bytes = (real ? (krylov + 3.0) * n * 8.0 + 3.0 * n * 16.0 : (krylov + 4.0) * n * 16.0) +
                         static_cast<double>(*count) * kModeBytesPerNode * N;
        const double factoring = rows + kFactoringOverFactors * m.factor_bytes;
        m.plan_bytes = real ? (kPlanPerUnknown + kSweepPatternPerUnknown) * n : 0.0;
        m.peak = kArenaSlack *
                 (cells + std::max({assembling, factoring, rows + m.factor_bytes + m.plan_bytes + m.vector_bytes}));
        return m;
    }
    // Every mode above a threshold: the triplets and the operator's row lists
    // stay for the whole search.
    const double points = real ? kContourPoints / 2 : kContourPoints;
    const double per_factor = kFrontsPerNLogN * nlogn;
    const double low_entries = kEntriesLow * per_factor / 16.0;
    const double pool = static_cast<double>(std::max<std::size_t>(threads, 1));
    const bool kept = low_entries * points <= kKeepEntries;
    const double at_once = std::min({points, pool, std::max(1.0, std::floor(kKeepEntries / low_entries))});
    m.operator_bytes = triplets + rows;
    m.factor_bytes = (kept ? points : at_once) * per_factor;
    // The block, its image, and one solved block per point solved at once;
    // factorized again in every pass, each of those points also holds its
    // shifted matrix and its fronts' working space while it factorizes.
    m.vector_bytes = (2.0 + at_once) * kProbeVectors * n * 16.0;
    if (!kept) m.operator_bytes += at_once * (kColumnsPerEntry * entries + kWorkingOverFactor * per_factor);
    m.peak = m.operator_bytes + m.factor_bytes + m.vector_bytes;
    return m;
}

bool real_operator(const CrossSection& section) {
    const PmlLayers& p = section.pml();
    if (p.strength != 0 && (p.west > 0 || p.east > 0 || p.south > 0 || p.north > 0)) return false;
    for (const Permittivity& c : section.cells())
        if (c.xx.imag() != 0 || c.xy.imag() != 0 || c.yx.imag() != 0 || c.yy.imag() != 0 || c.zz.imag() != 0)
            return false;
    return true;
}

error::Result<void> check_solve_memory(std::size_t nx, std::size_t ny, std::size_t unknowns,
                                       std::optional<std::size_t> count, bool real) {
    const checked::MemoryRoom room = checked::memory_room();
    const auto nodes = checked::mul<std::size_t>(nx, ny);
    const SolveMemory m = solve_memory(nodes ? *nodes : SIZE_MAX, unknowns, count, real, pool::threads());
    if (checked::room_for(m.peak >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(std::ceil(m.peak)), room.bytes))
        return {};
    const std::string what = count ? text::fmt("{} modes", *count) : std::string("every mode above the threshold");
    return error::invalid(
        "cross-section",
        text::fmt("solving {} on {} × {} nodes ({} unknowns) needs about {} (the operator {}, its factorization {}, "
                  "the vectors {}), more than {}: take a larger step or a smaller window",
                  what, nx, ny, unknowns, amount(m.peak), amount(m.operator_bytes), amount(m.factor_bytes),
                  amount(m.vector_bytes), checked::room_words(room, amount(static_cast<double>(room.bytes)))));
}

}  // namespace mode::vector
