// src/fdtd/kernel/shared_rows.cpp — finding the rows of the E coefficients that repeat through the grid.
#include "fdtd/kernel/shared_rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>

#include "fdtd/kernel/sort_until.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"

namespace fdtd::kernel {

namespace {

// Rows shorter than this are not worth a table entry.
constexpr std::size_t shortest_row = 8;
// At most one pattern per this many rows, and at most `most_patterns`.
constexpr std::size_t rows_per_pattern = 8;
constexpr std::size_t most_patterns = 64;
// Distinct rows of one hash compared before the rest of the hash's rows are
// left unshared (so that colliding hashes cannot make the search quadratic).
constexpr std::size_t most_per_hash = 8;

std::size_t pattern_limit(std::size_t nx, std::size_t rows) {
    if (nx < shortest_row) return 0;
    return std::min(rows / rows_per_pattern, most_patterns);
}

// Four lanes over every fourth value, mixed at the end: the lanes' chains
// of multiplies run side by side. (Only equal rows must hash equal; rows of
// one hash are compared value by value.)
std::uint64_t hash_row(const double* v, std::size_t nx) {
    std::array<std::uint64_t, 4> h{0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL, 0x165667b19e3779f9ULL,
                                   0x27d4eb2f165667c5ULL};
    const auto mix = [](std::uint64_t x, std::uint64_t value) {
        x = (x ^ value) * 0xff51afd7ed558ccdULL;
        return x ^ (x >> 32);
    };
    std::size_t i = 0;
    for (; i + 4 <= nx; i += 4)
        for (std::size_t l = 0; l < 4; ++l) h[l] = mix(h[l], std::bit_cast<std::uint64_t>(v[i + l]));
    for (; i < nx; ++i) h[0] = mix(h[0], std::bit_cast<std::uint64_t>(v[i]));
    return mix(mix(mix(h[0], h[1]), h[2]), h[3]);
}

}  // namespace

halt::Outcome<SharedRows> SharedRows::find_until(const fdfd::three::Grid3d& grid, const Vec3& masks,
                                                 const Vec3& e_coefficients, const halt::Ask& until) {
    SharedRows t;
    const std::size_t nx = grid.nx;
    const std::size_t rows = grid.ny * grid.nz;
    const std::size_t n = nx * rows;
    t.nx_ = nx;
    t.cells_ = n;
    for (std::size_t c = 0; c < 3; ++c) {
        TAV_ASSERT(masks[c].size() == n && e_coefficients[c].size() == n, "coefficient lists of the grid's size");
        t.masks_at_[c] = masks[c].data();
        t.coefficients_at_[c] = e_coefficients[c].data();
    }
    const std::size_t limit = pattern_limit(nx, rows);
    if (limit == 0) return t;
    try {
        if (!t.fill(masks, e_coefficients, rows, limit, until)) return halt::stopped;
    } catch (const std::bad_alloc&) {
        // Without room for the search every row reads its own list.
        t.patterns_ = {};
        t.runs_ = {};
        t.mask_of_ = {};
        t.coefficient_of_ = {};
    }
    return t;
}

bool SharedRows::fill(const Vec3& masks, const Vec3& e_coefficients, std::size_t rows, std::size_t limit,
                      const halt::Ask& until) {
    SharedRows& t = *this;
    const std::size_t nx = nx_;
    // Rows per question (nx ≥ 8 here): the stop is asked between rounds of
    // rows hashed, then once per round of rows compared.
    const std::size_t round = std::max<std::size_t>(1, kValuesPerQuestion / nx);
    halt::LocalMeter meter(until, static_cast<double>(round));
    const auto stopped = [&meter] { return meter.ask(); };

    // Row g of the six lists: list g / rows (masks x, y, z, then the
    // coefficients), row g % rows.
    const auto row_of = [&](std::size_t g) {
        const std::size_t list = g / rows;
        const Vec3& v = list < 3 ? masks : e_coefficients;
        return v[list % 3].data() + (g % rows) * nx;
    };
    const std::size_t total = 6 * rows;
    struct Entry {
        std::uint64_t hash = 0;
        std::size_t row = 0;
    };
    std::vector<Entry> entries(total);
    for (std::size_t from = 0; from < total; from += round) {
        if (stopped()) return false;
        const std::size_t to = std::min(total, from + round);
        pool::for_chunks(to - from, rows_per_chunk(nx), [&](std::size_t first, std::size_t end) {
            for (std::size_t g = from + first; g < from + end; ++g) entries[g] = {hash_row(row_of(g), nx), g};
        });
    }
    if (stopped()) return false;
    if (!sort_until(entries, [](const Entry& a, const Entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.row < b.row; },
                    round, until))
        return false;

    // Classes of equal rows: each entry's representative (the class's first
    // row in entry order), or `total` when the row is left unshared.
    std::vector<std::size_t> rep(total, total);
    std::vector<std::size_t> count(total, 0);
    if (stopped()) return false;
    for (std::size_t a = 0; a < total;) {
        std::size_t b = a;
        while (b < total && entries[b].hash == entries[a].hash) ++b;
        std::vector<std::size_t> reps;
        for (std::size_t i = a; i < b; ++i) {
            const double* v = row_of(entries[i].row);
            std::size_t r = total;
            for (const std::size_t k : reps) {
                if (meter.add(1)) return false;
                if (std::memcmp(row_of(k), v, nx * sizeof(double)) == 0) {
                    r = k;
                    break;
                }
            }
            if (r == total && reps.size() < most_per_hash) {
                reps.push_back(entries[i].row);
                r = entries[i].row;
            }
            rep[entries[i].row] = r;
            if (r != total) ++count[r];
        }
        a = b;
    }

    // The most repeated classes, ties to the first row.
    std::vector<std::size_t> chosen;
    for (std::size_t g = 0; g < total; ++g)
        if (count[g] >= 2) chosen.push_back(g);
    if (!sort_until(chosen, [&](std::size_t a, std::size_t b) { return count[a] != count[b] ? count[a] > count[b] : a < b; },
                    round, until))
        return false;
    if (chosen.size() > limit) chosen.resize(limit);
    std::vector<std::uint32_t> pattern(total, none);
    t.patterns_.resize(chosen.size() * nx);
    t.runs_.resize(chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        pattern[chosen[k]] = static_cast<std::uint32_t>(k);
        const double* v = row_of(chosen[k]);
        std::copy(v, v + nx, t.patterns_.begin() + static_cast<std::ptrdiff_t>(k * nx));
        t.runs_[k] = longest_flat_run(v, nx);
    }
    for (std::size_t c = 0; c < 3; ++c) {
        t.mask_of_[c].assign(rows, none);
        t.coefficient_of_[c].assign(rows, none);
    }
    for (std::size_t g = 0; g < total; ++g) {
        if (rep[g] == total) continue;
        const std::size_t list = g / rows;
        auto& of = list < 3 ? t.mask_of_[list] : t.coefficient_of_[list - 3];
        of[g % rows] = pattern[rep[g]];
    }
    return true;
}

bool SharedRows::fits(const Vec3& masks, const Vec3& e_coefficients) const {
    for (std::size_t c = 0; c < 3; ++c)
        if (masks[c].data() != masks_at_[c] || e_coefficients[c].data() != coefficients_at_[c] ||
            masks[c].size() != cells_ || e_coefficients[c].size() != cells_)
            return false;
    return true;
}

std::size_t SharedRows::shared() const {
    std::size_t s = 0;
    for (std::size_t c = 0; c < 3; ++c)
        for (const auto* of : {&mask_of_[c], &coefficient_of_[c]})
            s += static_cast<std::size_t>(std::ranges::count_if(*of, [](std::uint32_t k) { return k != none; }));
    return s;
}

std::uint64_t SharedRows::bytes() const {
    std::uint64_t b = patterns_.size() * sizeof(double) + runs_.size() * sizeof(Run);
    for (std::size_t c = 0; c < 3; ++c) b += (mask_of_[c].size() + coefficient_of_[c].size()) * sizeof(std::uint32_t);
    return b;
}

std::uint64_t SharedRows::most_bytes(const fdfd::three::Grid3d& grid) {
    const std::uint64_t rows = static_cast<std::uint64_t>(grid.ny) * grid.nz;
    const std::size_t limit = pattern_limit(grid.nx, static_cast<std::size_t>(rows));
    if (limit == 0) return 0;
    return static_cast<std::uint64_t>(limit) * (grid.nx * sizeof(double) + sizeof(Run)) +
           6 * rows * sizeof(std::uint32_t);
}

}  // namespace fdtd::kernel
