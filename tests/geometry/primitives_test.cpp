// The primitive kinds against analytic areas, perimeters, boxes and point
// rules; fills by tiling (the cells of a tiling sum to the whole area).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

#include "geometry/shape.hpp"

namespace {

using namespace geometry;
using namespace geometry::primitives;
using region::Location;
constexpr double pi = std::numbers::pi;
// The trailing underscore keeps this constant apart from the C library function nan, which cmath
// may also declare in the global namespace.
constexpr double nan_ = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The sum of `fill` over an nx × ny tiling of a box around the shape.
double tiled(const region::Region& r, int nx, int ny) {
    const Bounds b = r.bounds();
    // The box overhangs the bounds by 0.3 on the left, 0.2 below and 0.25 on the other two sides,
    // so the tiling covers the whole shape.
    const double x0 = b.x0 - 0.3, y0 = b.y0 - 0.2, w = b.x1 - b.x0 + 0.55, h = b.y1 - b.y0 + 0.45;
    double sum = 0;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) {
            // Neighbouring tiles compute their shared edge with the same expression, so the two
            // values are identical and no sliver is counted twice or missed by the tiling.
            sum += r.fill({x0 + w * i / nx, y0 + h * j / ny, x0 + w * (i + 1) / nx, y0 + h * (j + 1) / ny});
        }
    }
    return sum;
}

// Largest |x| and |y| of a dense sample of the shape's boundary, by brute force.
Bounds sampled_box(const region::Region& r) {
    Bounds box;
    // Grid 0 turns snapping off, so the sample strays from the true outline by the flattening
    // tolerance of 1e-6 alone. Callers compare with 1e-5 to leave room for that.
    for (const auto& c : r.polygons(1e-6, 0).contours) {
        for (const Point p : c.outer) box.include(p);
    }
    return box;
}

TEST(Ellipse, PointRulesMeasuresAndBox) {
    // The last two arguments are semi-axes, so this is the unit circle and (1, 0) lies exactly on
    // it.
    const Ellipse unit({0, 0}, {}, 1, 1);
    EXPECT_EQ(unit.locate(1, 0), Location::Boundary);
    EXPECT_TRUE(unit.contains(1, 0));
    EXPECT_EQ(unit.locate(1.0000001, 0), Location::Outside);
    EXPECT_EQ(unit.locate(nan_, 0), Location::Outside);
    // The allowance is about 2.5e-15, less than three units in the last place of 2π, so the
    // perimeter has to be right almost to full double precision.
    EXPECT_NEAR(unit.perimeter(), 2 * pi, 4e-16 * 2 * pi);
    const Ellipse e({0.5, -1}, Rotation::of(0.6), 2, 1);
    EXPECT_NEAR(e.perimeter(), 9.688448220547675, 1e-14);  // 4a·E(1 − b²/a²)
    EXPECT_DOUBLE_EQ(e.area(), 2 * pi);
    EXPECT_NEAR(tiled(e, 6, 5), 2 * pi, 1e-12);
    const Bounds b = e.bounds(), s = sampled_box(e);
    EXPECT_NEAR(b.x0, s.x0, 1e-5);
    EXPECT_NEAR(b.y1, s.y1, 1e-5);
    // A cell covering the whole shape must give the very value of area(), and a cell clear of it
    // exactly zero; neither may carry rounding left over from integration.
    EXPECT_EQ(e.fill({-10, -10, 10, 10}), e.area());
    EXPECT_EQ(e.fill({10, 10, 11, 11}), 0);
}

