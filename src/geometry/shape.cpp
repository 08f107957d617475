// src/geometry/shape.cpp — the questions a shape answers, asked of each kind.
#include "geometry/shape.hpp"

#include <cmath>
#include <numbers>
#include <type_traits>
#include <utility>

namespace geometry {

namespace {
constexpr double two_pi = 2 * std::numbers::pi;

// The order of the angles sets the direction of travel: from 0 to two_pi is counter-clockwise,
// from two_pi to 0 clockwise.
boundary::Loop circle_loop(Point centre, double r, double from, double to) {
    return {boundary::Piece(boundary::Arc{centre, r, r, {}, from, to})};
}
}  // namespace

const region::Region* Shape::region() const {
    return std::visit(
        [](const auto& k) -> const region::Region* {
            using K = std::decay_t<decltype(k)>;
            // `contains` follows this pointer without a null check, so a kind may be listed here
            // only if `contains` has its own case for it.
            if constexpr (std::is_same_v<K, Rect> || std::is_same_v<K, Circle> || std::is_same_v<K, Ring>) {
                return nullptr;
            } else {
                // `contains` sends every kind but its first four here.
                static_assert(std::is_base_of_v<region::Region, K>, "the other kinds are Regions");
                // Points into this shape's own variant, so it is valid only while the shape lives
                // and keeps its kind.
                return &k;
            }
        },
        kind_);
}

namespace {

// The smallest and the largest of d² over the offsets d = x − c for x in
// [low, high], rounded as `contains` rounds them.
std::pair<double, double> square_range(double low, double high, double c) {
    const double a = low - c, b = high - c;
    // A square grows away from c, so the largest value lies at an end of the interval. For [1, 4],
    // c = 0 gives {1, 16}, and c = 2 gives {0, 4}.
    const double far = std::fmax(a * a, b * b);
    const double near = low <= c && c <= high ? 0.0 : std::fmin(a * a, b * b);
    return {near, far};
}

}  // namespace

std::optional<bool> Shape::over(const Bounds& box) const {
    // NaN needs its own test because std::fmax and std::fmin pass over a NaN operand, so
    // `square_range` could return ordinary numbers for an undefined box. A box of zero width or
    // height still goes through.
    if (std::isnan(box.x0) || std::isnan(box.y0) || std::isnan(box.x1) || std::isnan(box.y1) || box.x0 > box.x1 ||
        box.y0 > box.y1)
        return std::nullopt;
    // The squared distances from a centre over the box: [near, far].
    const auto squares = [&](Point c) {
        // The axes vary independently over a box, so adding their extremes gives distances the box
        // really reaches. The box [1, 4] × [0, 1] seen from (0, 0) gives near = 1 + 0 = 1 and far
        // = 16 + 1 = 17.
        const auto [nx, fx] = square_range(box.x0, box.x1, c.x);
        const auto [ny, fy] = square_range(box.y0, box.y1, c.y);
        return std::pair{nx + ny, fx + fy};
    };
    return std::visit(
        [&](const auto& k) -> std::optional<bool> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Rect>) {
                const double hx = k.width / 2, hy = k.height / 2;
                // The edges are computed with the same expressions as in `contains`; another form
                // could round differently and give an answer that disagrees with it at an edge.
                const double x0 = k.centre.x - hx, x1 = k.centre.x + hx, y0 = k.centre.y - hy, y1 = k.centre.y + hy;
                if (x0 <= box.x0 && box.x1 <= x1 && y0 <= box.y0 && box.y1 <= y1) return true;
                // Strict comparisons, because a box that only touches an edge shares points with
                // the closed rectangle and must not answer false.
                if (box.x1 < x0 || x1 < box.x0 || box.y1 < y0 || y1 < box.y0) return false;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, Circle>) {
                const auto [near, far] = squares(k.centre);
                const double outer = k.radius * k.radius;
                // For near = 1 and far = 17, radius 5 answers true (17 ≤ 25), radius 0.5 answers
                // false (1 > 0.25), and radius 2 leaves it open. Equality counts as inside, as in
                // `contains`.
                if (far <= outer) return true;
                if (near > outer) return false;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, Ring>) {
                const auto [near, far] = squares(k.centre);
                const double inner = k.inner * k.inner, outer = k.outer * k.outer;
                if (inner <= near && far <= outer) return true;
                // The box lies wholly in the hole or wholly beyond the outer circle. With inner =
                // 2 and outer = 5, the range [1, 17] is neither this nor wholly inside, since 1 <
                // 4 ≤ 17, so it stays open.
                if (far < inner || near > outer) return false;
                return std::nullopt;
            } else if constexpr (std::is_same_v<K, Polygon>) {
                return k.over(box);
            } else {
                // A primitive: false only for a box clear of its bounds by a
                // margin.
                static_assert(std::is_base_of_v<region::Region, K>, "the other kinds are Regions");
                const Bounds b = k.bounds();
                double big = 1;
                for (double v : {b.x0, b.y0, b.x1, b.y1}) big = std::fmax(big, std::fabs(v));
                // The margin scales with the largest bound but never falls below 1e-6, as `big`
                // starts at 1: bounds reaching 200 give 2e-4. A box within the margin gets no
                // answer, which costs the caller only point tests.
                const double m = 1e-6 * big;
                if (box.x1 < b.x0 - m || b.x1 + m < box.x0 || box.y1 < b.y0 - m || b.y1 + m < box.y0) return false;
                return std::nullopt;
            }
        },
        kind_);
}

