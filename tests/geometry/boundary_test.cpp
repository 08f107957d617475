// Flattening, clipping, exact cell areas, nearest points and quadrature of
// boundary pieces, against analytic values and brute force.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "geometry/boundary.hpp"

namespace {

using namespace geometry;
using namespace geometry::boundary;
constexpr double pi = std::numbers::pi;

double ring_area(const Ring& r) {
    double twice = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const Point a = r[i], b = r[(i + 1) % r.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return twice / 2;
}

// Largest radial distance of a ring (and its edge middles) from the unit circle.
double circle_deviation(const Ring& r) {
    double dev = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        const Point a = r[i], b = r[(i + 1) % r.size()];
        dev = std::max(dev, std::fabs(std::hypot(a.x, a.y) - 1));
        // Distance from the centre to the edge.
        const double d = std::fabs(a.x * b.y - b.x * a.y) / std::hypot(b.x - a.x, b.y - a.y);
        dev = std::max(dev, std::fabs(1 - d));
    }
    return dev;
}

TEST(Flatten, UnitCircleUsesFewestPointsMeetingTolerance) {
    const Arc circle{{0, 0}, 1, 1, {}, 0, 2 * pi};
    const Flat f = flatten(circle, true, 0.01);
    const std::size_t n = f.points.size();
    // The same area-keeping regular polygon with one point fewer misses.
    auto deviation_of = [](std::size_t c) {
        const double s = std::sqrt(2 * pi / (c * std::sin(2 * pi / c)));  // area π
        return std::max(s - 1, 1 - s * std::cos(pi / c));
    };
    std::size_t fewest = 3;
    while (deviation_of(fewest) > 0.01) ++fewest;
    EXPECT_EQ(n, fewest);
    // The same holds across tolerances, whichever way the estimate errs.
    for (double tol : {0.3, 0.05, 1e-3, 1e-5, 1e-7}) {
        std::size_t want = 3;
        while (deviation_of(want) > tol) ++want;
        EXPECT_EQ(flatten(circle, true, tol).points.size(), want) << tol;
    }
    EXPECT_GE(n, 19u);
    EXPECT_NEAR(ring_area(f.points), pi, 1e-13);
    EXPECT_NEAR(circle_deviation(f.points), f.deviation, 1e-13);
    EXPECT_LE(f.deviation, 0.01);
    // Closed mode scales every point, the first one included.
    EXPECT_EQ(f.points[0].y, 0);
    EXPECT_GT(f.points[0].x, 1);
}

TEST(Flatten, OpenQuarterArcKeepsSectorAreaAndStartsExactly) {
    const Arc quarter{{1, 2}, 3, 3, {}, 0, pi / 2};
    const Flat f = flatten(quarter, false, 1e-3);
    ASSERT_GE(f.points.size(), 2u);
    EXPECT_EQ(f.points.front(), quarter.at(0));
    const Point end = quarter.at(pi / 2);
    for (const Point& p : f.points) EXPECT_FALSE(std::hypot(p.x - end.x, p.y - end.y) < 1e-9);
    // Centre, the points and the end point enclose exactly the sector.
    Ring fan{{1, 2}};
    fan.insert(fan.end(), f.points.begin(), f.points.end());
    fan.push_back(end);
    EXPECT_NEAR(ring_area(fan), pi * 9 / 4, 1e-12);
    EXPECT_LE(f.deviation, 1e-3);
    // Every point and edge stays within the reported deviation.
    for (std::size_t i = 0; i + 1 < fan.size() - 1; ++i) {
        const Point p = fan[i + 1];
        EXPECT_LE(std::fabs(std::hypot(p.x - 1, p.y - 2) - 3), f.deviation + 1e-12);
    }
}

TEST(Flatten, EllipticArcStaysWithinReportedDeviation) {
    const Rotation rot = Rotation::of(0.7);
    const Arc arc{{2, -1}, 3, 1, rot, 0.3, 4.1};
    const Flat f = flatten(arc, false, 1e-3);
    EXPECT_LE(f.deviation, 1e-3);
    Ring pts = f.points;
    pts.push_back(arc.at(arc.theta1));
    // Distance of a world point from the ellipse, through its own frame.
    auto off = [&](Point p) {
        const Point q = rot.into(arc.centre, p);
        const Point n = ellipse_nearest(q, 3, 1);
        return std::hypot(q.x - n.x, q.y - n.y);
    };
    double worst = 0;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        for (int k = 0; k <= 8; ++k) {
            const Point a = pts[i], b = pts[i + 1];
            worst = std::max(worst, off({a.x + (b.x - a.x) * k / 8, a.y + (b.y - a.y) * k / 8}));
        }
    }
    EXPECT_LE(worst, f.deviation + 1e-12);
    EXPECT_GT(worst, f.deviation / 10);
}

