// src/geometry/primitives.cpp — the region operations of the primitive shape kinds.
#include "geometry/primitives.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

namespace geometry::primitives {

namespace {

constexpr double pi = std::numbers::pi;
constexpr double two_pi = 2 * pi;

double sq(double x) { return x * x; }

// Direction and signed distance from a nearest boundary point: away from the
// shape, negated when the point counts as inside; at zero distance the given
// outward normal.
region::Distance signed_from(Point p, Point nearest, Point normal, bool inside) {
    const double d = std::hypot(p.x - nearest.x, p.y - nearest.y);
    if (d == 0) return {normal, 0};
    Point dir{(p.x - nearest.x) / d, (p.y - nearest.y) / d};
    // For an inside point the raw direction leads inward, so it is flipped as well as the sign. In
    // a unit circle p = (0.5, 0) has nearest (1, 0), so dir is (−1, 0) and the result is direction
    // (1, 0) with distance −0.5.
    if (inside) return {{-dir.x, -dir.y}, -d};
    return {dir, d};
}

// The nearest point over a loop's pieces (strictly nearer replaces).
boundary::Nearest nearest_on(const boundary::Loop& loop, Point p) {
    // The NaN start would lose no comparison, because n.distance < NaN is false, so `any` lets the
    // first piece in. An empty loop leaves the NaN answer as it is.
    boundary::Nearest best{{std::nan(""), std::nan("")}, std::nan(""), {1, 0}};
    bool any = false;
    for (const boundary::Piece& piece : loop) {
        const boundary::Nearest n = piece.nearest(p);
        if (!any || n.distance < best.distance) best = n, any = true;
    }
    return best;
}

// The caller passes the result of its own membership test, so the sign follows that test rather
// than the direction of the loop.
region::Distance distance_by_loop(const boundary::Loop& loop, Point p, bool inside) {
    const boundary::Nearest n = nearest_on(loop, p);
    return signed_from(p, n.point, n.normal, inside);
}

// The quick answers of `fill` from the shape's box, else the exact clip.
template <class Exact>
double fill_by_box(const Bounds& box, const Bounds& cell, double area, Exact&& exact) {
    // `exact` is a callable so that the loops or the fine polygon are built just for cells that
    // cut the box. The box must enclose the shape, or the first two answers would be wrong.
    if (!box.touches(cell)) return 0;
    if (box.within(cell)) return area;
    return exact();
}

// A unit vector, or (1, 0) when v vanishes; infinite parts dominate.
Point unit_or_x(Point v) {
    // Dividing an infinite part by an infinite length would give NaN. Infinite parts become ±1 and
    // finite ones 0, so (∞, 3) gives (1, 0) and (∞, −∞) gives (√½, −√½).
    if (std::isinf(v.x) || std::isinf(v.y)) {
        v = {std::isinf(v.x) ? std::copysign(1.0, v.x) : 0.0, std::isinf(v.y) ? std::copysign(1.0, v.y) : 0.0};
    }
    const double l = std::hypot(v.x, v.y);
    if (l == 0) return {1, 0};
    return {v.x / l, v.y / l};
}

}  // namespace

// ---- ellipse ------------------------------------------------------------------

namespace {
// Below 1 inside, 1 on the curve, above 1 outside. With a = 2, b = 1 the frame point (1, 0.5)
// gives 0.25 + 0.25 = 0.5.
double ellipse_measure(const Ellipse& e, double x, double y) {
    const Point f = e.rot.into(e.centre, {x, y});
    return sq(f.x / e.a) + sq(f.y / e.b);
}
}  // namespace

region::Location Ellipse::locate(double x, double y) const {
    const double q = ellipse_measure(*this, x, y);
    if (q < 1) return region::Location::Inside;
    if (q == 1) return region::Location::Boundary;
    return region::Location::Outside;
}

bool Ellipse::contains(double x, double y) const { return ellipse_measure(*this, x, y) <= 1; }

region::Distance Ellipse::distance(double x, double y) const {
    const Point f = rot.into(centre, {x, y});
    const Point n = boundary::ellipse_nearest(f, a, b);
    // The gradient of the measure at n is (2u/a², 2v/b²); the factor 2 drops out when it is made a
    // unit vector. n lies in the shape's frame, so the normal has to be turned back to world
    // directions.
    const Point normal = rot.out_dir(unit_or_x({n.x / (a * a), n.y / (b * b)}));
    const bool inside = sq(f.x / a) + sq(f.y / b) <= 1;
    return signed_from({x, y}, rot.out(centre, n), normal, inside);
}

Bounds Ellipse::bounds() const {
    // A point at parameter t has x offset a·cos t·rot.cos − b·sin t·rot.sin, whose maximum over t
    // is the hypot of the two factors. Turned by 90°, a = 2 and b = 1 give hx = 1 and hy = 2.
    const double hx = std::hypot(a * rot.cos, b * rot.sin), hy = std::hypot(a * rot.sin, b * rot.cos);
    return {centre.x - hx, centre.y - hy, centre.x + hx, centre.y + hy};
}

std::vector<boundary::Loop> Ellipse::loops() const {
    return {boundary::Loop{boundary::Piece(boundary::Arc{centre, a, b, rot, 0, two_pi})}};
}

region::Outline Ellipse::polygons(double tolerance, double grid) const {
    return region::polygons_of(loops(), tolerance, grid);
}

double Ellipse::area() const { return pi * a * b; }

double Ellipse::perimeter() const {
    const double a0 = std::fmax(a, b);
    double big = a0, small = std::fmin(a, b);
    // s gathers the terms 2^(k−1)·c_k² of the mean iteration, beginning with c₀² = a² − b².
    // Sorting the axes first keeps that difference from going negative. For a circle s stays 0,
    // the loop ends at once and the result is 2π·a.
    double s = (big * big - small * small) / 2, w = 0.5;
    for (int step = 0; step < 64; ++step) {
        const double c = (big - small) / 2;
        if (c == 0) break;
        s += 2 * w * c * c;
        w *= 2;
        // Both means must come from the same pair, so the new `big` waits in `next` until `small`
        // has been computed from the old one.
        const double next = (big + small) / 2;
        small = std::sqrt(big * small);
        big = next;
    }
    return two_pi * (a0 * a0 - s) / big;
}

double Ellipse::fill(const Bounds& cell) const {
    return fill_by_box(bounds(), cell, area(), [&] { return boundary::fill(loops(), cell); });
}

// ---- sector -------------------------------------------------------------------

region::Location Sector::locate(double x, double y) const {
    const double dx = x - centre.x, dy = y - centre.y;
    const double d2 = dx * dx + dy * dy;
    if (inner * inner > d2 || d2 > outer * outer) return region::Location::Outside;
    const Rotation r0 = exact_turn(start), r1 = exact_turn(start + sweep);
    // s is the cross product of the start direction with the offset, not negative on the
    // counter-clockwise side of the start line. e is the same for the end direction on its
    // clockwise side.
    const double s = dy * r0.cos - dx * r0.sin;
    const double e = dx * r1.sin - dy * r1.cos;
    // Up to half a turn the sector is the overlap of the two half planes; beyond that it is their
    // union, so a point must fail both to be outside. With start 0 and sweep 3π/2, (−1, −1) has s
    // = −1 but e = 1 and stays in, while (1, −1) fails both.
    if (sweep <= pi) {
        if (!(s >= 0 && e >= 0)) return region::Location::Outside;
    } else if (s < 0 && e < 0) {
        return region::Location::Outside;
    }
    // s == 0 holds on the whole line through the centre; the dot product keeps the half on the
    // ray. For start 0 and sweep 3π/2 the point (−1, 0) has s = 0 but lies in the interior.
    if (s == 0 && dx * r0.cos + dy * r0.sin >= 0) return region::Location::Boundary;
    if (d2 == inner * inner || d2 == outer * outer) return region::Location::Boundary;
    if (e == 0 && dx * r1.cos + dy * r1.sin >= 0) return region::Location::Boundary;
    return region::Location::Inside;
}

std::vector<boundary::Loop> Sector::loops() const {
    const double end = start + sweep;
    const boundary::Arc out_arc{centre, outer, outer, {}, start, end};
    if (inner == 0) {
        return {boundary::Loop{boundary::Piece::segment(centre, out_arc.at(start)), boundary::Piece(out_arc),
                               boundary::Piece::segment(out_arc.at(end), centre)}};
    }
    // The inner arc runs from end back to start, so the loop stays closed and in one direction:
    // out along the start ray, round the outer arc, in along the end ray, back along the inner
    // arc.
    const boundary::Arc in_arc{centre, inner, inner, {}, end, start};
    return {boundary::Loop{boundary::Piece::segment(in_arc.at(start), out_arc.at(start)), boundary::Piece(out_arc),
                           boundary::Piece::segment(out_arc.at(end), in_arc.at(end)), boundary::Piece(in_arc)}};
}

region::Distance Sector::distance(double x, double y) const {
    // The vector returned by `loops()` lives until the end of this full expression, so the
    // reference to its first element stays valid during the call. Points on the boundary count as
    // inside.
    return distance_by_loop(loops()[0], {x, y}, locate(x, y) != region::Location::Outside);
}

Bounds Sector::bounds() const {
    Bounds box;
    const double end = start + sweep;
    for (double angle : {start, end}) {
        const Rotation t = exact_turn(angle);
        box.include({centre.x + outer * t.cos, centre.y + outer * t.sin});
        box.include({centre.x + inner * t.cos, centre.y + inner * t.sin});
    }
    // Besides the four corners, the box can be reached just where the outer arc crosses an axis
    // direction. The inner arc needs no such test, since the outer one reaches further in the same
    // direction.
    static constexpr Point axis[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int j = 0; j < 4; ++j) {
        const double alpha = j * (pi / 2);
        // The smallest angle alpha + 2πk not below start; the next line repairs a result rounded
        // just under it. For start π/4 and sweep π/2, the upward axis gives π/2 and is included,
        // while the rightward one gives 2π, past the end at 3π/4.
        double first = alpha + two_pi * std::ceil((start - alpha) / two_pi);
        if (first < start) first += two_pi;
        if (first <= end) box.include({centre.x + outer * axis[j].x, centre.y + outer * axis[j].y});
    }
    return box;
}

region::Outline Sector::polygons(double tolerance, double grid) const {
    return region::polygons_of(loops(), tolerance, grid);
}

double Sector::area() const { return (outer * outer - inner * inner) * sweep / 2; }

// The two straight sides count even at a sweep of 2π, in line with `loops()`, which keeps both
// segments.
double Sector::perimeter() const { return 2 * (outer - inner) + (inner + outer) * sweep; }

double Sector::fill(const Bounds& cell) const {
    return fill_by_box(bounds(), cell, area(), [&] { return boundary::fill(loops(), cell); });
}

// ---- regular polygon ----------------------------------------------------------

double RegularPolygon::area() const {
    // The polygon is n triangles with two sides R and the angle 2π/n between them. For n = 4 and R
    // = 1 the area is 0.5·4·sin(π/2) = 2.
    const double n = static_cast<double>(sides);
    return 0.5 * n * circumradius * circumradius * std::sin(two_pi / n);
}

double RegularPolygon::perimeter() const {
    const double n = static_cast<double>(sides);
    return 2 * n * circumradius * std::sin(pi / n);
}

// ---- superellipse -------------------------------------------------------------

double lanczos_gamma(double x) {
    static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                    771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                    -0.13857109526572012,   9.984369578019572e-6,  1.5056327351493116e-7};
    // The series is written for Γ(z + 1), hence the shift by one; 7.5 is g + ½. For x ≥ 1 no
    // divisor z + k below can be zero.
    const double z = x - 1;
    const double t = z + 7.5;
    double sum = c[0];
    for (int k = 1; k < 9; ++k) sum += c[k] / (z + k);
    return 2.5066282746310002 * std::pow(t, z + 0.5) * std::exp(-t) * sum;
}