TEST(Ellipse, Distance) {
    // After the quarter turn the ellipse spans x from 0 to 2 and y from -1 to 3. That puts (1, 4)
    // one unit above the upper tip and (1.5, 1) half a unit inside the right one.
    const Ellipse e({1, 1}, Rotation::of(pi / 2), 2, 1);  // long axis along y
    const auto out = e.distance(1, 4);
    EXPECT_NEAR(out.distance, 1, 1e-12);
    EXPECT_NEAR(out.direction.y, 1, 1e-12);
    // Distances are negative inside, while the direction still points outward, here towards (2,
    // 1).
    const auto in = e.distance(1.5, 1);
    EXPECT_NEAR(in.distance, -0.5, 1e-12);
    EXPECT_NEAR(in.direction.x, 1, 1e-12);
    // On the outline the offset to the nearest point is zero and can't be normalised, yet the
    // direction must still be the outward normal.
    const auto on = e.distance(1, 3);
    EXPECT_EQ(on.distance, 0);
    EXPECT_NEAR(on.direction.y, 1, 1e-15);
}

TEST(Sector, PointRules) {
    // The arguments are centre, inner radius, outer radius, start angle and sweep. This pie covers
    // three quarters of the disc and leaves out the quadrant with x > 0 and y < 0.
    const Sector pie({0, 0}, 0, 2, 0, 3 * pi / 2);
    EXPECT_EQ(pie.locate(0, 0), Location::Boundary);
    EXPECT_TRUE(pie.contains(-1, 0));
    EXPECT_TRUE(pie.contains(std::cos(pi) * 1, std::sin(pi) * 1));
    EXPECT_FALSE(pie.contains(std::cos(7 * pi / 4), std::sin(7 * pi / 4)));
    EXPECT_EQ(pie.locate(1, 0), Location::Boundary);    // start edge
    EXPECT_EQ(pie.locate(0, -1), Location::Boundary);   // end edge, exact at 3π/2
    EXPECT_EQ(pie.locate(0, 2), Location::Boundary);    // outer arc
    EXPECT_EQ(pie.locate(-1, 1), Location::Inside);
    // A start angle of π/2 uses exact cos and sin: its start edge is boundary.
    const Sector quarter({1, 1}, 0.5, 2, pi / 2, pi / 2);
    // Relative to the centre (1, 1) the piece spans the angles π/2 to π, so (1, 2) lies on the
    // start edge and (0, 1) on the end edge, both at radius 1.
    EXPECT_EQ(quarter.locate(1, 2), Location::Boundary);
    EXPECT_EQ(quarter.locate(0, 1), Location::Boundary);
    EXPECT_EQ(quarter.locate(1, 1.2), Location::Outside);  // inside the inner radius
    EXPECT_EQ(quarter.locate(0.5, 1.5), Location::Inside);
    // This point has a radius of about 0.71, between the two arcs, but its angle of π/4 comes
    // before the start edge.
    EXPECT_EQ(quarter.locate(1.5, 1.5), Location::Outside);
    EXPECT_EQ(quarter.locate(nan_, 1), Location::Outside);
}

TEST(Sector, MeasuresBoxAndFill) {
    const Sector s({0.2, 0.1}, 0.5, 1.5, -pi / 4, 5 * pi / 4);
    // The area is (R² − r²) · sweep / 2, here 2 · (5π/4) / 2 = 5π/4.
    EXPECT_DOUBLE_EQ(s.area(), (2.25 - 0.25) * 5 * pi / 8);
    // The two straight edges are 1 long each, and the two arcs together measure (1.5 + 0.5) ·
    // sweep.
    EXPECT_DOUBLE_EQ(s.perimeter(), 2 + 2 * 5 * pi / 4);
    EXPECT_NEAR(tiled(s, 5, 7), s.area(), 1e-12);
    const Bounds b = s.bounds(), brute = sampled_box(s);
    EXPECT_DOUBLE_EQ(b.x1, 0.2 + 1.5);   // passes angle 0
    EXPECT_DOUBLE_EQ(b.y1, 0.1 + 1.5);   // passes π/2
    EXPECT_NEAR(b.x0, brute.x0, 1e-5);   // ends at π, exactly on the axis
    EXPECT_NEAR(b.y0, brute.y0, 1e-5);   // start ray at -π/4
    const auto d = s.distance(0.2 + 3, 0.1);
    EXPECT_NEAR(d.distance, 1.5, 1e-12);
    // Radius 1 is midway between the arcs at 0.5 and 1.5, so both are 0.5 away and the sign marks
    // the inside.
    EXPECT_NEAR(s.distance(0.2, 0.1 + 1).distance, -0.5, 1e-12);
    const region::Outline o = s.polygons(0.001, 0.001);
    // The inner arc is part of the single outer contour here; it doesn't become a hole as in a
    // full ring.
    ASSERT_EQ(o.contours.size(), 1u);
    EXPECT_LE(o.max_deviation, 0.001);
}

