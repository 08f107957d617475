// src/geometry/point.hpp — points and boxes of the plane of a layer (µm).
#pragma once

#include <cmath>
#include <limits>

namespace geometry {

// A point (x, y) in µm.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// An axis-aligned box: low x, low y, high x, high y. A box of no points is
// `Bounds::empty()`, (+inf, +inf, -inf, -inf), which overlaps nothing.
struct Bounds {
    double x0 = std::numeric_limits<double>::infinity();
    double y0 = std::numeric_limits<double>::infinity();
    double x1 = -std::numeric_limits<double>::infinity();
    double y1 = -std::numeric_limits<double>::infinity();

    static constexpr Bounds empty() { return Bounds{}; }
    bool operator==(const Bounds&) const = default;

    // Widens the box to hold p; NaN coordinates are skipped.
    void include(Point p) {
        x0 = std::fmin(x0, p.x);
        y0 = std::fmin(y0, p.y);
        x1 = std::fmax(x1, p.x);
        y1 = std::fmax(y1, p.y);
    }
    // True when the two boxes share at least one point (closed boxes).
    bool touches(const Bounds& o) const { return !(x0 > o.x1 || x1 < o.x0 || y0 > o.y1 || y1 < o.y0); }
    // True when this box lies within `o`, sides included.
    bool within(const Bounds& o) const { return x0 >= o.x0 && x1 <= o.x1 && y0 >= o.y0 && y1 <= o.y1; }
};

// A rotation stored as its cosine and sine. A point (x, y) goes into a
// shape's own frame (centre c) by `into` and back out by `out`.
struct Rotation {
    double cos = 1;
    double sin = 0;

    // The rotation by `angle` radians; whole quarter turns get exact values.
    static Rotation of(double angle);

    Point into(Point c, Point p) const {
        const double dx = p.x - c.x, dy = p.y - c.y;
        return {cos * dx + sin * dy, cos * dy - sin * dx};
    }
    Point out(Point c, Point q) const { return {c.x + cos * q.x - sin * q.y, c.y + sin * q.x + cos * q.y}; }
    // A direction (no translation) taken out to the world.
    Point out_dir(Point q) const { return {cos * q.x - sin * q.y, sin * q.x + cos * q.y}; }
};

// The cosine and sine of `angle`, exact (1, 0, -1, 0 and 0, 1, 0, -1) when
// the angle is a whole number of quarter turns below 1e15 in magnitude.
Rotation exact_turn(double angle);

inline Rotation Rotation::of(double angle) { return exact_turn(angle); }

}  // namespace geometry
