// src/job/scan.cpp — scanning the line across a guide.
#include "job/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "checked/checked.hpp"

namespace job {

// Tries the points of a scan line in order and answers true at the first one inside a core shape
// of the layer, paying the meter for each miss and ending with false at `hi`.
halt::Outcome<bool> line_meets(const stack::Structure& structure, std::size_t layer, const ScanLine& line,
                               halt::LocalMeter& meter) {
    if (structure.shapes()[layer].empty()) return false;
    const std::uint64_t n = checked::saturating_u64(std::ceil((line.hi - line.lo) / line.m));
    for (std::uint64_t k = 0;; ++k) {
        // The clamp puts the last point on `hi`: lo 0, hi 1 and m 0.4 give n = 3 and points 0,
        // 0.4, 0.8, 1.
        const double s = std::min(line.lo + static_cast<double>(k) * line.m, line.hi);
        const double x = line.along == Axis::Y ? s : line.cut;
        const double y = line.along == Axis::Y ? line.cut : s;
        std::size_t tests = 0;
        if (structure.core_at(layer, x, y, tests)) return true;
        if (meter.add(1 + tests)) return halt::stopped;
        if (k >= n || k == UINT64_MAX) return false;
    }
}

}  // namespace job
