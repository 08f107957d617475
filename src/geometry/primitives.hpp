// src/geometry/primitives.hpp — shape kinds beyond rectangles, circles, rings
// and polygons: ellipse, sector, regular polygon, superellipse and rounded
// rectangle. Each is a plain record of its parameters (nothing validates
// them; degenerate or non-finite parameters give non-finite or meaningless
// answers, never a crash) and implements every `Region` operation. Lengths
// in µm, angles in radians; a rotation takes a point into the shape's own
// frame by u = cos·(x − cx) + sin·(y − cy), v = cos·(y − cy) − sin·(x − cx).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "geometry/boundary.hpp"
#include "geometry/polygon.hpp"
#include "geometry/region.hpp"

namespace geometry::primitives {

// The ellipse (u/a)² + (v/b)² ≤ 1 in its own frame.
class Ellipse final : public region::Region {
public:
    Ellipse(Point centre, Rotation rot, double a, double b) : centre(centre), rot(rot), a(a), b(b) {}

    Point centre;
    Rotation rot;
    double a;  // semi-axis along the rotated u axis
    double b;  // semi-axis along v

    region::Location locate(double x, double y) const override;
    bool contains(double x, double y) const override;
    region::Distance distance(double x, double y) const override;
    Bounds bounds() const override;
    region::Outline polygons(double tolerance, double grid) const override;
    double area() const override;
    // By the arithmetic-geometric mean (at most 64 steps).
    double perimeter() const override;
    double fill(const Bounds& cell) const override;
    // One arc from 0 to 2π.
    std::vector<boundary::Loop> loops() const;
};

// The part of the annulus rᵢ ≤ r ≤ rₒ between the rays at θ₀ and θ₀ + Δ
// (counter-clockwise); rᵢ = 0 gives a pie slice.
class Sector final : public region::Region {
public:
    Sector(Point centre, double inner, double outer, double start, double sweep)
        : centre(centre), inner(inner), outer(outer), start(start), sweep(sweep) {}

    Point centre;
    double inner;
    double outer;
    double start;  // θ₀
    double sweep;  // Δ

    region::Location locate(double x, double y) const override;
    bool contains(double x, double y) const override { return locate(x, y) != region::Location::Outside; }
    region::Distance distance(double x, double y) const override;
    Bounds bounds() const override;
    region::Outline polygons(double tolerance, double grid) const override;
    double area() const override;
    double perimeter() const override;
    double fill(const Bounds& cell) const override;
    // Segments along the two rays and arcs of the two radii (three pieces
    // when rᵢ = 0).
    std::vector<boundary::Loop> loops() const;
};

// A regular polygon of n sides and circumradius R, given by its vertices.
// Unlike a plain polygon it contains all of its edges.
class RegularPolygon final : public region::Region {
public:
    RegularPolygon(Polygon polygon, double circumradius, std::uint64_t sides)
        : polygon(std::move(polygon)), circumradius(circumradius), sides(sides) {}

    Polygon polygon;
    double circumradius;
    std::uint64_t sides;

    region::Location locate(double x, double y) const override { return polygon.locate(x, y); }
    bool contains(double x, double y) const override { return locate(x, y) != region::Location::Outside; }
    region::Distance distance(double x, double y) const override { return polygon.distance(x, y); }
    Bounds bounds() const override { return polygon.bounds(); }
    region::Outline polygons(double tolerance, double grid) const override { return polygon.polygons(tolerance, grid); }
    // ½·n·R²·sin(2π/n).
    double area() const override;
    // 2·n·R·sin(π/n).
    double perimeter() const override;
    double fill(const Bounds& cell) const override { return polygon.fill(cell); }
};

// The superellipse |u/a|ⁿ + |v/b|ⁿ ≤ 1; its boundary point at θ is
// (a·sgn(cos θ)·|cos θ|^(2/n), b·sgn(sin θ)·|sin θ|^(2/n)).
class Superellipse final : public region::Region {
public:
    Superellipse(Point centre, Rotation rot, double a, double b, double n)
        : centre(centre), rot(rot), a(a), b(b), n(n) {}
    // Copies recompute their fine polygon on first use.
    Superellipse(const Superellipse& o) : Superellipse(o.centre, o.rot, o.a, o.b, o.n) {}
    Superellipse& operator=(const Superellipse& o);

    Point centre;
    Rotation rot;
    double a;
    double b;
    double n;  // exponent

    region::Location locate(double x, double y) const override;
    bool contains(double x, double y) const override;
    region::Distance distance(double x, double y) const override;
    // Encloses the shape for n ≥ 1.
    Bounds bounds() const override;
    region::Outline polygons(double tolerance, double grid) const override;
    // 4ab·Γ(1 + 1/n)²/Γ(1 + 2/n).
    double area() const override;
    double perimeter() const override;
    double fill(const Bounds& cell) const override;

    // World points of an adaptive, area-corrected sampling of the boundary
    // (closed implicitly) and the largest deviation from the curve found.
    // Tolerances below 1e-8·max(a, b) (zero and negative ones included) are
    // raised to it, and at most `max_vertices` intervals are made, so the work
    // is bounded for every input.
    struct Vertices {
        boundary::Ring points;
        double deviation = 0;
    };
    Vertices vertices(double tolerance) const;
    static constexpr std::size_t max_vertices = std::size_t{1} << 20;

    // The polygon of `vertices(max(a, b)·1e-7)`, made once and kept; null
    // when the parameters are degenerate and give no valid polygon.
    const Polygon* fine() const;

private:
    struct Cache {
        std::once_flag once;
        std::optional<Polygon> polygon;
    };
    mutable std::unique_ptr<Cache> cache_ = std::make_unique<Cache>();
};

// A w × h rectangle with corners rounded to radius r, rotated about its
// centre. Its loop bounds the shape for 0 ≤ r ≤ min(w, h)/2.
class RoundedRect final : public region::Region {
public:
    RoundedRect(Point centre, Rotation rot, double w, double h, double r)
        : centre(centre), rot(rot), w(w), h(h), r(r) {}

    Point centre;
    Rotation rot;
    double w;
    double h;
    double r;

    region::Location locate(double x, double y) const override;
    bool contains(double x, double y) const override;
    region::Distance distance(double x, double y) const override;
    Bounds bounds() const override;
    region::Outline polygons(double tolerance, double grid) const override;
    double area() const override;
    double perimeter() const override;
    double fill(const Bounds& cell) const override;
    // One counter-clockwise loop: sides and quarter arcs, sides of zero
    // length left out.
    std::vector<boundary::Loop> loops() const;
};

// Γ(x) by the Lanczos approximation (g = 7, nine coefficients), for x ≥ 1.
double lanczos_gamma(double x);

}  // namespace geometry::primitives
