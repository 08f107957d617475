#include "geometry/shape.hpp"

#include <cmath>
#include <numbers>
#include <utility>

namespace geometry {

namespace {
constexpr double two_pi = 2 * std::numbers::pi;

boundary::Loop circle_loop(Point centre, double r, double from, double to) {
    return {boundary::Piece(boundary::Arc{centre, r, r, {}, from, to})};
}
}  // namespace

const region::Region* Shape::region() const {
    return std::visit(
        [](const auto& k) -> const region::Region* {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_base_of_v<region::Region, K>) return &k;
            else return nullptr;
        },
        kind_);
}

namespace {

// The smallest and the largest of d² over the offsets d = x − c for x in
// [low, high], rounded as `contains` rounds them.
std::pair<double, double> square_range(double low, double high, double c) {
    const double a = low - c, b = high - c;
    const double far = std::fmax(a * a, b * b);
    const double near = low <= c && c <= high ? 0.0 : std::fmin(a * a, b * b);
    return {near, far};
}

}  // namespace

std::optional<bool> Shape::over(const Bounds& box) const {
    if (std::isnan(box.x0) || std::isnan(box.y0) || std::isnan(box.x1) || std::isnan(box.y1) || box.x0 > box.x1 ||
        box.y0 > box.y1)
        return std::nullopt;
    switch (kind_.index()) {
        case 0: {
            const Rect& r = *std::get_if<0>(&kind_);
            const double hx = r.width / 2, hy = r.height / 2;
            const double x0 = r.centre.x - hx, x1 = r.centre.x + hx, y0 = r.centre.y - hy, y1 = r.centre.y + hy;
            if (x0 <= box.x0 && box.x1 <= x1 && y0 <= box.y0 && box.y1 <= y1) return true;
            if (box.x1 < x0 || x1 < box.x0 || box.y1 < y0 || y1 < box.y0) return false;
            return std::nullopt;
        }
        case 1:
        case 3: {
            const Point c = kind_.index() == 1 ? std::get_if<1>(&kind_)->centre : std::get_if<3>(&kind_)->centre;
            const auto [nx, fx] = square_range(box.x0, box.x1, c.x);
            const auto [ny, fy] = square_range(box.y0, box.y1, c.y);
            const double near = nx + ny, far = fx + fy;
            double inner = 0, outer = 0;
            if (const Circle* k = std::get_if<1>(&kind_)) {
                outer = k->radius * k->radius;
                if (far <= outer) return true;
                if (near > outer) return false;
                return std::nullopt;
            }
            const Ring& k = *std::get_if<3>(&kind_);
            inner = k.inner * k.inner;
            outer = k.outer * k.outer;
            if (inner <= near && far <= outer) return true;
            if (far < inner || near > outer) return false;
            return std::nullopt;
        }
        default: {
            const Bounds b = bounds();
            double big = 1;
            for (double v : {b.x0, b.y0, b.x1, b.y1}) big = std::fmax(big, std::fabs(v));
            const double m = 1e-6 * big;
            if (box.x1 < b.x0 - m || b.x1 + m < box.x0 || box.y1 < b.y0 - m || b.y1 + m < box.y0) return false;
            return std::nullopt;
        }
    }
}

Bounds Shape::bounds() const {
    switch (kind_.index()) {
        case 0: {
            const Rect& r = *std::get_if<0>(&kind_);
            const double hx = r.width / 2, hy = r.height / 2;
            return {r.centre.x - hx, r.centre.y - hy, r.centre.x + hx, r.centre.y + hy};
        }
        case 1: {
            const Circle& c = *std::get_if<1>(&kind_);
            return {c.centre.x - c.radius, c.centre.y - c.radius, c.centre.x + c.radius, c.centre.y + c.radius};
        }
        case 3: {
            const Ring& r = *std::get_if<3>(&kind_);
            return {r.centre.x - r.outer, r.centre.y - r.outer, r.centre.x + r.outer, r.centre.y + r.outer};
        }
        default: return region()->bounds();
    }
}

std::vector<boundary::Loop> Shape::loops() const {
    switch (kind_.index()) {
        case 0: {
            const Bounds b = bounds();
            return {{boundary::Piece::segment({b.x0, b.y0}, {b.x1, b.y0}),
                     boundary::Piece::segment({b.x1, b.y0}, {b.x1, b.y1}),
                     boundary::Piece::segment({b.x1, b.y1}, {b.x0, b.y1}),
                     boundary::Piece::segment({b.x0, b.y1}, {b.x0, b.y0})}};
        }
        case 1: {
            const Circle& c = *std::get_if<1>(&kind_);
            return {circle_loop(c.centre, c.radius, 0, two_pi)};
        }
        case 2: return {std::get_if<2>(&kind_)->loop()};
        case 3: {
            const Ring& r = *std::get_if<3>(&kind_);
            return {circle_loop(r.centre, r.outer, 0, two_pi), circle_loop(r.centre, r.inner, two_pi, 0)};
        }
        default: return {};
    }
}

region::Outline Shape::polygons(double tolerance, double grid) const {
    switch (kind_.index()) {
        case 0:
        case 1:
        case 3: return region::polygons_of(loops(), tolerance, grid);
        default: return region()->polygons(tolerance, grid);
    }
}

}  // namespace geometry