namespace {

// The superellipse in its own frame, centred and unrotated. Callers bring world points in with
// `rot.into` and take results out with `rot.out` or `rot.out_dir`.
struct SuperFrame {
    double a, b, n;
    // The boundary point at θ in the shape's frame.
    Point at(double theta) const {
        // A negative base with a fractional exponent gives NaN, so the powers use absolute values
        // and copysign restores the quadrant. theta is a parameter, not the polar angle: a = 2, b
        // = 1, n = 2 at π/4 gives (1.41, 0.71), which lies at about 27°.
        const double c = std::cos(theta), s = std::sin(theta);
        return {a * std::copysign(std::pow(std::fabs(c), 2 / n), c), b * std::copysign(std::pow(std::fabs(s), 2 / n), s)};
    }
    double measure(Point f) const { return std::pow(std::fabs(f.x / a), n) + std::pow(std::fabs(f.y / b), n); }
    // The unit outward normal at a frame point, (1, 0) if the gradient vanishes.
    Point normal(Point f) const {
        // On an axis the component is set to 0 outright, because pow(0, n − 1) is 1 for n = 1 and
        // infinite for n < 1, which would tilt the normal.
        const double gx = f.x == 0 ? 0.0 : std::copysign(std::pow(std::fabs(f.x / a), n - 1) / a, f.x);
        const double gy = f.y == 0 ? 0.0 : std::copysign(std::pow(std::fabs(f.y / b), n - 1) / b, f.y);
        return unit_or_x({gx, gy});
    }
};

double cross(Point p, Point q) { return p.x * q.y - p.y * q.x; }

// Distance from p to the line through a and b (to a when they coincide).
double off_line(Point p, Point a, Point b) {
    const double ex = b.x - a.x, ey = b.y - a.y;
    const double len = std::hypot(ex, ey);
    if (len == 0) return std::hypot(p.x - a.x, p.y - a.y);
    return std::fabs(cross({ex, ey}, {p.x - a.x, p.y - a.y})) / len;
}

// Unlike `off_line`, this measures to the nearest end when p lies beyond the segment, so it suits
// the final deviation.
double off_segment(Point p, Point a, Point b) { return boundary::Piece::segment(a, b).nearest(p).distance; }

}  // namespace