TEST(Flatten, ClockwiseArcRunsBackwards) {
    const Arc hole{{0, 0}, 1, 1, {}, 2 * pi, 0};
    const Flat f = flatten(hole, true, 0.01);
    EXPECT_NEAR(ring_area(f.points), -pi, 1e-13);
}

TEST(Flatten, HostileParametersStayBounded) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // A negative tolerance runs the count to its cap and no further.
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, 0, 1}, false, -1).points.size(), max_arc_points);
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, 0, 1}, true, 0).points.size(), max_arc_points);
    // Angle ranges that are not finite give the fewest points.
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, 0, inf}, false, 0.01).points.size(), 2u);
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, nan, 1}, true, 0.01).points.size(), 3u);
    // An open arc of more than 1048575π radians is clamped, not refused.
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, 0, 4e6 * pi}, false, 0.01).points.size(), max_arc_points);
    // NaN radii or tolerance answer with the fewest points.
    EXPECT_EQ(flatten(Arc{{0, 0}, nan, nan, {}, 0, 1}, false, 0.01).points.size(), 2u);
    EXPECT_EQ(flatten(Arc{{0, 0}, inf, 1, {}, 0, 1}, false, 0.01).points.size(), 2u);
    EXPECT_EQ(flatten(Arc{{0, 0}, 1, 1, {}, 0, 1}, false, nan).points.size(), 2u);
}

TEST(Polygon, LoopOfSegmentsAndArcsBecomesRing) {
    // A half disc: the diameter, then the upper arc.
    const Loop half{Piece::segment({-1, 0}, {1, 0}), Piece(Arc{{0, 0}, 1, 1, {}, 0, pi})};
    const Flat f = polygon(half, 1e-4);
    EXPECT_EQ(f.points.front(), (Point{-1, 0}));
    EXPECT_EQ(f.points[1], (Point{1, 0}));
    EXPECT_NEAR(ring_area(f.points), pi / 2, 1e-13);
    EXPECT_GT(f.deviation, 0);
    EXPECT_LE(f.deviation, 1e-4);
    EXPECT_EQ(polygon({Piece::segment({0, 0}, {1, 0}), Piece::segment({1, 0}, {0, 1}),
                       Piece::segment({0, 1}, {0, 0})},
                      1e-3)
                  .deviation,
              0);
}

Loop unit_square() {
    return {Piece::segment({0, 0}, {1, 0}), Piece::segment({1, 0}, {1, 1}), Piece::segment({1, 1}, {0, 1}),
            Piece::segment({0, 1}, {0, 0})};
}

const Bounds big{-10, -10, 10, 10};

TEST(Clip, HalfPlanes) {
    EXPECT_DOUBLE_EQ(fill({clip(unit_square(), Axis::X, false, 0.5)}, big), 0.5);
    EXPECT_DOUBLE_EQ(fill({clip(unit_square(), Axis::Y, true, 0.25)}, big), 0.75);
    // Not meeting the loop: unchanged or empty.
    EXPECT_EQ(clip(unit_square(), Axis::X, true, -1).size(), 4u);
    EXPECT_TRUE(clip(unit_square(), Axis::X, true, 2).empty());
    // A disc cut by a vertical line: a circular segment.
    const Loop disc{Piece(Arc{{0, 0}, 1, 1, {}, 0, 2 * pi})};
    const Loop right = clip(disc, Axis::X, true, 0.5);
    EXPECT_NEAR(fill({right}, big), std::acos(0.5) - 0.5 * std::sqrt(0.75), 1e-14);
    // The result is a closed loop.
    for (std::size_t i = 0; i < right.size(); ++i) {
        const Point e = right[i].end(), s = right[(i + 1) % right.size()].start();
        EXPECT_NEAR(e.x, s.x, 1e-15);
        EXPECT_NEAR(e.y, s.y, 1e-15);
    }
}

TEST(Fill, ExactAreasInCells) {
    const Loop disc{Piece(Arc{{0, 0}, 1, 1, {}, 0, 2 * pi})};
    const Loop hole{Piece(Arc{{0, 0}, 0.5, 0.5, {}, 2 * pi, 0})};
    EXPECT_NEAR(fill({disc, hole}, big), pi * 0.75, 1e-14);
    EXPECT_NEAR(fill({disc}, {0, 0, 2, 2}), pi / 4, 1e-14);
    EXPECT_NEAR(fill({disc, hole}, {0, -2, 2, 2}), pi * 0.375, 1e-14);
    EXPECT_TRUE(std::signbit(fill({}, big)));
    EXPECT_EQ(fill({}, big), 0);
    // Cells tiling a rotated ellipse sum to its area.
    const Rotation r = Rotation::of(0.4);
    const Loop ellipse{Piece(Arc{{0.3, -0.2}, 2, 1, r, 0, 2 * pi})};
    double sum = 0;
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 5; ++j) {
            sum += fill({ellipse}, {-2.5 + 5.0 * i / 7, -2.5 + 5.0 * j / 5, -2.5 + 5.0 * (i + 1) / 7,
                                    -2.5 + 5.0 * (j + 1) / 5});
        }
    }
    EXPECT_NEAR(sum, 2 * pi, 1e-12);
}

