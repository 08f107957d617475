// src/geometry/point.cpp — points and boxes of the plane of a layer.
#include "geometry/point.hpp"

#include <cstdint>
#include <numbers>

namespace geometry {

Rotation exact_turn(double angle) {
    const double q = angle / (std::numbers::pi / 2);
    if (q == std::floor(q) && std::fabs(q) < 1e15) {
        const auto k = static_cast<std::int64_t>(q);
        switch (((k % 4) + 4) % 4) {
            case 0: return {1, 0};
            case 1: return {0, 1};
            case 2: return {-1, 0};
            default: return {0, -1};
        }
    }
    return {std::cos(angle), std::sin(angle)};
}

}  // namespace geometry