Superellipse& Superellipse::operator=(const Superellipse& o) {
    // A once_flag can be neither reset nor copied, so new parameters need a new cache. This
    // destroys the old polygon and with it any pointer obtained from `fine()`; self-assignment
    // keeps both.
    if (this != &o) {
        centre = o.centre;
        rot = o.rot;
        a = o.a;
        b = o.b;
        n = o.n;
        cache_ = std::make_unique<Cache>();
    }
    return *this;
}

region::Location Superellipse::locate(double x, double y) const {
    const double q = SuperFrame{a, b, n}.measure(rot.into(centre, {x, y}));
    if (q < 1) return region::Location::Inside;
    if (q == 1) return region::Location::Boundary;
    return region::Location::Outside;
}

bool Superellipse::contains(double x, double y) const {
    return SuperFrame{a, b, n}.measure(rot.into(centre, {x, y})) <= 1;
}

Bounds Superellipse::bounds() const {
    // The reach of the shape along a world axis is the dual norm of (p, q), with exponent k = n/(n
    // − 1). For n = 1 that norm is the maximum. Dividing by m first keeps the powers in range: n =
    // 2, p = 3, q = 4 gives 4·√1.5625 = 5.
    auto extent = [&](double p, double q) {
        const double m = std::fmax(p, q);
        if (n == 1 || m == 0) return m;
        const double k = n / (n - 1);
        return m * std::pow(std::pow(p / m, k) + std::pow(q / m, k), 1 / k);
    };
    const double hx = extent(std::fabs(a * rot.cos), std::fabs(b * rot.sin));
    const double hy = extent(std::fabs(a * rot.sin), std::fabs(b * rot.cos));
    return {centre.x - hx, centre.y - hy, centre.x + hx, centre.y + hy};
}