TEST(RoundedRect, LimitsAreRectangleAndDisc) {
    const RoundedRect sharp({0, 0}, Rotation::of(0.3), 3, 2, 0);
    EXPECT_EQ(sharp.area(), 6);
    EXPECT_EQ(sharp.perimeter(), 10);
    // With radius 0 the corners add no zero-length arcs: the loop holds just the four sides.
    EXPECT_EQ(sharp.loops().at(0).size(), 4u);
    const RoundedRect disc({1, 1}, {}, 2, 2, 1);
    EXPECT_DOUBLE_EQ(disc.area(), pi);
    EXPECT_DOUBLE_EQ(disc.perimeter(), 2 * pi);
    const auto loop = disc.loops().at(0);
    // Here the radius is half of both sides, so the straight sides shrink to nothing and must be
    // left out, leaving four quarter arcs.
    ASSERT_EQ(loop.size(), 4u);
    for (const auto& p : loop) EXPECT_NE(p.arc_if(), nullptr);
    EXPECT_NEAR(tiled(disc, 4, 4), pi, 1e-12);
    EXPECT_EQ(disc.locate(2, 1), Location::Boundary);
    // The point sits on the diagonal of the disc, pushed up by 1e-9, which puts it about 7e-10
    // beyond the circle. The corner rule must not absorb so small an excess.
    EXPECT_EQ(disc.locate(1 + std::sqrt(0.5), 1 + std::sqrt(0.5) + 1e-9), Location::Outside);
}

TEST(RoundedRect, PointRulesAndFill) {
    const RoundedRect r({0, 0}, {}, 4, 2, 0.5);
    EXPECT_EQ(r.locate(2, 0), Location::Boundary);
    EXPECT_EQ(r.locate(0, -1), Location::Boundary);
    // The nearest corner arc has its centre at (1.5, 0.5) and radius 0.5; this point is 0.4 away
    // from it in both directions, about 0.57 in all.
    EXPECT_EQ(r.locate(1.9, 0.9), Location::Outside);  // cut corner
    EXPECT_EQ(r.locate(1.5, 0.5), Location::Inside);
    // This is the joint where the right side meets the corner arc, so both pieces must agree that
    // it is boundary.
    EXPECT_EQ(r.locate(1.5 + 0.5, 0.5), Location::Boundary);
    EXPECT_FALSE(r.contains(nan_, 0));
    EXPECT_EQ(r.bounds(), (Bounds{-2, -1, 2, 1}));
    EXPECT_NEAR(r.distance(3, 0).distance, 1, 1e-15);
    EXPECT_NEAR(r.distance(0, 0.5).distance, -0.5, 1e-15);
    const RoundedRect t({0.3, -0.2}, Rotation::of(0.7), 4, 2, 0.5);
    EXPECT_NEAR(tiled(t, 7, 6), t.area(), 1e-12);
    const Bounds b = t.bounds(), s = sampled_box(t);
    EXPECT_NEAR(b.x1, s.x1, 1e-5);
    EXPECT_NEAR(b.y0, s.y0, 1e-5);
}

