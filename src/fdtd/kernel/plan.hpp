// src/fdtd/kernel/plan.hpp — the schedule of the time-blocked tiled kernel:
// how the grid is cut along y into tiles, how time steps are grouped into
// blocks, and which rows each task updates at each step.
//
// A tile advances its rows [lo, hi) of every plane by a block of steps,
// shrinking its updated rows by one per step on each inner side (a
// trapezoid); a seam task around each cut then completes the rows the two
// tiles left out (an inverted trapezoid). With `staggered` the seams of one
// block are completed by the tiles of the next, whose cuts sit at the
// midpoints between the previous cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace fdtd::kernel::blocked {

// The blocking record: requested tile height in rows (0 counts as 1), time
// steps per block (0 counts as 1), and whether seams are completed inside the
// next block's tiles (true) or by a separate seam phase (false).
struct Blocking {
    std::size_t tile_rows = 1;
    std::size_t depth = 1;
    bool staggered = true;
};

// A range of time steps, counted from the first step of the call.
struct Steps {
    std::size_t first = 0;
    std::size_t count = 0;
    std::size_t end() const { return first + count; }
};

// Advance rows [lo, hi) of every plane by `steps` (shrinking rows).
struct Tile {
    std::size_t lo = 0;
    std::size_t hi = 0;
    Steps steps;
};

// Complete the rows around the cut `at` for `steps` (growing rows).
struct Seam {
    std::size_t at = 0;
    Steps steps;
};

using Segment = std::variant<Tile, Seam>;

const Steps& steps_of(const Segment& s);

// One unit of parallel work: its segments, run in order over consecutive
// steps, and the rows [lo, hi) of every plane it owns.
struct Work {
    std::vector<Segment> segments;
    std::size_t lo = 0;
    std::size_t hi = 0;
};

// The tasks of one phase, run in parallel, and the steps [first, end) the
// phase spans. Task ranges are ascending and disjoint.
struct Phase {
    std::vector<Work> tasks;
    std::size_t first = 0;
    std::size_t end = 0;
};

// Rows start … end − 1 that a segment updates at step offset d inside it, in
// the E half (`e_half`) or the H half; `ny` the grid's row count per plane.
struct Rows {
    std::size_t start = 0;
    std::size_t end = 0;
};
Rows rows(const Segment& segment, std::size_t d, bool e_half, std::size_t ny);

// Calls f(y, e_half) for the rows of both halves of a segment at step offset
// d, in the order the kernel updates them: by increasing y, H row y before E
// row y. E row y needs H rows y − 1 and y of the step, H row y the E rows y
// and y + 1 of the step before, so this order gives every value the same
// inputs as the H half over all rows followed by the E half.
template <class F>
void for_each_row(const Segment& segment, std::size_t d, std::size_t ny, F&& f) {
    const Rows hr = rows(segment, d, false, ny);
    const Rows er = rows(segment, d, true, ny);
    const std::size_t from = hr.start < er.start ? hr.start : er.start;
    const std::size_t to = hr.end > er.end ? hr.end : er.end;
    for (std::size_t y = from; y < to; ++y) {
        if (y >= hr.start && y < hr.end) f(y, false);
        if (y >= er.start && y < er.end) f(y, true);
    }
}

// Calls f(y, d, e_half) for the rows of both halves of a segment at every
// step offset d it spans, in waves: wave i holds step offset d of row i − d
// for every d, by increasing d (H row before E row). H row y of step d reads
// E row y of step d − 1 (wave i − 1) and E row y + 1 of step d − 1 (the
// same wave, one place before); E row y reads H row y − 1 (wave i − 1) and
// H row y of the step. A value is overwritten only after its last reader:
// E row y of step d − 1 is read by H rows y − 1 (wave i − 1) and y (just
// before), H row y of step d − 1 by E rows y (wave i − 1) and y + 1 (the
// same wave, one place before). So each value has the inputs of the
// step-by-step order. A row update then finds most of what it reads in the
// update just before it (its own H row and the next row's E row), and a
// row's steps follow each other one wave apart: what a row update touches
// stays in cache across the segment's steps. The kernel takes this order on
// grids of one plane, where the step-by-step order walks all rows of the
// segment once per step.
template <class F>
void for_each_row_in_waves(const Segment& segment, std::size_t ny, F&& f) {
    const std::size_t count = steps_of(segment).count;
    std::size_t first = SIZE_MAX, last = 0;   // waves [first, last)
    for (std::size_t d = 0; d < count; ++d) {
        const Rows hr = rows(segment, d, false, ny);
        const Rows er = rows(segment, d, true, ny);
        if (hr.start < hr.end) first = first < hr.start + d ? first : hr.start + d;
        if (er.start < er.end) first = first < er.start + d ? first : er.start + d;
        last = last > hr.end + d ? last : hr.end + d;
        last = last > er.end + d ? last : er.end + d;
    }
    for (std::size_t i = first; i < last; ++i)
        for (std::size_t d = 0; d < count && d <= i; ++d) {
            const std::size_t y = i - d;
            const Rows hr = rows(segment, d, false, ny);
            const Rows er = rows(segment, d, true, ny);
            if (y >= hr.start && y < hr.end) f(y, d, false);
            if (y >= er.start && y < er.end) f(y, d, true);
        }
}

// The intervals (0, c1), (c1, c2), …, (ck, end); (0, end) without cuts.
std::vector<std::pair<std::size_t, std::size_t>> tiles_between(std::span<const std::size_t> cuts, std::size_t end);

// The cuts of `tiles` tiles over ny rows: ⌊i·ny / tiles⌋ for i = 1 … tiles − 1.
std::vector<std::size_t> boundaries(std::size_t tiles, std::size_t ny);

// Each range (lo, hi) clipped to [start, start + length), in local rows.
std::vector<std::pair<std::size_t, std::size_t>> clipped(std::span<const std::pair<std::size_t, std::size_t>> ranges,
                                                         std::size_t start, std::size_t length);

// The effective depth o (steps per block) and tile count W of a call.
std::size_t effective_depth(const Blocking& blocking, std::size_t steps);
std::size_t tile_count(const Blocking& blocking, std::size_t ny, std::size_t depth);

// Calls `f` with every phase of a call of `steps` steps over ny rows, in the
// order they run. Phases without tasks are skipped. One phase lives at a
// time, so a long call plans in constant memory.
void for_each_phase(std::size_t ny, const Blocking& blocking, std::size_t steps,
                    const std::function<void(const Phase&)>& f);

}  // namespace fdtd::kernel::blocked