double Superellipse::area() const {
    // For n = 2 this is 4ab·Γ(1.5)²/Γ(2) = 4ab·π/4, the area of an ellipse.
    const double g1 = lanczos_gamma(1 + 1 / n);
    return 4 * a * b * g1 * g1 / lanczos_gamma(1 + 2 / n);
}

double Superellipse::perimeter() const {
    // Arc length of v(u) = q·(1 − (u/p)ⁿ)^(1/n) for u from 0 to p·2^(−1/n),
    // with u = U·s⁴ to tame the end of the range.
    auto quarter = [&](double p, double q) {
        // At u = top both terms of the equation are ½. Each quadrant is split there, and the
        // second call swaps the axes to cover the other part, so 1 − rⁿ stays at least ½ and the
        // slope never meets its vertical end.
        const double top = p * std::pow(2.0, -1 / n);
        return boundary::integrate(
            [&](double s) {
                const double s2 = s * s;
                const double u = top * s2 * s2;
                const double r = u / p;
                const double slope = (q / p) * std::pow(r, n - 1) * std::pow(1 - std::pow(r, n), 1 / n - 1);
                // 4·top·s³ is du/ds from the substitution u = top·s⁴.
                return 4 * top * s2 * s * std::sqrt(1 + slope * slope);
            },
            0, 1);
    };
    return 4 * (quarter(a, b) + quarter(b, a));
}

