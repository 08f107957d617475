// src/fdtd/kernel/plan.cpp — the schedule of the time-blocked kernel: its tiles and its batches.
#include "fdtd/kernel/plan.hpp"

#include <algorithm>

#include "error/error.hpp"

namespace fdtd::kernel::blocked {

// Plans which rows of each plane every task updates at each step offset, so that parallel tasks
// never write one another's rows. for_each_phase fixes the depth and tile count, places the cuts,
// and hands one Phase at a time to its callback, which must finish that phase before returning
// because the next one builds on its rows. Tiles shrink away from their cuts and seams grow around
// them; rows() defines both shapes, so together they cover each row once per half step.
const Steps& steps_of(const Segment& s) {
    return std::visit([](const auto& v) -> const Steps& { return v.steps; }, s);
}

// Tile and seam ranges are exact complements. With a cut at 10 and d = 0, the left tile stops
// before row 9, the right one starts at row 10 for H and 11 for E, and the seam takes H [9, 10)
// and E [9, 11). E starts one row later because E row 10 reads H row 9, which only the seam
// computes. Grid edges do not shrink.
Rows rows(const Segment& segment, std::size_t d, bool e_half, std::size_t ny) {
    const std::size_t u = e_half ? 1 : 0;
    if (const Tile* t = std::get_if<Tile>(&segment)) {
        // lo + d + u and hi − d − 1 cannot wrap: d < count ≤ o and a tile
        // not at a grid edge is at least 2o + 2 rows from the other cut.
        const std::size_t start = t->lo == 0 ? 0 : t->lo + d + u;
        std::size_t end = t->hi == ny ? ny : (t->hi >= d + 1 ? t->hi - d - 1 : 0);
        if (end < start) end = start;
        return {start, end};
    }
    const Seam& s = std::get<Seam>(segment);
    TAV_ASSERT(s.at >= d + 1, "a seam inside the grid");
    return {s.at - d - 1, s.at + d + u};
}

std::vector<std::pair<std::size_t, std::size_t>> tiles_between(std::span<const std::size_t> cuts, std::size_t end) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(cuts.size() + 1);
    std::size_t lo = 0;
    for (const std::size_t c : cuts) {
        out.emplace_back(lo, c);
        lo = c;
    }
    out.emplace_back(lo, end);
    return out;
}

// Rounding down spreads the remainder: 3 tiles over 10 rows cut at 3 and 6, giving heights 3, 3
// and 4. No tile is lower than ⌊ny / tiles⌋, which the spacing assumed in rows() relies on.
std::vector<std::size_t> boundaries(std::size_t tiles, std::size_t ny) {
    std::vector<std::size_t> cuts;
    if (tiles < 2) return cuts;
    cuts.reserve(tiles - 1);
    for (std::size_t i = 1; i < tiles; ++i) {
        // i·ny in 128 bits: ny may exceed 2^32.
        const unsigned __int128 p = static_cast<unsigned __int128>(i) * ny;
        cuts.push_back(static_cast<std::size_t>(p / tiles));
    }
    return cuts;
}

// A range outside the window becomes empty rather than being dropped, so results keep the order
// and count of the input. With start 10 and length 5, (8, 12) gives (0, 2) and (20, 30) gives (5,
// 5).
std::vector<std::pair<std::size_t, std::size_t>> clipped(std::span<const std::pair<std::size_t, std::size_t>> ranges,
                                                         std::size_t start, std::size_t length) {
    // start + length saturates: a range never reaches past the largest size.
    const std::size_t stop = length > SIZE_MAX - start ? SIZE_MAX : start + length;
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(ranges.size());
    for (const auto& [lo, hi] : ranges)
        out.emplace_back(std::min(std::max(lo, start), stop) - start, std::min(std::max(hi, start), stop) - start);
    return out;
}

std::size_t effective_depth(const Blocking& blocking, std::size_t steps) {
    return blocking.depth > 0 ? std::min(blocking.depth, steps) : 1;
}

