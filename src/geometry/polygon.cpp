// src/geometry/polygon.cpp — validating a simple polygon, and its region operations.
#include "geometry/polygon.hpp"

#include <algorithm>
#include <cmath>

#include "text/text.hpp"
#include "units/units.hpp"

namespace geometry {

namespace {

double shoelace(std::span<const Point> v) {
    double twice = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Point a = v[i], b = v[(i + 1) % v.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return twice / 2;
}

}  // namespace

error::Result<Polygon> Polygon::make(std::vector<Point> v) {
    if (v.size() >= 2 && v.back() == v.front()) v.pop_back();
    if (v.size() < 3) return error::invalid("polygon", text::fmt("needs at least 3 vertices, got {}", v.size()));
    for (const Point& p : v) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return error::invalid("polygon",
                                  text::fmt("vertex ({}, {}) isn't finite", units::Length{p.x}, units::Length{p.y}));
        }
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == v[(i + 1) % v.size()]) return error::invalid("polygon", "has two consecutive equal vertices");
    }
    double area = shoelace(v);
    if (area == 0) return error::invalid("polygon", "has zero area");
    if (area < 0) {
        std::reverse(v.begin(), v.end());
        area = shoelace(v);
    }
    return Polygon(std::move(v), area);
}

Bounds bounds_of(std::span<const Point> points) {
    Bounds b;
    for (const Point& p : points) b.include(p);
    return b;
}

region::Location locate_ring(std::span<const Point> v, double x, double y) {
    if (v.empty()) return region::Location::Outside;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = v[i], b = v[(i + 1) % n];
        if (x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y) &&
            y <= std::max(a.y, b.y) && (x - a.x) * (b.y - a.y) - (y - a.y) * (b.x - a.x) == 0) {
            return region::Location::Boundary;
        }
    }
    return Polygon::crossing_rule(v, x, y) ? region::Location::Inside : region::Location::Outside;
}

region::Distance distance_to_ring(std::span<const Point> v, double x, double y) {
    const std::size_t n = v.size();
    boundary::Nearest best{};
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const boundary::Nearest e = boundary::Piece::segment(v[i], v[(i + 1) % n]).nearest({x, y});
        if (!any || e.distance < best.distance) best = e, any = true;
    }
    if (!any) return {{1, 0}, std::nan("")};
    if (best.distance > 0) {
        Point dir{(x - best.point.x) / best.distance, (y - best.point.y) / best.distance};
        double d = best.distance;
        if (Polygon::crossing_rule(v, x, y)) dir = {-dir.x, -dir.y}, d = -d;
        return {dir, d};
    }
    if (best.distance == 0) return {best.normal, 0};
    return {{std::nan(""), std::nan("")}, best.distance};
}

region::Location Polygon::locate(double x, double y) const { return locate_ring(vertices_, x, y); }

region::Distance Polygon::distance(double x, double y) const { return distance_to_ring(vertices_, x, y); }

Bounds Polygon::bounds() const { return bounds_of(vertices_); }

region::Outline Polygon::polygons(double tolerance, double grid) const {
    std::vector<region::Candidate> one(1);
    one[0].outer = vertices_;
    return {region::assemble(std::move(one), grid), tolerance, grid, grid > 0 ? region::snap_reach * grid : 0.0};
}

double Polygon::area() const { return area_; }

double Polygon::perimeter() const {
    double sum = 0;
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        const Point a = vertices_[i], b = vertices_[(i + 1) % vertices_.size()];
        sum += std::hypot(b.x - a.x, b.y - a.y);
    }
    return sum;
}

boundary::Loop Polygon::loop() const {
    boundary::Loop l;
    l.reserve(vertices_.size());
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        l.push_back(boundary::Piece::segment(vertices_[i], vertices_[(i + 1) % vertices_.size()]));
    }
    return l;
}

double Polygon::fill(const Bounds& cell) const {
    const Bounds b = bounds();
    if (!b.touches(cell)) return 0;
    if (b.within(cell)) return area_;
    return boundary::fill({loop()}, cell);
}

}  // namespace geometry
