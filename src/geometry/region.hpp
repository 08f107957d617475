// src/geometry/region.hpp — the operations every shape kind offers, and the
// assembly of polygon outlines.
//
// `Region` is the common interface of the shape kinds that carry their own
// logic (`geometry::Polygon` and the primitives). Its entries, in this fixed
// order: locate, contains, distance, bounds, polygons, area, perimeter, fill.
// All operations only read; a shape is shared between threads freely.
#pragma once

#include <vector>

#include "geometry/boundary.hpp"
#include "geometry/point.hpp"

namespace geometry::region {

// Where a point lies relative to a shape.
enum class Location { Inside, Boundary, Outside };

// The answer of `distance`: a unit direction pointing away from the shape
// across its boundary, and the signed distance (negative inside, positive
// outside, zero on the boundary).
struct Distance {
    Point direction;
    double distance = 0;
};

// One closed contour of an outline: the outer ring (counter-clockwise) and
// its holes (clockwise). Rings are closed implicitly.
struct Contour {
    boundary::Ring outer;
    std::vector<boundary::Ring> holes;
};

// A polygon outline of a shape: its contours, the tolerance and grid asked
// for, and a bound on how far the outline may lie from the true boundary.
struct Outline {
    std::vector<Contour> contours;
    double tolerance = 0;
    double grid = 0;
    double max_deviation = 0;
};

class Region {
public:
    virtual ~Region() = default;
    // Inside, on the boundary (exactly as the kind computes it) or outside.
    virtual Location locate(double x, double y) const = 0;
    // True when the point is inside or on the boundary.
    virtual bool contains(double x, double y) const = 0;
    // The direction and signed distance to the boundary.
    virtual Distance distance(double x, double y) const = 0;
    // A box enclosing the shape.
    virtual Bounds bounds() const = 0;
    // The outline: curved parts flattened within `tolerance` less the
    // allowance for snapping, every point snapped to the square grid of
    // pitch `grid` when it is positive. Callers pass a tolerance of at least
    // the grid.
    virtual Outline polygons(double tolerance, double grid) const = 0;
    // Area in µm².
    virtual double area() const = 0;
    // Length of the boundary in µm.
    virtual double perimeter() const = 0;
    // The exact area of the part of the shape inside the box `cell`.
    virtual double fill(const Bounds& cell) const = 0;

protected:
    Region() = default;
    Region(const Region&) = default;
    Region& operator=(const Region&) = default;
};

// An outer ring and its holes, before the ring rule.
struct Candidate {
    boundary::Ring outer;
    std::vector<boundary::Ring> holes;
};

// Applies the ring rule to every ring of the candidates: snap every point to
// the grid (when grid > 0, halves away from zero), drop points equal to the
// previous kept one and a last point equal to the first, and discard rings of
// fewer than three points or of zero signed area. A candidate whose outer
// ring is discarded is dropped with its holes. Contours come in the
// candidates' order.
std::vector<Contour> assemble(std::vector<Candidate> candidates, double grid);

// The outline of a shape given by its boundary loops (the first outer, the
// rest holes): each loop flattened within tolerance − √½·grid, then the ring
// rule. max_deviation is √½·grid (grid > 0) plus the flattening deviation.
Outline polygons_of(const std::vector<boundary::Loop>& loops, double tolerance, double grid);

// √½, the largest distance a point moves when snapped to a grid of pitch 1.
inline constexpr double snap_reach = 0.7071067811865476;

}  // namespace geometry::region
