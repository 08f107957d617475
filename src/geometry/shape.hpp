// src/geometry/shape.hpp — the two-dimensional shapes of a layer (µm).
//
// A `Shape` is one of nine kinds (tag order): Rect, Circle, Polygon, Ring,
// Ellipse, Sector, RegularPolygon, Superellipse, RoundedRect. The first four
// are handled by `Shape` itself; the last five are the primitives of
// geometry/primitives.hpp and answer through their `Region` operations.
// `Shape` checks nothing: callers validate what they build.
#pragma once

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "geometry/boundary.hpp"
#include "geometry/point.hpp"
#include "geometry/polygon.hpp"
#include "geometry/primitives.hpp"
#include "geometry/region.hpp"

namespace geometry {

class Shape {
public:
    // The closed box centre ± size/2, not rotated.
    struct Rect {
        double width = 0;
        double height = 0;
        Point centre;
    };
    // The closed disc.
    struct Circle {
        double radius = 0;
        Point centre;
    };
    // The closed annulus inner ≤ r ≤ outer.
    struct Ring {
        double inner = 0;
        double outer = 0;
        Point centre;
    };
    using Polygon = geometry::Polygon;
    using Ellipse = primitives::Ellipse;
    using Sector = primitives::Sector;
    using RegularPolygon = primitives::RegularPolygon;
    using Superellipse = primitives::Superellipse;
    using RoundedRect = primitives::RoundedRect;

    using Kind = std::variant<Rect, Circle, Polygon, Ring, Ellipse, Sector, RegularPolygon, Superellipse, RoundedRect>;

    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    Shape(K&& kind) : kind_(std::forward<K>(kind)) {}

    static Shape rect(double width, double height, Point centre) { return Shape(Rect{width, height, centre}); }
    static Shape circle(double radius, Point centre) { return Shape(Circle{radius, centre}); }
    static Shape ring(double inner, double outer, Point centre) { return Shape(Ring{inner, outer, centre}); }

    const Kind& kind() const { return kind_; }
    // The tag: 0 Rect, 1 Circle, 2 Polygon, 3 Ring, 4 Ellipse, 5 Sector,
    // 6 RegularPolygon, 7 Superellipse, 8 RoundedRect.
    std::size_t tag() const { return kind_.index(); }
    template <class K>
    const K* as() const { return std::get_if<K>(&kind_); }

    // True when the point is inside or on the boundary (a plain polygon by
    // the even-odd rule: its left and lower edges are in, its right and upper
    // edges out; one made `with_edges` holds them all). A NaN coordinate is never contained by the first four
    // kinds. The hot path of permittivity sampling: no allocation, no
    // virtual call for the first four kinds.
    bool contains(double x, double y) const {
        // A switch over the tags rather than a visit: the hot path stays small
        // enough to inline into the sampling loops. The tags come from the
        // types, and `region` checks at compile time that every other kind is
        // a Region.
        switch (kind_.index()) {
            case tag_of<Rect>: {
                const Rect& r = *std::get_if<Rect>(&kind_);
                const double hx = r.width / 2, hy = r.height / 2;
                return r.centre.x - hx <= x && x <= r.centre.x + hx && r.centre.y - hy <= y && y <= r.centre.y + hy;
            }
            case tag_of<Circle>: {
                const Circle& c = *std::get_if<Circle>(&kind_);
                const double dx = x - c.centre.x, dy = y - c.centre.y;
                return dx * dx + dy * dy <= c.radius * c.radius;
            }
            case tag_of<Polygon>: return std::get_if<Polygon>(&kind_)->holds(x, y);
            case tag_of<Ring>: {
                const Ring& r = *std::get_if<Ring>(&kind_);
                const double dx = x - r.centre.x, dy = y - r.centre.y;
                const double d2 = dx * dx + dy * dy;
                return r.inner * r.inner <= d2 && d2 <= r.outer * r.outer;
            }
            default: return region()->contains(x, y);
        }
    }

    // Whether `contains` holds at every point of the closed box (true), at
    // none (false), or nothing when that isn't known at once. Exact for the
    // first, second and fourth kinds (their tests are monotone in the
    // distance along each axis, rounding included); a polygon answers when
    // no edge's box meets the box (`Polygon::over`); the others answer false
    // only for a box clear of their bounds and never true.
    std::optional<bool> over(const Bounds& box) const;
    // A box enclosing the shape.
    Bounds bounds() const;
    // The exact boundary of the first four kinds as loops (outer first, then
    // holes); empty for the primitive kinds.
    std::vector<boundary::Loop> loops() const;
    // The polygon outline (the job layer asks with tolerance 0.001 µm and
    // grid 0.001 µm).
    region::Outline polygons(double tolerance, double grid) const;

    // The `Region` operations of the primitive kinds and of a polygon; null
    // for Rect, Circle and Ring.
    const region::Region* region() const;

private:
    // The place of kind K in `Kind`.
    template <class K>
    static constexpr std::size_t tag_of = [] {
        std::size_t tag = 0;
        const bool found = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return ((std::is_same_v<K, std::variant_alternative_t<I, Kind>> ? (tag = I, true) : false) || ...);
        }(std::make_index_sequence<std::variant_size_v<Kind>>());
        return found ? tag : std::variant_npos;
    }();

    Kind kind_;
};

}  // namespace geometry