TEST(RegularPolygon, ContainsEdgesUnlikePlainPolygon) {
    // The vertices lie on the unit circle, counter-clockwise, which also makes each side 1 long
    // and the perimeter 6.
    const Polygon hex = *Polygon::make({{1, 0}, {0.5, std::sqrt(0.75)}, {-0.5, std::sqrt(0.75)}, {-1, 0},
                                        {-0.5, -std::sqrt(0.75)}, {0.5, -std::sqrt(0.75)}});
    const RegularPolygon reg(hex, 1, 6);
    const Shape plain(hex);
    // Upper edge and right vertex: in for the regular polygon, out for the plain one.
    EXPECT_TRUE(reg.contains(0, std::sqrt(0.75)));
    // A plain polygon owns only some of its edges, so that polygons sharing an edge don't both
    // claim its points. The upper edge is one it leaves out.
    EXPECT_FALSE(plain.contains(0, std::sqrt(0.75)));
    EXPECT_TRUE(reg.contains(1, 0));
    EXPECT_FALSE(plain.contains(1, 0));
    // Wrapping the region in a Shape must keep its own edge rule and not fall back to that of the
    // plain polygon inside it.
    EXPECT_TRUE(Shape(reg).contains(1, 0));
    EXPECT_NEAR(reg.area(), hex.area(), 1e-15);
    EXPECT_NEAR(reg.perimeter(), 6, 1e-15);
    EXPECT_NEAR(tiled(reg, 3, 4), reg.area(), 1e-13);
}

TEST(Superellipse, ExponentTwoIsTheEllipse) {
    // The last argument is the exponent; at 2 the curve equation is that of an ellipse, so the
    // measures can be held against the Ellipse class.
    const Superellipse s({1, 2}, Rotation::of(0.5), 2, 1, 2);
    const Ellipse e({1, 2}, Rotation::of(0.5), 2, 1);
    EXPECT_NEAR(s.area(), e.area(), 1e-13);
    const Bounds bs = s.bounds(), be = e.bounds();
    EXPECT_NEAR(bs.x0, be.x0, 1e-15);
    EXPECT_NEAR(bs.y1, be.y1, 1e-15);
    EXPECT_NEAR(s.perimeter(), e.perimeter(), 1e-9);
}

TEST(Superellipse, MeasuresAgainstIndependentValues) {
    const Superellipse squircle({0, 0}, {}, 1, 1, 4);
    // The exact area is 4ab · Γ(1 + 1/n)² / Γ(1 + 2/n), which for n = 4 and unit semi-axes is
    // about 3.708.
    EXPECT_NEAR(squircle.area(), 4 * std::pow(std::tgamma(1.25), 2) / std::tgamma(1.5), 1e-13);
    EXPECT_NEAR(squircle.perimeter(), 7.0176979436, 1e-7);
    // Exponent 1 gives a rhombus with half diagonals 3 and 4, so its sides are 5 long, its
    // perimeter is 20 and its area 2 · 3 · 4 = 24.
    const Superellipse diamond({0, 0}, {}, 3, 4, 1);
    EXPECT_NEAR(diamond.perimeter(), 20, 1e-12);
    EXPECT_NEAR(diamond.area(), 24, 1e-12);
    EXPECT_EQ(squircle.locate(1, 0), Location::Boundary);
    // The sum of fourth powers decides: 2 · 0.9⁴ is about 1.31, above 1 and so outside, while 2 ·
    // 0.8⁴ is about 0.82 and inside.
    EXPECT_EQ(squircle.locate(0.9, 0.9), Location::Outside);
    EXPECT_EQ(squircle.locate(0.8, 0.8), Location::Inside);
    const auto out = squircle.distance(2, 0);
    EXPECT_NEAR(out.distance, 1, 1e-12);
    EXPECT_NEAR(out.direction.x, 1, 1e-12);
    EXPECT_NEAR(squircle.distance(0, 0.25).distance, -0.75, 1e-12);
}

