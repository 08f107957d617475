// src/geometry/polygon.hpp — a simple validated polygon.
#pragma once

#include <span>
#include <vector>

#include "error/error.hpp"
#include "geometry/boundary.hpp"
#include "geometry/region.hpp"

namespace geometry {

// At least three finite vertices, no two consecutive ones equal (the last
// and the first count as consecutive), nonzero area, counter-clockwise.
// Its inside is that of the vertex ring by the even-odd rule.
class Polygon final : public region::Region {
public:
    // Validates and stores the vertices. A last vertex equal to the first is
    // dropped once; a clockwise ring is reversed. Fails with an
    // `InvalidValue` whose area is "polygon".
    static error::Result<Polygon> make(std::vector<Point> vertices);

    const std::vector<Point>& vertices() const { return vertices_; }

    // The even-odd crossing rule (the hot path of `Shape::contains`): points
    // on a left or lower edge count as inside, on a right or upper edge as
    // outside. No allocation.
    bool even_odd(double x, double y) const { return crossing_rule(vertices_, x, y); }
    static bool crossing_rule(std::span<const Point> v, double x, double y) {
        bool inside = false;
        const std::size_t n = v.size();
        for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
            const Point a = v[i], b = v[j];
            if ((y < a.y) != (y < b.y) && x < (y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) inside = !inside;
        }
        return inside;
    }

    // An edge holding the point exactly is `Boundary`; else the even-odd rule.
    region::Location locate(double x, double y) const override;
    bool contains(double x, double y) const override { return even_odd(x, y); }
    region::Distance distance(double x, double y) const override;
    Bounds bounds() const override;
    // The vertices as one contour without holes, through the ring rule;
    // max_deviation is √½·grid (grid > 0) or 0.
    region::Outline polygons(double tolerance, double grid) const override;
    // The shoelace area (positive).
    double area() const override;
    // The sum of the edge lengths.
    double perimeter() const override;
    double fill(const Bounds& cell) const override;

    // The edges as one loop of segments.
    boundary::Loop loop() const;

private:
    explicit Polygon(std::vector<Point> v, double area) : vertices_(std::move(v)), area_(area) {}
    std::vector<Point> vertices_;
    double area_;
};

// The minimum and maximum of the coordinates, NaN skipped; empty for none.
Bounds bounds_of(std::span<const Point> points);
// Locate against a vertex ring: exact edge test first, then the even-odd rule.
region::Location locate_ring(std::span<const Point> v, double x, double y);
// Signed distance to a vertex ring (nearest edge, first on ties).
region::Distance distance_to_ring(std::span<const Point> v, double x, double y);

}  // namespace geometry
