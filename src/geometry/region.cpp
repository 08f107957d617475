// src/geometry/region.cpp — the assembly of polygon outlines from boundary loops.
#include "geometry/region.hpp"

#include <cmath>

namespace geometry::region {

namespace {

// The ring rule on one ring, in place; true when the ring survives.
bool clean(boundary::Ring& ring, double grid) {
    boundary::Ring kept;
    kept.reserve(ring.size());
    for (Point p : ring) {
        // Snapping comes before the comparison below, so points that fall on the same grid node
        // merge: with grid 0.5, both 0.9 and 1.1 become 2 · 0.5 = 1.0, and the second is dropped.
        if (grid > 0) p = {std::round(p.x / grid) * grid, std::round(p.y / grid) * grid};
        if (!kept.empty() && kept.back() == p) continue;
        kept.push_back(p);
    }
    while (kept.size() > 1 && kept.back() == kept.front()) kept.pop_back();
    if (kept.size() < 3) return false;
    double twice = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Point a = kept[i], b = kept[(i + 1) % kept.size()];
        // Shoelace sum, twice the signed area: (0,0), (1,0), (0,1) gives 1, while points on one
        // line through the origin give 0. Only zero is refused, so either orientation survives.
        twice += a.x * b.y - b.x * a.y;
    }
    if (twice / 2 == 0) return false;
    // Written back only on success; a refused ring keeps its old points, so callers must heed the
    // result.
    ring = std::move(kept);
    return true;
}

}  // namespace

std::vector<Contour> assemble(std::vector<Candidate> candidates, double grid) {
    std::vector<Contour> out;
    out.reserve(candidates.size());
    for (Candidate& c : candidates) {
        if (!clean(c.outer, grid)) continue;
        Contour contour{std::move(c.outer), {}};
        for (boundary::Ring& hole : c.holes) {
            if (clean(hole, grid)) contour.holes.push_back(std::move(hole));
        }
        out.push_back(std::move(contour));
    }
    return out;
}

Outline polygons_of(const std::vector<boundary::Loop>& loops, double tolerance, double grid) {
    const double h = snap_reach * grid;
    Candidate candidate;
    double deviation = 0;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        // Snapping may use up h of the tolerance: with both at 0.001, flattening gets about
        // 0.000293.
        boundary::Flat flat = boundary::polygon(loops[i], tolerance - h);
        deviation = std::fmax(deviation, flat.deviation);
        if (i == 0) candidate.outer = std::move(flat.points);
        else candidate.holes.push_back(std::move(flat.points));
    }
    std::vector<Candidate> one;
    one.push_back(std::move(candidate));
    // Without loops the outer ring is empty and the outline has no contours.
    return Outline{assemble(std::move(one), grid), tolerance, grid, grid > 0 ? h + deviation : deviation};
}

}  // namespace geometry::region