Superellipse::Vertices Superellipse::vertices(double tolerance) const {
    const SuperFrame sf{a, b, n};
    const double floor_tol = std::fmax(std::fabs(a), std::fabs(b)) * 1e-8;
    // Written with >= so that a NaN tolerance also falls back to the floor.
    const double tol = tolerance >= floor_tol ? tolerance : floor_tol;
    const double exact = area();

    struct Interval {
        double ta, tb;
        int depth;
    };
    std::vector<Interval> stack;
    std::vector<double> ta, tb, dev;
    boundary::Ring moved;
    double deviation = 0;
    // The share of the tolerance a chord may miss the curve by in the splitting below; each retry
    // halves it.
    double f = 0.75;
    for (;;) {
        // 1–3: adaptive splitting, intervals accepted in increasing θ.
        stack.clear();
        ta.clear();
        tb.clear();
        dev.clear();
        // Pushed in reverse so that popping yields increasing θ; the two halves below are pushed
        // in reverse for the same reason. Multiples of π/2 are among these 64 starts, so the
        // points on the axes are always vertices.
        for (int i = 63; i >= 0; --i) stack.push_back({two_pi * i / 64, two_pi * (i + 1) / 64, 0});
        while (!stack.empty()) {
            const Interval iv = stack.back();
            stack.pop_back();
            const Point pa = sf.at(iv.ta), pb = sf.at(iv.tb);
            double d = 0;
            for (int k = 1; k < 8; ++k) d = std::fmax(d, off_line(sf.at(iv.ta + k * (iv.tb - iv.ta) / 8), pa, pb));
            // The popped interval would become two, so the sum is the number of intervals after
            // the split, which keeps the total within `max_vertices`. fmax ignores NaN samples, so
            // d stays 0 for them and such an interval is accepted instead of split forever.
            if (iv.depth <= 39 && d > f * tol && ta.size() + stack.size() + 2 <= max_vertices) {
                const double mid = (iv.ta + iv.tb) / 2;
                stack.push_back({mid, iv.tb, iv.depth + 1});
                stack.push_back({iv.ta, mid, iv.depth + 1});
                continue;
            }
            ta.push_back(iv.ta);
            tb.push_back(iv.tb);
            dev.push_back(d);
        }
        // 4: vertices and their outward offsets.
        const std::size_t m = ta.size();
        std::vector<Point> p(m), off(m);
        for (std::size_t i = 0; i < m; ++i) {
            p[i] = sf.at(ta[i]);
            // The average sag of the two chords that meet at this vertex. Adding m before
            // subtracting 1 keeps the unsigned index from wrapping at i = 0.
            const double mean = (dev[(i + m - 1) % m] + dev[i]) / 2;
            const Point nrm = sf.normal(p[i]);
            off[i] = {mean * nrm.x, mean * nrm.y};
        }
        // 5: move the vertices along their offsets so the area is exact.
        double twice = 0, s0 = 0, s1 = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t j = (i + 1) % m;
            twice += cross(p[i], p[j]);
            s0 += cross(off[i], off[j]);
            s1 += cross(p[i], off[j]) + cross(off[i], p[j]);
        }
        s0 /= 2;
        s1 /= 2;
        // Moving every vertex by t times its offset changes the area by s1·t + s0·t², so t must
        // solve s0·t² + s1·t = want, the area the chords leave out.
        const double want = exact - twice / 2;
        double t;
        if (std::fabs(s1) < DBL_MIN) {
            t = 0;
        } else if (std::fabs(s0) <= 1e-300) {
            t = want / s1;
        } else {
            double disc = s1 * s1 + 4 * s0 * want;
            // No real root means the wanted area cannot be reached; a zero discriminant gives the
            // t where the quadratic comes nearest to it.
            if (disc < 0) disc = 0;
            const double root = std::sqrt(disc);
            // A flat arc encloses about ⅔ of chord times sag, so the sensible root lies near ⅔.
            // With s0 = 1, s1 = 2 and want = 3 the roots are 1 and −3, and 1 is taken.
            const double r1 = (root - s1) / (2 * s0), r2 = (-root - s1) / (2 * s0);
            t = std::fabs(r2 - 2.0 / 3) < std::fabs(r1 - 2.0 / 3) ? r2 : r1;
        }
        moved.assign(m, Point{});
        for (std::size_t i = 0; i < m; ++i) moved[i] = {p[i].x + t * off[i].x, p[i].y + t * off[i].y};
        // 6: the deviation actually achieved by the moved polygon.
        deviation = 0;
        for (std::size_t i = 0; i < m; ++i) {
            const Point q0 = moved[i], q1 = moved[(i + 1) % m];
            for (int k = 0; k < 8; ++k) {
                deviation = std::fmax(deviation, off_segment(sf.at(ta[i] + k * (tb[i] - ta[i]) / 8), q0, q1));
            }
        }
        // 7: tighten the splitting and try again while it helps.
        if (deviation > tol && f >= 0.001) {
            f /= 2;
            continue;
        }
        break;
    }
    Vertices out;
    out.points.reserve(moved.size());
    for (const Point& q : moved) out.points.push_back(rot.out(centre, q));
    out.deviation = deviation;
    return out;
}

