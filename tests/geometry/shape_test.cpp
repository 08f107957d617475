// Point rules, bounds, loops and outlines of shapes; polygon validation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <utility>

#include "geometry/shape.hpp"

namespace {

using namespace geometry;
using region::Location;
constexpr double pi = std::numbers::pi;
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The result is dereferenced unchecked because these four vertices form a valid counter-clockwise
// ring. The tests rely on its exact corners.
Polygon square() { return *Polygon::make({{0, 0}, {1, 0}, {1, 1}, {0, 1}}); }

// Rectangles, circles and rings own their whole boundary, a ring both of its circles. A plain
// polygon owns only part of it: for the unit square the left and lower edges, without the corner
// (1, 1). A NaN coordinate is in no shape.
TEST(Shape, PointRulesAtEdgesAndVertices) {
    const Shape rect = Shape::rect(2, 2, {0, 0});
    const Shape circle = Shape::circle(2, {1, 1});
    const Shape ring = Shape::ring(1, 2, {0, 0});
    const Shape poly(square());
    struct Case {
        const Shape* shape;
        double x, y;
        bool in;
    };
    const Case cases[] = {
        {&rect, 1, 1, true},          {&rect, -1, 0, true},      {&rect, 1.0000001, 0, false},
        {&rect, 0, -1, true},         {&rect, nan_, 0, false},   {&circle, 3, 1, true},
        {&circle, 1, -1, true},       {&circle, 3, 1.001, false}, {&circle, nan_, nan_, false},
        {&ring, 2, 0, true},          {&ring, 0, -1, true},      {&ring, 0, 0, false},
        {&ring, 0.5, 0, false},       {&ring, 2.0000001, 0, false}, {&ring, 0, nan_, false},
        {&poly, 0, 0.5, true},        {&poly, 0.5, 0, true},     {&poly, 1, 0.5, false},
        {&poly, 0.5, 1, false},       {&poly, 0, 0, true},       {&poly, 1, 1, false},
        {&poly, 0.5, 0.5, true},      {&poly, nan_, 0.5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shape->contains(c.x, c.y), c.in) << c.shape->tag() << " " << c.x << " " << c.y;
    const Polygon sq = square();
    // These points include edges that `contains` leaves out: `locate` reports the outline itself,
    // whichever side owns it, so the two answers may differ there.
    for (auto [x, y] : {std::pair{0.0, 0.5}, {0.5, 0.0}, {1.0, 0.5}, {0.5, 1.0}, {1.0, 1.0}}) {
        EXPECT_EQ(sq.locate(x, y), Location::Boundary) << x << " " << y;
    }
    EXPECT_EQ(sq.locate(0.5, 0.5), Location::Inside);
    EXPECT_EQ(sq.locate(1.5, 0.5), Location::Outside);
}

TEST(Shape, ContainsAgreesWithFillAwayFromEdges) {
    // A cell strictly inside the shape is filled wholly, a cell strictly
    // outside not at all, and a cell sharing only an edge with the outside
    // gets nothing.
    const Polygon l = *Polygon::make({{0, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 2}, {0, 2}});
    // A quarter is a power of two, so the cell corners and the cell area 0.0625 are exact doubles.
    // The corners of the polygon fall on the same lattice, which is what allows the exact
    // comparison of fills below.
    const double h = 0.25;
    for (int i = -2; i < 14; ++i) {
        for (int j = -2; j < 10; ++j) {
            const Bounds cell{i * h, j * h, (i + 1) * h, (j + 1) * h};
            const double f = l.fill(cell);
            // Cell centres lie at odd multiples of 0.125 and the edges at whole numbers, so the
            // edge rule never decides the answer.
            const bool in = l.contains((i + 0.5) * h, (j + 0.5) * h);
            EXPECT_EQ(f, in ? h * h : 0.0) << i << " " << j;
        }
    }
}

TEST(Polygon, ValidationMessages) {
    struct Case {
        std::vector<Point> v;
        const char* message;
    };
    // The order of the checks shows in the messages. A closing vertex is dropped before counting,
    // so the second case has 2 vertices, not 3. Only one is dropped: in the case ending with (0,
    // 1) twice, the remaining last vertex still equals the first, and the comparison wraps round
    // to find it.
    const Case cases[] = {
        {{{0, 0}, {1, 0}}, "invalid polygon: needs at least 3 vertices, got 2"},
        {{{0, 0}, {1, 0}, {0, 0}}, "invalid polygon: needs at least 3 vertices, got 2"},
        {{}, "invalid polygon: needs at least 3 vertices, got 0"},
        {{{0, 0}, {nan_, 1.5}, {0, 1}}, "invalid polygon: vertex (NaN um, 1.5 um) isn't finite"},
        {{{0, 0}, {1, 0}, {0.25, -inf}}, "invalid polygon: vertex (0.25 um, -inf um) isn't finite"},
        {{{0, 0}, {1, 0}, {1, 0}, {0, 1}}, "invalid polygon: has two consecutive equal vertices"},
        {{{0, 1}, {0, 0}, {1, 0}, {0, 1}, {0, 1}}, "invalid polygon: has two consecutive equal vertices"},
        {{{0, 0}, {1, 1}, {2, 2}}, "invalid polygon: has zero area"},
    };
    for (const Case& c : cases) {
        auto p = Polygon::make(c.v);
        ASSERT_FALSE(p.has_value()) << c.message;
        EXPECT_EQ(p.error().to_text(), c.message);
        // Callers can also tell the error by its type and field, without parsing the text.
        EXPECT_EQ(p.error().as<error::InvalidValue>()->what, "polygon");
    }
}

TEST(Polygon, ClosingVertexDroppedAndClockwiseReversed) {
    auto closed = Polygon::make({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}});
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->vertices().size(), 4u);
    auto cw = Polygon::make({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
    ASSERT_TRUE(cw);
    // The whole list is reversed, so the old last vertex comes first. Code that keeps indices into
    // its input can't use them on the result of a clockwise ring.
    EXPECT_EQ(cw->vertices(), (std::vector<Point>{{1, 0}, {1, 1}, {0, 1}, {0, 0}}));
    EXPECT_EQ(cw->area(), 1);
    EXPECT_EQ(cw->perimeter(), 4);
}

TEST(Polygon, DistanceSignsAndNormals) {
    const Polygon sq = square();
    const auto in = sq.distance(0.25, 0.5);
    // The left edge is nearest, 0.25 away. The sign is negative inside, and the direction is the
    // outward normal, not the way from the boundary to the point.
    EXPECT_EQ(in.distance, -0.25);
    EXPECT_EQ(in.direction, (Point{-1, 0}));
    const auto out = sq.distance(2, 0.5);
    EXPECT_EQ(out.distance, 1);
    EXPECT_EQ(out.direction, (Point{1, 0}));
    const auto on = sq.distance(0.5, 1);
    EXPECT_EQ(on.distance, 0);
    // At distance zero the direction comes from the edge the point lies on, here the upper one.
    EXPECT_EQ(on.direction, (Point{0, 1}));
    const auto corner = sq.distance(2, 2);
    // Past a corner the nearest point is the vertex (1, 1), one unit away in both x and y.
    EXPECT_DOUBLE_EQ(corner.distance, std::sqrt(2));
}

TEST(Shape, BoundsLoopsAndNaN) {
    EXPECT_EQ(Shape::rect(2, 4, {1, 1}).bounds(), (Bounds{0, -1, 2, 3}));
    EXPECT_EQ(Shape::circle(1, {1, 1}).bounds(), (Bounds{0, 0, 2, 2}));
    EXPECT_EQ(Shape::ring(1, 3, {0, 0}).bounds(), (Bounds{-3, -3, 3, 3}));
    const std::vector<Point> pts{{0, 0}, {nan_, 5}, {2, nan_}, {1, -1}};
    // NaN is skipped per coordinate and not per point: (NaN, 5) still raises the upper bound to 5,
    // and (2, NaN) still sets the right one to 2.
    EXPECT_EQ(bounds_of(pts), (Bounds{0, -1, 2, 5}));
    EXPECT_EQ(bounds_of({}), Bounds::empty());
    const auto rect_loops = Shape::rect(2, 2, {0, 0}).loops();
    ASSERT_EQ(rect_loops.size(), 1u);
    ASSERT_EQ(rect_loops[0].size(), 4u);
    // The loop starts at the lower left corner and runs counter-clockwise, so the shape lies on
    // the left of each side.
    EXPECT_EQ(rect_loops[0][0].start(), (Point{-1, -1}));
    EXPECT_EQ(rect_loops[0][1].start(), (Point{1, -1}));
    const auto ring_loops = Shape::ring(1, 2, {0, 0}).loops();
    ASSERT_EQ(ring_loops.size(), 2u);
    // The inner circle runs from 2π down to 0, clockwise, so its fill counts as negative: 4π − π
    // gives the 3π below. Turning it round would add the hole instead.
    EXPECT_EQ(ring_loops[1][0].arc_if()->theta0, 2 * pi);
    EXPECT_EQ(ring_loops[1][0].arc_if()->theta1, 0);
    // An ellipse has no exact form in segments and arcs, so it reports no loops; callers must be
    // ready for an empty list.
    EXPECT_TRUE(Shape(primitives::Ellipse({0, 0}, {}, 1, 2)).loops().empty());
    // Fills of the ring's loops: the annulus.
    EXPECT_NEAR(boundary::fill(ring_loops, {-5, -5, 5, 5}), 3 * pi, 1e-14);
}

TEST(Outline, RectangleCirclesAndRings) {
    const region::Outline rect = Shape::rect(2, 1, {0, 0}).polygons(0.001, 0.001);
    ASSERT_EQ(rect.contours.size(), 1u);
    EXPECT_EQ(rect.contours[0].outer, (boundary::Ring{{-1, -0.5}, {1, -0.5}, {1, 0.5}, {-1, 0.5}}));
    EXPECT_TRUE(rect.contours[0].holes.empty());
    // The deviation is the worst case of snapping, half the diagonal of a grid cell, even though
    // these corners already lie on the grid and don't move.
    EXPECT_EQ(rect.max_deviation, std::sqrt(0.5) * 0.001);
    EXPECT_EQ(rect.tolerance, 0.001);
    EXPECT_EQ(rect.grid, 0.001);

    const region::Outline ring = Shape::ring(1, 2, {0.5, 0}).polygons(0.001, 0.001);
    ASSERT_EQ(ring.contours.size(), 1u);
    ASSERT_EQ(ring.contours[0].holes.size(), 1u);
    EXPECT_LE(ring.max_deviation, 0.001);
    // Every point on the grid, within max_deviation of its circle.
    for (const auto* r : {&ring.contours[0].outer, &ring.contours[0].holes[0]}) {
        // The radius is chosen by comparing addresses, so the loop must hold pointers to the
        // contours themselves and not to copies.
        const double radius = r == &ring.contours[0].outer ? 2 : 1;
        for (const Point p : *r) {
            EXPECT_NEAR(std::round(p.x * 1000) / 1000, p.x, 1e-15);
            EXPECT_LE(std::fabs(std::hypot(p.x - 0.5, p.y) - radius), ring.max_deviation + 1e-15);
        }
    }
    // Without a grid nothing is snapped and only the flattening counts.
    const region::Outline free = Shape::circle(1, {0, 0}).polygons(0.01, 0);
    // The arc is a full turn of the unit circle, flattened with the same tolerance. Both sides run
    // the same computation, so the points can be compared exactly.
    const boundary::Flat flat = boundary::flatten({{0, 0}, 1, 1, {}, 0, 2 * pi}, true, 0.01);
    EXPECT_EQ(free.max_deviation, flat.deviation);
    EXPECT_EQ(free.contours.at(0).outer, flat.points);
    // A circle far below the grid vanishes; a ring keeps its outer contour.
    EXPECT_TRUE(Shape::circle(0.0001, {0, 0}).polygons(0.01, 0.01).contours.empty());
    const region::Outline thin = Shape::ring(0.0001, 1, {0, 0}).polygons(0.01, 0.01);
    ASSERT_EQ(thin.contours.size(), 1u);
    // The hole has radius 0.0001 on a grid of 0.01, so its points all snap to the origin and it is
    // dropped without taking the outer contour with it.
    EXPECT_TRUE(thin.contours[0].holes.empty());
    // The polygon kind passes its vertices through the ring rule.
    const region::Outline poly = Shape(*Polygon::make({{0, 0}, {1.0004, 0}, {1, 1}})).polygons(0.001, 0.001);
    EXPECT_EQ(poly.contours.at(0).outer, (boundary::Ring{{0, 0}, {1, 0}, {1, 1}}));
}

TEST(Outline, RingRule) {
    std::vector<region::Candidate> cands(3);
    // Repeats merged, a last point snapping onto the first dropped.
    cands[0].outer = {{0, 0}, {0.0001, 0}, {1, 0}, {1, 1}, {1, 1.0002}, {0, 1}, {0.0002, -0.0001}};
    // The first hole snaps to a single point and goes; the second is a real triangle and stays, so
    // losing one hole must not affect the others.
    cands[0].holes = {{{0.5, 0.5}, {0.5001, 0.5}}, {{0.2, 0.2}, {0.2, 0.4}, {0.4, 0.4}}};
    // All points on one grid point: discarded with its holes.
    cands[1].outer = {{3, 3}, {3.0001, 3}, {3, 3.0002}};
    // This hole is valid by itself, so it would show up in the result if it outlived its outer
    // ring.
    cands[1].holes = {{{0.2, 0.2}, {0.2, 0.4}, {0.4, 0.4}}};
    // Zero area: discarded.
    cands[2].outer = {{0, 0}, {1, 0}, {2, 0}};
    const auto out = region::assemble(cands, 0.001);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].outer, (boundary::Ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
    ASSERT_EQ(out[0].holes.size(), 1u);
    EXPECT_EQ(out[0].holes[0], (boundary::Ring{{0.2, 0.2}, {0.2, 0.4}, {0.4, 0.4}}));
    // Halves round away from zero.
    std::vector<region::Candidate> half(1);
    half[0].outer = {{-0.5, 0.5}, {1.5, 0.5}, {1.5, 2.5}};
    // The input -0.5, 0.5, 1.5, 2.5 becomes -1, 1, 2, 3. Rounding halves to even would give 0, 0,
    // 2, 2 and another triangle.
    EXPECT_EQ(region::assemble(half, 1).at(0).outer, (boundary::Ring{{-1, 1}, {2, 1}, {2, 3}}));
}

// A box answer holds at every point of the box: on a lattice over it with
// its corners and edges, `contains` agrees with a true or false answer.
// Boxes are drawn around the shapes' edges, some with corners on them.
TEST(Shape, BoxAnswersAgreeWithThePointRule) {
    const Shape shapes[] = {Shape::rect(1.3, 0.7, {0.1, -0.2}), Shape::circle(0.9, {0.3, 0.1}),
                            Shape::ring(0.4, 1.1, {-0.2, 0.2}), Shape(square()),
                            Shape(primitives::Ellipse({0, 0}, {}, 0.8, 0.5))};
    std::mt19937 rng(7);
    // The first distribution gives the lower left corner of each box, despite its name; the second
    // gives the width and height.
    std::uniform_real_distribution<double> centre(-1.6, 1.6), size(0, 0.4);
    std::size_t answered = 0, open = 0;
    for (const Shape& s : shapes) {
        for (int trial = 0; trial < 400; ++trial) {
            const double x0 = centre(rng), y0 = centre(rng);
            Bounds box{x0, y0, x0 + size(rng), y0 + size(rng)};
            if (trial % 4 == 0) box.x1 = box.x0;  // a degenerate box: a segment
            if (trial % 5 == 0) box.x0 = s.bounds().x0;  // an edge on the shape's bound
            // Moving the left edge onto the shape's bound can put it to the right of the right
            // edge, so the two are put back in order here.
            if (box.x0 > box.x1) std::swap(box.x0, box.x1);
            const std::optional<bool> o = s.over(box);
            // No value means the box couldn't be decided. It makes no claim about its points, so
            // there is nothing to check on the lattice.
            if (!o) {
                ++open;
                continue;
            }
            ++answered;
            constexpr int n = 12;
            for (int i = 0; i <= n; ++i)
                for (int j = 0; j <= n; ++j) {
                    // The last column takes the edge itself, because the interpolated value may
                    // round to just beside it and then miss the boundary or leave the box.
                    const double x = i == n ? box.x1 : box.x0 + (box.x1 - box.x0) * i / n;
                    const double y = j == n ? box.y1 : box.y0 + (box.y1 - box.y0) * j / n;
                    ASSERT_EQ(s.contains(x, y), *o) << s.tag() << " at " << x << ", " << y;
                }
        }
    }
    // The five shapes make 2000 trials in all. Both counts have a floor, so that an `over` that
    // seldom answers, or one that never declines, can't pass.
    EXPECT_GT(answered, 1000u);
    EXPECT_GT(open, 100u);
    // Exact at the edges: a rect's own box is covered, a circle's centred
    // square inscribed in it is covered, a box touching a rect's side is open.
    const Shape r = Shape::rect(2, 1, {0, 0});
    EXPECT_EQ(r.over(r.bounds()), std::optional<bool>(true));
    // The box shares only the side x = 1 with the rectangle. Those points are contained and the
    // rest are not, so neither true nor false would hold for all of it.
    EXPECT_EQ(r.over({1, 0, 2, 0.2}), std::nullopt);
    EXPECT_EQ(r.over({1.0000001, 0, 2, 0.2}), std::optional<bool>(false));
    // The corners are at distance √0.98, about 0.99, just within the circle.
    EXPECT_EQ(Shape::circle(1, {0, 0}).over({-0.7, -0.7, 0.7, 0.7}), std::optional<bool>(true));
    // The box lies wholly in the hole, its corners about 0.14 from the centre, so the answer is a
    // firm false although the outer circle surrounds it.
    EXPECT_EQ(Shape::ring(0.5, 1, {0, 0}).over({-0.1, -0.1, 0.1, 0.1}), std::optional<bool>(false));
    EXPECT_EQ(r.over({nan_, 0, 1, 1}), std::nullopt);
}

}  // namespace
