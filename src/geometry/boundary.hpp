// src/geometry/boundary.hpp — the exact boundary of a shape as pieces.
//
// A boundary is a loop of pieces, each a straight segment or an arc of a
// rotated ellipse, every piece ending where the next begins. Outer loops run
// counter-clockwise and holes clockwise, so the signed area of a region is
// the sum over its loops. This file flattens arcs into points (keeping the
// enclosed area exact), turns loops into rings, clips loops to half-planes,
// gives the exact area of a region inside a box, nearest points and a fixed
// quadrature rule.
#pragma once

#include <cstddef>
#include <functional>
#include <variant>
#include <vector>

#include "geometry/point.hpp"

namespace geometry::boundary {

// A straight piece from `start` to `end`.
struct Segment {
    Point start;
    Point end;
};

// An arc of the ellipse with centre `centre`, semi-axes `a` (along the
// rotated u axis) and `b`, rotation `rot`, from angle `theta0` to `theta1`
// (clockwise when theta1 < theta0). Its point at θ is
// centre + (a·cos θ·cos − b·sin θ·sin, a·cos θ·sin + b·sin θ·cos).
struct Arc {
    Point centre;
    double a = 0;
    double b = 0;
    Rotation rot;
    double theta0 = 0;
    double theta1 = 0;

    Point at(double theta) const;
    // +1 when the arc runs counter-clockwise (theta0 < theta1), else -1.
    double direction() const { return theta0 < theta1 ? 1.0 : -1.0; }
};

// The answer of `Piece::nearest`: the nearest point of the piece, its
// distance from the query point and the piece's unit normal there (outward
// for a counter-clockwise loop).
struct Nearest {
    Point point;
    double distance = 0;
    Point normal;
};

// One piece of a boundary: a segment (tag 0) or an elliptical arc (tag 1).
struct Piece {
    std::variant<Segment, Arc> kind;

    Piece(Segment s) : kind(s) {}
    Piece(Arc a) : kind(a) {}
    static Piece segment(Point s, Point e) { return Piece(Segment{s, e}); }

    const Segment* segment_if() const { return std::get_if<Segment>(&kind); }
    const Arc* arc_if() const { return std::get_if<Arc>(&kind); }
    Point start() const;
    Point end() const;
    Nearest nearest(Point p) const;
};

using Loop = std::vector<Piece>;
// A ring of points, closed implicitly (the first point is not repeated).
using Ring = std::vector<Point>;

// The most points one arc is flattened into.
inline constexpr std::size_t max_arc_points = std::size_t{1} << 20;

// Points along an arc and the deviation bound (µm) they achieve. In closed
// mode (a whole ellipse) all points are scaled about the centre; in open
// mode (an arc within a loop) the exact start point comes first, the end
// point is left to the next piece. The scale makes the polygon enclose,
// with the centre, exactly the area of the arc's sector. The count is the
// smallest (from an estimate) whose deviation meets the tolerance, at most
// `max_arc_points`; an angle range or semi-axis that is not finite gives
// the fewest points (3 closed, 2 open), not all finite.
struct Flat {
    Ring points;
    double deviation = 0;
};
Flat flatten(const Arc& arc, bool closed, double tolerance);

// The loop as a ring of points and the largest deviation of its arcs (0
// without arcs; NaN deviations are ignored). A loop that is one whole
// ellipse (range within 1e-12 of 2π) is flattened in closed mode.
Flat polygon(const Loop& loop, double tolerance);

enum class Axis { X, Y };

// Arcs spanning more turns than this are not split by `clip` (their crossings
// are not searched) and make `fill` answer NaN.
inline constexpr double max_clip_turns = 65536;

// The loop cut to the half-plane where coordinate `axis` is ≥ value
// (keep_greater) or ≤ value; the answer is again a loop (possibly empty).
Loop clip(const Loop& loop, Axis axis, bool keep_greater, double value);

// The signed area of the region bounded by `loops` inside the box `cell`,
// exactly (by clipping and Green's theorem). No loops give -0.
double fill(const std::vector<Loop>& loops, const Bounds& cell);

// The nearest point to `p` on the axis-aligned ellipse (x/a)² + (y/b)² = 1
// centred at the origin.
Point ellipse_nearest(Point p, double a, double b);

// The integral of f over [lo, hi]: 64 equal panels of 20-point Gauss–Legendre
// (exact for polynomials of degree up to 39).
double integrate(const std::function<double(double)>& f, double lo, double hi);

}  // namespace geometry::boundary