TEST(Superellipse, SamplingMeetsToleranceWithExactArea) {
    const Superellipse s({0.5, -0.5}, Rotation::of(0.3), 2, 1, 3.5);
    for (double tol : {1e-2, 1e-4, 1e-6}) {
        const auto v = s.vertices(tol);
        EXPECT_LE(v.deviation, tol);
        double twice = 0;
        for (std::size_t i = 0; i < v.points.size(); ++i) {
            const Point a = v.points[i], b = v.points[(i + 1) % v.points.size()];
            twice += a.x * b.y - b.x * a.y;
        }
        // The polygon must have the exact area even at the coarse tolerance of 1e-2. Vertices
        // placed on this convex curve would always give too little, so moving them back onto it
        // breaks this check.
        EXPECT_NEAR(twice / 2, s.area(), 1e-12);
    }
    const Polygon* fine = s.fine();
    ASSERT_NE(fine, nullptr);
    // A second call must return the same pointer, so callers may keep using the polygon while the
    // shape lives unchanged.
    EXPECT_EQ(fine, s.fine());
    EXPECT_NEAR(tiled(s, 5, 4), s.area(), 1e-11);
}

TEST(Superellipse, ToleranceAtOrBelowZeroIsBounded) {
    // A grid coarser than tolerance·√2 asks the sampling for a negative
    // tolerance: it is raised to a floor and the outline stays correct.
    const Superellipse s({0, 0}, {}, 1, 1, 4);
    // Snapping to this grid can move a point by √½ · 0.001, about 0.0007, which already exceeds
    // the tolerance of 0.0005 and leaves less than nothing for the sampling.
    const region::Outline o = s.polygons(0.0005, 0.001);
    ASSERT_EQ(o.contours.size(), 1u);
    EXPECT_LE(o.max_deviation, 0.001);
    for (const Point p : o.contours[0].outer) EXPECT_LE(std::fabs(s.distance(p.x, p.y).distance), o.max_deviation);
    // NaN is in the list because it fails every ordered comparison, so a plain test for values at
    // or below zero would let it through.
    for (double tol : {0.0, -1.0, nan_}) {
        const auto v = s.vertices(tol);
        EXPECT_LE(v.points.size(), Superellipse::max_vertices);
        EXPECT_LE(v.deviation, 1e-8) << tol;
    }
}

TEST(Primitives, CopiesAreIndependentValues) {
    Superellipse a({0, 0}, {}, 1, 1, 4);
    // This builds the polygon of the original before the copy is made; otherwise the copy would
    // have nothing stale to inherit.
    ASSERT_NE(a.fine(), nullptr);
    Superellipse b = a;
    b.a = 2;
    // With semi-axis 2 the area doubles, so a copy still holding the polygon of the original would
    // be off by half.
    EXPECT_NEAR(b.fine()->area(), b.area(), 1e-12);
    const Shape s(b);
    EXPECT_TRUE(s.contains(1.9, 0));
}

TEST(Superellipse, ConcurrentFirstUseSeesOnePolygon) {
    const Superellipse s({0, 0}, {}, 1, 2, 3);
    const Polygon* seen[4] = {};
    std::vector<std::thread> threads;
    // The index is captured by value and each thread writes only its own slot, so the test adds no
    // data race of its own; the joins below come before the slots are read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = s.fine(); });
    for (auto& t : threads) t.join();
    for (const Polygon* p : seen) EXPECT_EQ(p, seen[0]);
}

