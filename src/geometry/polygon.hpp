// src/geometry/polygon.hpp — a simple validated polygon.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"
#include "geometry/boundary.hpp"
#include "geometry/region.hpp"
#include "halt/meter.hpp"

namespace geometry {

// Edges of a polygon sorted into horizontal bands of equal height, so that
// a point's questions look only at the edges of its band. Band k spans
// heights whose (y/2 − y0/2)·inv lies in [k, k + 1) (halves, so that no
// difference of finite heights overflows; the last band up to the top); an
// edge is listed in every band its heights reach, as `band` places them,
// which is monotone in y: a point at height y finds every edge whose
// heights hold y.
struct EdgeBands {
    double y0 = 0, y1 = 0;
    double inv = 0;
    std::size_t count = 0;
    std::vector<std::uint32_t> start;  // count + 1 offsets into `edges`
    std::vector<std::uint32_t> edges;  // edge i runs from vertex i to vertex i − 1
    // The band of height y (y0 ≤ y ≤ y1).
    std::size_t band(double y) const {
        const double k = std::floor((y * 0.5 - y0 * 0.5) * inv);
        if (!(k > 0)) return 0;
        if (k >= static_cast<double>(count)) return count - 1;
        return static_cast<std::size_t>(k);
    }
};

// At least three finite vertices, no two consecutive ones equal (the last
// and the first count as consecutive), nonzero area, counter-clockwise.
// Its inside is that of the vertex ring by the even-odd rule. A polygon of
// many vertices keeps its edges in bands (`EdgeBands`), shared by copies,
// which answer exactly as the rule over every edge does.
class Polygon final : public region::Region {
public:
    // Validates and stores the vertices. A last vertex equal to the first is
    // dropped once; a clockwise ring is reversed. Fails with an
    // `InvalidValue` whose area is "polygon".
    static error::Result<Polygon> make(std::vector<Point> vertices);

    // Polygons of at least this many vertices keep their edges in bands.
    static constexpr std::size_t kBandedFrom = 24;

    const std::vector<Point>& vertices() const { return vertices_; }

    // The same polygon holding its edges, as a drawn rectangle, circle or
    // ring holds its own: `contains` is true on every edge, except on the two
    // sides of a cut (an edge whose reverse is an edge too, as a keyhole that
    // joins a hole to the outline has), which count for nothing.
    Polygon with_edges() const;
    bool holds_edges() const { return twins_ != nullptr; }

    // The even-odd crossing rule (the hot path of `Shape::contains`): points
    // on a left or lower edge count as inside, on a right or upper edge as
    // outside. No allocation.
    bool even_odd(double x, double y) const {
        if (!bands_) return crossing_rule(vertices_, x, y);
        return banded_rule(x, y);
    }
    // The polygon's own test: `even_odd`, or with its edges (`with_edges`).
    bool holds(double x, double y) const { return twins_ ? edge_or_inside(x, y) : even_odd(x, y); }
    // Whether `holds` answers true at every point of the closed box (true),
    // at none (false), or nothing when an edge's box meets it.
    std::optional<bool> over(const Bounds& box) const;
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
    bool contains(double x, double y) const override { return holds(x, y); }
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
    bool banded_rule(double x, double y) const;
    bool edge_or_inside(double x, double y) const;
    // Calls f(i) for the edges (vertex i to vertex i − 1) whose heights may
    // reach [ylo, yhi]: those of the bands there, or every edge.
    template <class F>
    void edges_between(double ylo, double yhi, F&& f) const;

    std::vector<Point> vertices_;
    double area_;
    std::shared_ptr<const EdgeBands> bands_;
    // For a polygon with its edges: per edge, whether it is one side of a cut.
    std::shared_ptr<const std::vector<std::uint8_t>> twins_;
};

// A place where a vertex ring crosses itself: the edge from vertex `first`
// to the next one against the edge from vertex `second` to the next one
// (first < second, positions from 0), and a point near the crossing.
struct Crossing {
    std::size_t first = 0;
    std::size_t second = 0;
    Point at;
};
// The crossing of lowest `first` (then `second`) of the ring, if any. Edges
// that touch at vertices, run along one another or end on one another
// without passing through are no crossing (the two sides of a cut, a hole's
// keyhole); a vertex lying on another edge whose two neighbours are on
// opposite sides of it is. Edges are sorted into a grid of about one cell
// per edge, so a ring of short edges is checked in time near its length;
// long edges through many cells cost the pairs they share cells with.
// Counts one unit in `meter` (when given) per edge placed and per pair
// tested; once it has stopped the answer is nothing and means nothing (the
// caller asks the meter).
std::optional<Crossing> first_crossing(std::span<const Point> v, halt::LocalMeter* meter = nullptr);

// The minimum and maximum of the coordinates, NaN skipped; empty for none.
Bounds bounds_of(std::span<const Point> points);
// Locate against a vertex ring: exact edge test first, then the even-odd rule.
region::Location locate_ring(std::span<const Point> v, double x, double y);
// Signed distance to a vertex ring (nearest edge, first on ties).
region::Distance distance_to_ring(std::span<const Point> v, double x, double y);

}  // namespace geometry