TEST(Fill, ArcsOfTooManyTurnsGiveNaN) {
    const Loop spun{Piece(Arc{{0, 0}, 1, 1, {}, 0, 1e300})};
    EXPECT_TRUE(std::isnan(fill({spun}, {0, 0, 1, 1})));
    const Loop nan_range{Piece(Arc{{0, 0}, 1, 1, {}, 0, std::nan("")})};
    EXPECT_TRUE(std::isnan(fill({nan_range}, {0, 0, 1, 1})));
}

TEST(EllipseNearest, AnalyticAndBruteForce) {
    EXPECT_EQ(ellipse_nearest({2, 0}, 1, 1), (Point{1, 0}));
    const Point on{3 * std::cos(0.7), std::sin(0.7)};
    EXPECT_EQ(ellipse_nearest(on, 3, 1), on);
    const Point cases[] = {{1, 2}, {-0.5, 0.3}, {0.2, -0.1}, {5, -4}, {0, 0.5}, {1.5, 0}, {-4, 0}, {0, -3}};
    for (const Point p : cases) {
        for (const auto& [a, b] : {std::pair{3.0, 1.0}, std::pair{1.0, 2.0}}) {
            const Point n = ellipse_nearest(p, a, b);
            EXPECT_NEAR(std::pow(n.x / a, 2) + std::pow(n.y / b, 2), 1, 1e-12);
            const double d = std::hypot(p.x - n.x, p.y - n.y);
            double brute = 1e9;
            for (int k = 0; k < 200000; ++k) {
                const double t = 2 * pi * k / 200000;
                brute = std::min(brute, std::hypot(p.x - a * std::cos(t), p.y - b * std::sin(t)));
            }
            EXPECT_LE(d, brute + 1e-9) << p.x << " " << p.y << " " << a;
        }
    }
}

TEST(Nearest, SegmentsAndArcs) {
    const Piece s = Piece::segment({0, 0}, {2, 0});
    const Nearest mid = s.nearest({1, 3});
    EXPECT_EQ(mid.point, (Point{1, 0}));
    EXPECT_EQ(mid.distance, 3);
    EXPECT_EQ(mid.normal, (Point{0, -1}));
    EXPECT_EQ(s.nearest({5, 4}).point, (Point{2, 0}));
    EXPECT_EQ(s.nearest({-1, 0}).point, (Point{0, 0}));
    EXPECT_EQ(Piece::segment({1, 1}, {1, 1}).nearest({1, 2}).normal, (Point{1, 0}));
    // A quarter arc of the unit circle: inside its range, beyond its ends.
    const Piece q(Arc{{0, 0}, 1, 1, {}, 0, pi / 2});
    const Nearest in = q.nearest({2, 2});
    EXPECT_NEAR(in.point.x, std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(in.distance, 2 * std::sqrt(2) - 1, 1e-15);
    EXPECT_NEAR(in.normal.x, std::sqrt(0.5), 1e-15);
    const Nearest below = q.nearest({1, -2});
    EXPECT_EQ(below.point, (Point{1, 0}));
    // A clockwise arc turns its normal inwards (it bounds a hole).
    const Piece cw(Arc{{0, 0}, 1, 1, {}, pi / 2, 0});
    EXPECT_NEAR(cw.nearest({2, 2}).normal.x, -std::sqrt(0.5), 1e-15);
    // An elliptic arc far from the axis ends.
    const Piece e(Arc{{0, 0}, 3, 1, Rotation::of(pi / 2), -pi, pi});
    const Nearest en = e.nearest({0, 4});
    EXPECT_NEAR(en.point.y, 3, 1e-12);
    EXPECT_NEAR(en.distance, 1, 1e-12);
}

TEST(Integrate, ExactForPolynomialsUpToDegree39) {
    for (int degree : {0, 1, 7, 20, 39}) {
        const double lo = -1.3, hi = 2.1;
        const double got = integrate([&](double x) { return std::pow(x, degree); }, lo, hi);
        const double want = (std::pow(hi, degree + 1) - std::pow(lo, degree + 1)) / (degree + 1);
        EXPECT_NEAR(got, want, 1e-13 * std::fabs(want)) << degree;
    }
    EXPECT_NEAR(integrate([](double x) { return std::sin(x); }, 0, pi), 2, 1e-15);
}

}  // namespace