// Every operation answers for degenerate and non-finite parameters without
// crashing, hanging or allocating without bound.
TEST(Primitives, HostileParametersAnswer) {
    std::vector<Shape> shapes;
    for (double v : {0.0, -1.0, nan_, inf}) {
        shapes.emplace_back(Ellipse({0, 0}, {}, v, 1));
        shapes.emplace_back(Sector({0, 0}, v, 1, 0, 1));
        shapes.emplace_back(Sector({0, 0}, 0, 1, v, v));
        shapes.emplace_back(Superellipse({0, 0}, {}, 1, v, 3));
        shapes.emplace_back(Superellipse({0, 0}, {}, 1, 1, v));
        shapes.emplace_back(RoundedRect({0, 0}, {}, 1, v, 0.2));
        shapes.emplace_back(RoundedRect({v, 0}, {}, 1, 1, v));
        shapes.emplace_back(Shape::circle(v, {0, 0}));
        shapes.emplace_back(Shape::ring(v, 1, {0, 0}));
        shapes.emplace_back(Shape::rect(v, 1, {0, 0}));
    }
    // A sweep of 1e300 and, below, a start angle of 1e300 are finite, so a check for finite values
    // lets them pass, but stepping through them turn by turn would never end.
    shapes.emplace_back(Sector({0, 0}, 0.5, 1, 0, 1e300));
    shapes.emplace_back(Sector({0, 0}, 0.5, 1, 1e300, 1));
    shapes.emplace_back(Superellipse({0, 0}, {}, 1, 1, 0.05));
    for (const Shape& s : shapes) {
        (void)s.contains(0.1, 0.2);
        (void)s.bounds();
        const region::Outline o = s.polygons(0.001, 0.001);
        // The bound allows for outlines made of up to four arcs, such as the corners of a rounded
        // rectangle.
        for (const auto& c : o.contours) EXPECT_LE(c.outer.size(), 4 * boundary::max_arc_points);
        // The pointer is tested first, since a shape may have no region behind it. The results
        // below are discarded: only returning at all is checked.
        if (const region::Region* r = s.region()) {
            (void)r->locate(0.1, 0.2);
            (void)r->distance(0.1, 0.2);
            (void)r->area();
            (void)r->perimeter();
            (void)r->fill({0, 0, 0.5, 0.5});
        }
    }
}

}  // namespace

namespace {

// contains, distance and fill tell one story: away from the boundary a cell
// is filled wholly exactly when its centre is contained, and the distance is
// negative exactly there.
TEST(Regions, ContainsDistanceAndFillAgree) {
    const Polygon tri = *Polygon::make({{-1, -1}, {1.5, -0.5}, {0, 1.2}});
    const Ellipse e({0.1, 0}, Rotation::of(0.4), 1.4, 0.8);
    // The sweep of 4 radians is more than half a turn, so a point rule that works only for convex
    // wedges would fail here.
    const Sector s({0, 0}, 0.4, 1.3, 0.3, 4.0);
    const RegularPolygon reg(*Polygon::make({{1, 0}, {-0.5, std::sqrt(0.75)}, {-0.5, -std::sqrt(0.75)}}), 1, 3);
    const Superellipse se({0, 0.1}, Rotation::of(-0.2), 1.2, 0.9, 3);
    const RoundedRect rr({0, 0}, Rotation::of(0.9), 2.2, 1.1, 0.3);
    // The kinds are reached through the base class, so the loop tests the shared interface; the
    // index k in the messages tells which entry failed.
    const region::Region* regions[] = {&tri, &e, &s, &reg, &se, &rr};
    const double h = 0.1;
    for (std::size_t k = 0; k < std::size(regions); ++k) {
        const region::Region& r = *regions[k];
        int decided = 0;
        for (int i = -16; i < 16; ++i) {
            for (int j = -16; j < 16; ++j) {
                const double cx = (i + 0.5) * h, cy = (j + 0.5) * h;
                const auto d = r.distance(cx, cy);
                const bool in = r.contains(cx, cy);
                // A cell reaches at most h/√2, about 0.07, from its centre. Beyond a distance of h
                // = 0.1 the outline can't cut it, so its fill is all or nothing.
                if (std::fabs(d.distance) <= h) continue;
                ++decided;
                ASSERT_EQ(in, d.distance < 0) << k << " " << cx << " " << cy;
                const double f = r.fill({i * h, j * h, (i + 1) * h, (j + 1) * h});
                ASSERT_NEAR(f, in ? h * h : 0.0, 1e-12) << k << " " << cx << " " << cy;
            }
        }
        // Of the 1024 cells more than half must get past the skip above, or a wrong distance near
        // zero everywhere would leave nothing tested.
        EXPECT_GT(decided, 500) << k;
    }
}

}  // namespace