Bounds Shape::bounds() const {
    return std::visit(
        [](const auto& k) -> Bounds {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Rect>) {
                const double hx = k.width / 2, hy = k.height / 2;
                return {k.centre.x - hx, k.centre.y - hy, k.centre.x + hx, k.centre.y + hy};
            } else if constexpr (std::is_same_v<K, Circle>) {
                return {k.centre.x - k.radius, k.centre.y - k.radius, k.centre.x + k.radius, k.centre.y + k.radius};
            } else if constexpr (std::is_same_v<K, Ring>) {
                // The hole doesn't affect the extent, so only the outer radius counts.
                return {k.centre.x - k.outer, k.centre.y - k.outer, k.centre.x + k.outer, k.centre.y + k.outer};
            } else {
                static_assert(std::is_base_of_v<region::Region, K>, "the other kinds are Regions");
                return k.bounds();
            }
        },
        kind_);
}

std::vector<boundary::Loop> Shape::loops() const {
    return std::visit(
        [this](const auto& k) -> std::vector<boundary::Loop> {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Rect>) {
                const Bounds b = bounds();
                // Counter-clockwise from the lower left corner, each segment starting where the
                // previous one ends and the last returning to the start.
                return {{boundary::Piece::segment({b.x0, b.y0}, {b.x1, b.y0}),
                         boundary::Piece::segment({b.x1, b.y0}, {b.x1, b.y1}),
                         boundary::Piece::segment({b.x1, b.y1}, {b.x0, b.y1}),
                         boundary::Piece::segment({b.x0, b.y1}, {b.x0, b.y0})}};
            } else if constexpr (std::is_same_v<K, Circle>) {
                return {circle_loop(k.centre, k.radius, 0, two_pi)};
            } else if constexpr (std::is_same_v<K, Polygon>) {
                return {k.loop()};
            } else if constexpr (std::is_same_v<K, Ring>) {
                // The outer circle must come first, since `region::polygons_of` takes the first
                // loop as the outer ring and the rest as holes. The inner circle runs backwards to
                // give the clockwise hole that `Contour` describes.
                return {circle_loop(k.centre, k.outer, 0, two_pi), circle_loop(k.centre, k.inner, two_pi, 0)};
            } else {
                static_assert(std::is_base_of_v<region::Region, K>, "the other kinds are Regions");
                return {};
            }
        },
        kind_);
}

region::Outline Shape::polygons(double tolerance, double grid) const {
    return std::visit(
        [&](const auto& k) -> region::Outline {
            using K = std::decay_t<decltype(k)>;
            // A polygon has a loop too, but takes the other branch and builds its outline itself;
            // `loops` is empty for the primitives, so sending them through `polygons_of` would
            // give an outline without contours.
            if constexpr (std::is_same_v<K, Rect> || std::is_same_v<K, Circle> || std::is_same_v<K, Ring>) {
                return region::polygons_of(loops(), tolerance, grid);
            } else {
                static_assert(std::is_base_of_v<region::Region, K>, "the other kinds are Regions");
                return k.polygons(tolerance, grid);
            }
        },
        kind_);
}

}  // namespace geometry