const Polygon* Superellipse::fine() const {
    Cache& c = *cache_;
    // Threads calling at the same time wait for a single construction. A failed `make` is
    // remembered too: the polygon stays empty and later calls return null without trying again.
    std::call_once(c.once, [&] {
        auto made = Polygon::make(vertices(std::fmax(a, b) * 1e-7).points);
        if (made) c.polygon.emplace(std::move(*made));
    });
    return c.polygon ? &*c.polygon : nullptr;
}

region::Outline Superellipse::polygons(double tolerance, double grid) const {
    // Snapping to the grid may move points by up to h, so h is taken from the tolerance before
    // sampling and added to the reported deviation afterwards. A negative remainder is raised to
    // the floor in `vertices`.
    const double h = region::snap_reach * grid;
    Vertices v = vertices(tolerance - h);
    std::vector<region::Candidate> one(1);
    one[0].outer = std::move(v.points);
    return {region::assemble(std::move(one), grid), tolerance, grid, (grid > 0 ? h : 0.0) + v.deviation};
}

region::Distance Superellipse::distance(double x, double y) const {
    const SuperFrame sf{a, b, n};
    const Point f = rot.into(centre, {x, y});
    auto d2 = [&](double th) {
        const Point q = sf.at(th);
        return sq(q.x - f.x) + sq(q.y - f.y);
    };
    double best = 0, best_d = d2(0);
    for (int j = 1; j < 512; ++j) {
        const double th = j * two_pi / 512;
        if (const double d = d2(th); d < best_d) best = th, best_d = d;
    }
    constexpr double g = 0.6180339887498949;
    // The minimum is sought within one sample step on either side of the best of 512 samples. The
    // bracket may reach below 0 or past 2π, which is harmless because `at` is periodic.
    double lo = best - two_pi / 512, hi = best + two_pi / 512;
    // Golden-section search: each step keeps about 0.618 of the bracket. The stopping width grows
    // with the angle, since doubles resolve large angles less finely, and the step count bounds
    // the loop in any case.
    for (int step = 0; step < 200 && hi - lo > (std::fabs(best) + 1) * 1e-15; ++step) {
        const double c = hi - g * (hi - lo), d = lo + g * (hi - lo);
        if (d2(c) < d2(d)) hi = d;
        else lo = c;
    }
    const Point nf = sf.at((lo + hi) / 2);
    return signed_from({x, y}, rot.out(centre, nf), rot.out_dir(sf.normal(nf)), sf.measure(f) <= 1);
}

double Superellipse::fill(const Bounds& cell) const {
    return fill_by_box(bounds(), cell, area(), [&] {
        // Cells that cut the box are measured on the fine polygon, not on the curve itself;
        // without a valid polygon the answer is NaN.
        const Polygon* p = fine();
        return p ? p->fill(cell) : std::nan("");
    });
}

// ---- rounded rectangle --------------------------------------------------------

