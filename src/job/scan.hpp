// src/job/scan.hpp — the line across a modes job's guide, scanned for drawn
// shapes (the guide check and the index threshold check share it).
#pragma once

#include <cstddef>
#include <optional>

#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "job/task.hpp"
#include "stack/stack.hpp"

namespace job {

// The scan line at the cut: the positions s_k = min(lo + k·m, hi) across
// the guide for k = 0, 1, …, ⌈(hi − lo)/m⌉ (a count that saturates; NaN or
// negative gives the one point lo), the point (s_k, cut) for modes along y
// and (cut, s_k) along x.
struct ScanLine {
    Axis along;
    double cut;
    double lo, hi;
    double m;  // the spacing of the points, µm
};

// Whether a point of the line lies inside a shape drawn on the stack layer
// at position `layer`, the points tried in increasing k. Each point asks
// the layer's spatial index (the structure's own point test), so a layer of
// many shapes away from the line costs little. Stopped when `meter` stopped
// the scan (points and shapes tested count as its work).
halt::Outcome<bool> line_meets(const stack::Structure& structure, std::size_t layer, const ScanLine& line,
                               halt::LocalMeter& meter);

}  // namespace job