// Tiles need 2·depth + 2 rows so that seams at neighbouring cuts stay disjoint. For 100 rows,
// tile_rows 16 and depth 10, the rows allow 6 tiles but the depth only 4, so 4 are used. A grid
// too low for any cut still gets one tile.
std::size_t tile_count(const Blocking& blocking, std::size_t ny, std::size_t depth) {
    const std::size_t by_rows = ny / std::max<std::size_t>(blocking.tile_rows, 1);
    // ⌊ny / (2o + 2)⌋ without forming 2o + 2 when it would exceed ny.
    const std::size_t by_depth = depth >= ny / 2 ? 0 : ny / (2 * depth + 2);
    return std::max<std::size_t>(1, std::min(by_rows, by_depth));
}

namespace {

// Each midpoint lies at least o + 1 rows from the cuts beside it, so a seam fits inside the next
// block's tile. A single cut yields no midpoints, and odd blocks then run as one tile.
std::vector<std::size_t> midpoints(const std::vector<std::size_t>& cuts) {
    std::vector<std::size_t> mids;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) mids.push_back(cuts[i] + (cuts[i + 1] - cuts[i]) / 2);
    return mids;
}

// The last block may be shorter: 10 steps at depth 4 give {0, 4}, {4, 4} and {8, 2}.
Steps block_steps(std::size_t b, std::size_t o, std::size_t steps) {
    const std::size_t first = b * o;
    return {first, std::min(o, steps - first)};
}

// The owned range includes one row below the last updated ones, because the lowest E row reads the
// H row beneath it.
Work seam_task(std::size_t c, const Steps& s) {
    TAV_ASSERT(c >= s.count + 1, "a seam range inside the grid");
    Work w;
    w.segments.push_back(Seam{c, s});
    w.lo = c - s.count - 1;
    w.hi = c + s.count;
    return w;
}

void finish(Phase& p, const std::function<void(const Phase&)>& f) {
    if (p.tasks.empty()) return;
    p.first = SIZE_MAX;
    p.end = 0;
    // Segments within a task run in step order, so the front and back ones bound it; tasks can
    // start at different steps when only some carry a seam.
    for (const Work& w : p.tasks) {
        p.first = std::min(p.first, steps_of(w.segments.front()).first);
        p.end = std::max(p.end, steps_of(w.segments.back()).end());
    }
    f(p);
}

}  // namespace

void for_each_phase(std::size_t ny, const Blocking& blocking, std::size_t steps,
                    const std::function<void(const Phase&)>& f) {
    if (steps == 0) return;
    const std::size_t o = effective_depth(blocking, steps);
    const std::size_t blocks = steps / o + (steps % o != 0 ? 1 : 0);
    const std::size_t tiles = tile_count(blocking, ny, o);
    const std::vector<std::size_t> cuts = boundaries(tiles, ny);
    if (!blocking.staggered) {
        const auto ranges = tiles_between(cuts, ny);
        for (std::size_t b = 0; b < blocks; ++b) {
            const Steps s = block_steps(b, o, steps);
            Phase tiles_phase;
            for (const auto& [lo, hi] : ranges) tiles_phase.tasks.push_back(Work{{Tile{lo, hi, s}}, lo, hi});
            finish(tiles_phase, f);
            Phase seams;
            for (const std::size_t c : cuts) seams.tasks.push_back(seam_task(c, s));
            finish(seams, f);
        }
        return;
    }
    const std::vector<std::size_t> mids = midpoints(cuts);
    const auto list = [&](std::size_t j) -> const std::vector<std::size_t>& { return j % 2 == 0 ? cuts : mids; };
    for (std::size_t j = 0; j < blocks; ++j) {
        const Steps s = block_steps(j, o, steps);
        Phase p;
        for (const auto& [lo, hi] : tiles_between(list(j), ny)) {
            Work w;
            w.lo = lo;
            w.hi = hi;
            if (j > 0) {
                const Steps prev = block_steps(j - 1, o, steps);
                // The seam goes before the tile, since the tile's first step reads rows that the
                // previous block left unfinished around this cut.
                for (const std::size_t c : list(j - 1))
                    if (lo < c && c < hi) w.segments.push_back(Seam{c, prev});
            }
            w.segments.push_back(Tile{lo, hi, s});
            p.tasks.push_back(std::move(w));
        }
        finish(p, f);
    }
    // No later tiles exist to absorb the final block's seams, so they get a phase of their own.
    const Steps last = block_steps(blocks - 1, o, steps);
    Phase seams;
    for (const std::size_t c : list(blocks - 1)) seams.tasks.push_back(seam_task(c, last));
    finish(seams, f);
}

}  // namespace fdtd::kernel::blocked
