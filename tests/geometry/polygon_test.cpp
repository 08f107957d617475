// Polygons of many vertices (their edge bands), polygons holding their edges,
// keyhole cuts, and the self-crossing test.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "geometry/shape.hpp"

namespace {

using namespace geometry;
using region::Location;

// A star-shaped ring about the origin: `n` vertices at increasing angles and
// random radii in [1, 2], so it never crosses itself.
std::vector<Point> star(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> radius(1, 2);
    std::vector<Point> v;
    for (std::size_t k = 0; k < n; ++k) {
        const double t = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        const double r = radius(gen);
        v.push_back({r * std::cos(t), r * std::sin(t)});
    }
    return v;
}

// Points spread over the box [-2.5, 2.5]², with the vertices, the edge
// midpoints and points at the vertices' heights among them.
std::vector<Point> probes(const std::vector<Point>& v, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-2.5, 2.5);
    std::vector<Point> p;
    for (int k = 0; k < 5000; ++k) p.push_back({u(gen), u(gen)});
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Point a = v[i], b = v[(i + 1) % v.size()];
        p.push_back(a);
        p.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
        p.push_back({u(gen), a.y});
    }
    return p;
}

TEST(Polygon, BandsAnswerAsTheRuleOverEveryEdge) {
    for (std::size_t n : {Polygon::kBandedFrom, std::size_t{2000}}) {
        const std::vector<Point> v = star(n, static_cast<unsigned>(n));
        const Polygon p = *Polygon::make(v);
        const Polygon edges = p.with_edges();
        for (const Point& q : probes(p.vertices(), 7)) {
            ASSERT_EQ(p.even_odd(q.x, q.y), Polygon::crossing_rule(p.vertices(), q.x, q.y)) << q.x << " " << q.y;
            // With its edges: the boundary of `locate` counts as inside.
            ASSERT_EQ(edges.contains(q.x, q.y), p.locate(q.x, q.y) != Location::Outside) << q.x << " " << q.y;
        }
    }
}

TEST(Polygon, OverAgreesWithEveryPointOfTheBox) {
    const Polygon p = Polygon::make(star(300, 3))->with_edges();
    const Shape shape(p);
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> u(-2.5, 2.5), size(0, 0.2);
    int answered = 0;
    for (int k = 0; k < 4000; ++k) {
        const double x = u(gen), y = u(gen);
        const Bounds box{x, y, x + size(gen), y + size(gen)};
        const std::optional<bool> o = shape.over(box);
        if (!o) continue;
        ++answered;
        for (int i = 0; i <= 4; ++i)
            for (int j = 0; j <= 4; ++j) {
                const double px = box.x0 + (box.x1 - box.x0) * i / 4, py = box.y0 + (box.y1 - box.y0) * j / 4;
                ASSERT_EQ(shape.contains(px, py), *o) << px << " " << py;
            }
    }
    // Most boxes lie clear of the outline and are answered.
    EXPECT_GT(answered, 2000);
}

TEST(Polygon, KeyholeCutHoleSamplesAsOutlineMinusHole) {
    // A 4 x 4 square with a 2 x 2 hole, joined by a diagonal cut from the
    // outline's corner (0, 0) to the hole's corner (1, 1), the hole walked
    // the other way round: one ring, as layouts give a polygon with a hole.
    const std::vector<Point> ring{{1, 1}, {0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}, {1, 1}, {1, 3}, {3, 3}, {3, 1}};
    EXPECT_FALSE(first_crossing(ring));
    const Polygon p = Polygon::make(ring)->with_edges();
    const Shape shape(p);
    const double h = 0.125;
    for (int i = -4; i <= 36; ++i)
        for (int j = -4; j <= 36; ++j) {
            const double x = i * h, y = j * h;
            const bool outer = 0 <= x && x <= 4 && 0 <= y && y <= 4;
            const bool hole = 1 < x && x < 3 && 1 < y && y < 3;
            ASSERT_EQ(shape.contains(x, y), outer && !hole) << x << " " << y;
            const std::optional<bool> o = shape.over({x, y, x + h / 2, y + h / 2});
            if (o) {
                ASSERT_EQ(*o, outer && !hole) << x << " " << y;
            }
        }
    EXPECT_EQ(p.area(), 12);
}

TEST(Polygon, FirstCrossing) {
    struct Case {
        std::vector<Point> ring;
        std::optional<Crossing> crossing;
    };
    const Case cases[] = {
        // A bow tie: edges 0 and 2 cross at the middle.
        {{{0, 0}, {1, 1}, {1, 0}, {0, 1}}, Crossing{0, 2, {0.5, 0.5}}},
        // Vertex 3 lies on edge 0 with its neighbours above and below.
        {{{0, 0}, {2, 0}, {2, 2}, {1, 0}, {1, -1}, {-1, -1}}, Crossing{0, 2, {1, 0}}},
        // The same vertex touching from above only: no crossing.
        {{{0, 0}, {2, 0}, {2, 2}, {1, 0}, {0, 2}}, std::nullopt},
        // Two squares meeting at a corner, walked as one ring.
        {{{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, std::nullopt},
        {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<Crossing> found = first_crossing(c.ring);
        ASSERT_EQ(found.has_value(), c.crossing.has_value()) << c.ring.size();
        if (!found) continue;
        EXPECT_EQ(found->first, c.crossing->first);
        EXPECT_EQ(found->second, c.crossing->second);
        EXPECT_NEAR(found->at.x, c.crossing->at.x, 1e-12);
        EXPECT_NEAR(found->at.y, c.crossing->at.y, 1e-12);
    }
    // A long simple ring, then the same with two far vertices exchanged.
    std::vector<Point> v = star(5000, 5);
    EXPECT_FALSE(first_crossing(v));
    std::swap(v[100], v[2600]);
    const std::optional<Crossing> found = first_crossing(v);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, 99u);
}

}  // namespace
