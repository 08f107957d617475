#include "geometry/shape.hpp"

#include <numbers>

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