bool RoundedRect::contains(double x, double y) const {
    const Point f = rot.into(centre, {x, y});
    const double u = std::fabs(f.x), v = std::fabs(f.y);
    if (!(u <= w / 2 && v <= h / 2)) return false;
    // After folding into one quadrant, (cu, cv) is the offset from the corner circle's centre, and
    // the circle matters just where both are positive. With w = 4, h = 2, r = 0.5, (1.9, 0.9)
    // gives 0.32 > 0.25 and is out, while (1.9, 0.2) has cv = −0.3 and is in.
    const double cu = u - (w / 2 - r), cv = v - (h / 2 - r);
    if (cu > 0 && cv > 0) return cu * cu + cv * cv <= r * r;
    return true;
}

region::Location RoundedRect::locate(double x, double y) const {
    if (!contains(x, y)) return region::Location::Outside;
    const Point f = rot.into(centre, {x, y});
    const double u = std::fabs(f.x), v = std::fabs(f.y);
    const double cu = u - (w / 2 - r), cv = v - (h / 2 - r);
    if (cu > 0 && cv > 0) {
        const double d = cu * cu + cv * cv;
        if (d < r * r) return region::Location::Inside;
        return d == r * r ? region::Location::Boundary : region::Location::Outside;
    }
    // `contains` has already ruled out points beyond the sides, so equality with either half size
    // is enough. With r = 0 the corners end up here too, as cu and cv cannot be positive.
    if (v == h / 2 || u == w / 2) return region::Location::Boundary;
    return region::Location::Inside;
}

std::vector<boundary::Loop> RoundedRect::loops() const {
    const double hw = w / 2, hh = h / 2;
    boundary::Loop out;
    out.reserve(8);
    auto side = [&](Point s, Point e) {
        // When 2r equals a side length that side shrinks to a point and is skipped: w = 4, h = 2,
        // r = 1 leaves two sides and four arcs.
        if (std::hypot(e.x - s.x, e.y - s.y) == 0) return;
        out.push_back(boundary::Piece::segment(rot.out(centre, s), rot.out(centre, e)));
    };
    auto corner = [&](Point c, double from) {
        out.push_back(boundary::Piece(boundary::Arc{rot.out(centre, c), r, r, rot, from, from + pi / 2}));
    };
    if (r > 0) {
        // (±ir, ±jr) are the corner circles' centres. Each piece starts where the previous one
        // ends, counter-clockwise from the bottom side, so the order of these calls matters.
        const double ir = hw - r, jr = hh - r;
        side({-ir, -hh}, {ir, -hh});
        corner({ir, -jr}, -pi / 2);
        side({hw, -jr}, {hw, jr});
        corner({ir, jr}, 0);
        side({ir, hh}, {-ir, hh});
        corner({-ir, jr}, pi / 2);
        side({-hw, jr}, {-hw, -jr});
        corner({-ir, -jr}, pi);
    } else {
        side({-hw, -hh}, {hw, -hh});
        side({hw, -hh}, {hw, hh});
        side({hw, hh}, {-hw, hh});
        side({-hw, hh}, {-hw, -hh});
    }
    std::vector<boundary::Loop> loops;
    loops.push_back(std::move(out));
    return loops;
}

region::Distance RoundedRect::distance(double x, double y) const {
    return distance_by_loop(loops()[0], {x, y}, contains(x, y));
}

Bounds RoundedRect::bounds() const {
    const double c = std::fabs(rot.cos), s = std::fabs(rot.sin);
    // The shape is the rectangle of corner centres widened by r in every direction, so just that
    // rectangle's half sizes are rotated and r is added afterwards. w = 4, h = 2, r = 1 turned by
    // 90° gives hx = 1 and hy = 2.
    const double hx = c * (w / 2 - r) + s * (h / 2 - r) + r;
    const double hy = s * (w / 2 - r) + c * (h / 2 - r) + r;
    return {centre.x - hx, centre.y - hy, centre.x + hx, centre.y + hy};
}

region::Outline RoundedRect::polygons(double tolerance, double grid) const {
    return region::polygons_of(loops(), tolerance, grid);
}

// Four r × r corner squares give way to quarter discs, a change of πr² − 4r². For w = h = 2 and r
// = 1 the area is π, that of the unit circle.
double RoundedRect::area() const { return w * h + (pi - 4) * r * r; }

double RoundedRect::perimeter() const { return 2 * (w + h) - 8 * r + 2 * pi * r; }

double RoundedRect::fill(const Bounds& cell) const {
    return fill_by_box(bounds(), cell, area(), [&] { return boundary::fill(loops(), cell); });
}

}  // namespace geometry::primitives
