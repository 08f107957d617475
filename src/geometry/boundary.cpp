// src/geometry/boundary.cpp — the exact boundary of a shape as pieces, clipped and integrated.
#include "geometry/boundary.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "checked/checked.hpp"

namespace geometry::boundary {

namespace {

// Turns loops of straight segments and elliptical arcs into polygons, cuts them by axis-parallel
// lines and integrates them. `polygon` hands arcs to `flatten`, which takes a point count from
// `count_for` and moves points off the curve so that the area is kept. `fill` works on the curves
// themselves: four `clip` calls per loop, then the sum of `green` over what is left. Both need
// each piece to end where the next one starts, the last joining the first. The functions share no
// mutable state; `integrate` stands apart from the rest.
constexpr double two_pi = 2 * std::numbers::pi;

// The larger of two values; a NaN on either side loses to the other.
double max_of(double a, double b) { return std::fmax(a, b); }

// The point of the arc's ellipse at θ, scaled by `s` about the centre.
Point scaled_at(const Arc& arc, double theta, double s) {
    const double c = std::cos(theta), n = std::sin(theta);
    // The angle is the ellipse's parameter, not the polar angle of the point: the semi-axes are
    // applied first, then the rotation, then the centre.
    const double u = arc.a * c, v = arc.b * n;
    return {arc.centre.x + s * (u * arc.rot.cos - v * arc.rot.sin),
            arc.centre.y + s * (u * arc.rot.sin + v * arc.rot.cos)};
}

// Closed mode: the radial scale of c points over the range delta and its
// relative error.
double closed_scale(double phi) {
    if (phi == 0) return 1;
    // A fan of c triangles with apex angle phi and sides s has area c·s²·sin(phi)/2; setting it
    // equal to the sector's c·phi/2 gives this s. With 4 points on a full turn, phi = π/2 and s =
    // √1.5708 ≈ 1.2533.
    return std::sqrt(phi / std::sin(phi));
}
double closed_error(double delta, std::size_t c) {
    const double phi = delta / static_cast<double>(c);
    const double s = closed_scale(phi);
    // The corners stand out by s - 1 and the edge middles lie inside by 1 - s·cos(phi/2); the
    // larger counts. For 4 points on a full turn these are about 0.253 and 0.114, so 0.253.
    return max_of(s - 1, 1 - s * std::cos(phi / 2));
}

// Open mode: the scale of the interior points and the relative error.
double open_scale(double delta, std::size_t c) {
    const double phi = delta / static_cast<double>(c);
    if (phi == 0) return 1;
    // With two points there is one scaled point between two exact ends, so 2·f·sin(phi) = delta.
    // The general formula would divide by m = 0 here.
    if (c == 2) return delta / (2 * std::sin(phi));
    const double m = static_cast<double>(c - 2);
    // The first and last triangles have one side of length 1 and one of f, the m between them two
    // of f. Equal area means m·f² + 2·f = delta / sin(phi), and this is the positive root.
    return (std::sqrt(m * delta / std::sin(phi) + 1) - 1) / m;
}
double open_error(double delta, std::size_t c) {
    const double phi = delta / static_cast<double>(c);
    const double f = open_scale(delta, c);
    double e = f - 1;
    // The end edges join an exact end point (radius 1) to a scaled one.
    const double cp = std::cos(phi);
    // Squared length of an end edge, from radius 1 to radius f with the angle phi between them.
    const double len2 = f * f + 1 - 2 * f * cp;
    const double len = std::sqrt(len2);
    // Where the centre projects onto that edge, as a fraction from the exact end. Outside 0 to 1
    // the edge's closest point to the centre is one of its ends, so the smaller radius is taken
    // instead of the perpendicular distance.
    const double foot = (1 - f * cp) / len2;
    const double d = (foot < 0 || foot > 1) ? std::fmin(f, 1.0) : f * std::sin(phi) / len;
    // For phi = 0 the edge has no length and d is NaN; `max_of` drops it and the error stays 0.
    e = max_of(e, 1 - d);
    // Edges between two scaled points exist only from three points on.
    if (c > 2) e = max_of(e, 1 - f * std::cos(phi / 2));
    return e;
}

double error_of(bool closed, double delta, std::size_t c) {
    return closed ? closed_error(delta, c) : open_error(delta, c);
}

// The count of points for the angle range delta and relative tolerance tau.
std::size_t count_for(bool closed, double delta, double tau) {
    constexpr std::size_t cap = max_arc_points;
    // No count can be derived from an infinite or NaN range, so the smallest count of the mode is
    // returned before any arithmetic on it.
    if (!std::isfinite(delta)) return closed ? 3 : 2;
    std::size_t lower = 3;
    if (!closed) {
        // Keeps phi = delta / c below π, so that sin(phi) in `open_scale` stays positive. A range
        // of 2.5·π gives 2 + 1 = 3 points and phi = 0.83·π.
        const std::uint64_t turns = checked::saturating_u64(std::floor(delta / std::numbers::pi));
        lower = turns >= cap ? cap : std::max<std::size_t>(2, static_cast<std::size_t>(turns) + 1);
    }
    lower = std::min(lower, cap);
    // For small phi the closed scale exceeds 1 by about phi²/12; solving phi²/12 = tau for the
    // count gives this start. A full turn with tau = 0.001 gives 2π / 0.1095 ≈ 57.4, so 58.
    const std::uint64_t guess = checked::saturating_u64(std::ceil(delta / std::sqrt(12 * tau)));
    std::size_t c = guess < lower ? lower : (guess > cap ? cap : static_cast<std::size_t>(guess));
    // Lower the count while the next smaller one still meets the tolerance,
    // judging sixteen candidates per batch (independent evaluations).
    while (c > lower) {
        const std::size_t batch = std::min<std::size_t>(16, c - lower);
        double err[16];
        for (std::size_t k = 0; k < batch; ++k) err[k] = error_of(closed, delta, c - 1 - k);
        std::size_t ok = 0;
        while (ok < batch && err[ok] <= tau) ++ok;
        // Only the unbroken run of passing candidates from c - 1 downwards counts; the first
        // failure ends the search, even if a smaller count in the batch passed.
        c -= ok;
        if (ok < batch) break;
    }
    // The guess is an estimate and may miss the tolerance, so the count grows by about an eighth
    // until it fits; 58 would go to 66. The + 1 keeps counts below 8 moving. At the cap the error
    // is no longer tested: the result may then exceed tau, and `flatten` reports the deviation
    // reached.
    if (c != cap) {
        while (error_of(closed, delta, c) > tau) {
            if (c + c / 8 >= cap - 1) {
                c = cap;
                break;
            }
            c = c + c / 8 + 1;
        }
    }
    return c;
}

double coord(Point p, Axis axis) { return axis == Axis::X ? p.x : p.y; }

// ∫ x dy along a piece.
double green(const Piece& piece) {
    if (const Segment* s = piece.segment_if()) {
        // On a straight piece x is linear in y, so the mean of the end values times the rise is
        // exact.
        return (s->end.y - s->start.y) * (s->start.x + s->end.x) / 2;
    }
    const Arc& r = *piece.arc_if();
    const double u = r.theta0, w = r.theta1;
    const double cr = r.rot.cos, sr = r.rot.sin;
    const double cu = std::cos(u), su = std::sin(u), cw = std::cos(w), sw = std::sin(w);
    // The integrand splits into the centre's part (`first`), the sin·cos terms (`cross`), and the
    // cos² and sin² terms (`plus` and `minus`). A full counter-clockwise unit circle at the origin
    // leaves only `plus` = π. Summed round a closed loop the result is the enclosed area, positive
    // when counter-clockwise.
    const double first = r.centre.x * (r.a * sr * (cw - cu) + r.b * cr * (sw - su));
    const double cross = (r.a * r.a + r.b * r.b) * cr * sr * (sw * sw - su * su) / 2;
    const double plus = (w / 2 + std::sin(2 * w) / 4) - (u / 2 + std::sin(2 * u) / 4);
    const double minus = (w / 2 - std::sin(2 * w) / 4) - (u / 2 - std::sin(2 * u) / 4);
    return first - cross + r.a * r.b * cr * cr * plus + r.a * r.b * sr * sr * minus;
}

// True when the arc spans too many turns for its crossings to be searched.
bool too_many_turns(const Arc& r) {
    const double span = std::fabs(r.theta1 - r.theta0);
    // Written as a negated `<=` so that a NaN span also counts as too many.
    return !(span <= max_clip_turns * two_pi);
}

}  // namespace

Point Arc::at(double theta) const { return scaled_at(*this, theta, 1.0); }

Point Piece::start() const {
    if (const Segment* s = segment_if()) return s->start;
    const Arc& r = *arc_if();
    // Computed from the angle, so it may differ by rounding from the end of the piece before it.
    return r.at(r.theta0);
}

Point Piece::end() const {
    if (const Segment* s = segment_if()) return s->end;
    const Arc& r = *arc_if();
    return r.at(r.theta1);
}

Nearest Piece::nearest(Point p) const {
    if (const Segment* s = segment_if()) {
        const double ex = s->end.x - s->start.x, ey = s->end.y - s->start.y;
        const double len2 = ex * ex + ey * ey;
        // A segment without length has no direction; (1, 0) stands in as its normal, avoiding a
        // division by zero.
        if (len2 == 0) return {s->start, std::hypot(p.x - s->start.x, p.y - s->start.y), {1, 0}};
        double t = ((p.x - s->start.x) * ex + (p.y - s->start.y) * ey) / len2;
        if (t < 0) t = 0;
        // From t = 1 on the stored end is returned itself, free of rounding.
        const Point q = t >= 1 ? s->end : Point{s->start.x + t * ex, s->start.y + t * ey};
        const double len = std::sqrt(len2);
        // The normal points to the right of the direction of travel, which is outward on a
        // counter-clockwise loop. From (0, 0) to (2, 0) with p = (1, 3): t = 0.5, distance 3,
        // normal (0, -1).
        return {q, std::hypot(p.x - q.x, p.y - q.y), {ey / len, -ex / len}};
    }
    const Arc& r = *arc_if();
    const Point f = r.rot.into(r.centre, p);
    double angle;
    if (r.a != r.b) {
        const Point n = ellipse_nearest(f, r.a, r.b);
        // Dividing by the semi-axes turns the point into the ellipse's parameter, the angle that
        // `at` and the arc's range use.
        angle = std::atan2(n.y / r.b, n.x / r.a);
    } else if (f.x == 0 && f.y == 0) {
        // All points of a circle are equally far from its centre, so the arc's start is chosen.
        angle = r.theta0;
    } else {
        angle = std::atan2(f.y, f.x);
    }
    auto dist = [&](double th) {
        const Point q = r.at(th);
        return std::hypot(p.x - q.x, p.y - q.y);
    };
    // The candidates are the two ends and the whole ellipse's nearest point, the last only when
    // its angle falls within the arc.
    double best = r.theta0, best_d = dist(r.theta0);
    if (const double d = dist(r.theta1); d < best_d) best = r.theta1, best_d = d;
    const double lo = std::fmin(r.theta0, r.theta1), hi = std::fmax(r.theta0, r.theta1);
    // The angle moved by whole turns to its first value at or above lo.
    double moved = angle + two_pi * std::ceil((lo - angle) / two_pi);
    // Rounding in the line above can leave the angle just below lo. As an example of the move,
    // angle -1 with a range of 3 to 7 becomes 5.283, which is inside.
    if (moved < lo) moved += two_pi;
    if (moved <= hi) {
        if (const double d = dist(moved); d <= best_d) best = moved, best_d = d;
    }
    // The normal of an ellipse at a parameter is along (cos/a, sin/b), not along the radius; the
    // factor `direction()` ties its side to the way the arc is run through.
    double nx = std::cos(best) / r.a, ny = std::sin(best) / r.b;
    const double nl = std::hypot(nx, ny);
    nx = nx / nl * r.direction();
    ny = ny / nl * r.direction();
    return {r.at(best), best_d, r.rot.out_dir({nx, ny})};
}

Flat flatten(const Arc& arc, bool closed, double tolerance) {
    const double delta = std::fabs(arc.theta1 - arc.theta0);
    const double radius = max_of(arc.a, arc.b);
    // The error functions work on a unit circle, so the tolerance is made relative to the larger
    // semi-axis and the error is multiplied by it again for the deviation.
    const double tau = tolerance / radius;
    // Points of an ellipse whose size is not finite are not finite either:
    // they get the fewest points, as an angle range that is not finite does.
    const bool finite_size = std::isfinite(arc.a) && std::isfinite(arc.b);
    const std::size_t c = count_for(closed, finite_size ? delta : std::nan(""), tau);
    const double phi = delta / static_cast<double>(c);
    const double step = phi * arc.direction();
    Flat out;
    if (closed) {
        const double s = closed_scale(phi);
        // The polygon is closed implicitly: the first point is not repeated at the end.
        out.points.resize(c);
        std::size_t k = 0;
        for (; k + 1 < c; k += 2) {
            out.points[k] = scaled_at(arc, arc.theta0 + static_cast<double>(k) * step, s);
            out.points[k + 1] = scaled_at(arc, arc.theta0 + static_cast<double>(k + 1) * step, s);
        }
        if (k < c) out.points[k] = scaled_at(arc, arc.theta0 + static_cast<double>(k) * step, s);
        out.deviation = radius * closed_error(delta, c);
    } else {
        const double f = open_scale(delta, c);
        out.points.resize(c);
        // The first point stays exactly on the curve so that neighbouring pieces meet. The arc's
        // end point is left out, because the next piece supplies it as its own start.
        out.points[0] = arc.at(arc.theta0);
        std::size_t k = 1;
        for (; k + 1 < c; k += 2) {
            out.points[k] = scaled_at(arc, arc.theta0 + static_cast<double>(k) * step, f);
            out.points[k + 1] = scaled_at(arc, arc.theta0 + static_cast<double>(k + 1) * step, f);
        }
        if (k < c) out.points[k] = scaled_at(arc, arc.theta0 + static_cast<double>(k) * step, f);
        out.deviation = radius * open_error(delta, c);
    }
    return out;
}

Flat polygon(const Loop& loop, double tolerance) {
    if (loop.size() == 1) {
        // Only a lone arc of one full turn, in either direction, may use closed mode: it has no
        // neighbour to meet, so all its points can be scaled.
        if (const Arc* r = loop[0].arc_if(); r && std::fabs(std::fabs(r->theta1 - r->theta0) - two_pi) <= 1e-12) {
            Flat f = flatten(*r, true, tolerance);
            f.deviation = max_of(0.0, f.deviation);
            return f;
        }
    }
    Flat out;
    for (const Piece& piece : loop) {
        if (const Segment* s = piece.segment_if()) {
            out.points.push_back(s->start);
        } else {
            Flat f = flatten(*piece.arc_if(), false, tolerance);
            out.points.insert(out.points.end(), f.points.begin(), f.points.end());
            out.deviation = max_of(out.deviation, f.deviation);
        }
    }
    return out;
}

// Splits each piece where it crosses the line, keeps or drops each part by the side its middle
// lies on, and joins the kept parts in loop order with straight segments. When the line cuts a
// shape into several parts the result is still one loop; its joins may overlap along the line,
// where their contributions to the area cancel.
Loop clip(const Loop& loop, Axis axis, bool keep_greater, double value) {
    Loop subs;
    std::vector<char> keep;
    subs.reserve(loop.size() * 3);
    keep.reserve(loop.size() * 3);
    std::vector<double> cuts;
    cuts.reserve(8);
    // Both comparisons include the line itself, so a piece lying on it is kept whichever side is
    // asked for.
    auto kept = [&](double c) { return keep_greater ? c >= value : c <= value; };
    for (const Piece& piece : loop) {
        cuts.clear();
        if (const Segment* s = piece.segment_if()) {
            const double a = coord(s->start, axis), b = coord(s->end, axis);
            if (a != b) {
                // Fraction of the segment at which it meets the line: from 0 to 4 with value 1, t
                // = 0.25. Crossings at the ends are left out, since they would make parts without
                // length.
                const double t = (value - a) / (b - a);
                if (t > 0 && t < 1) cuts.push_back(t);
            }
            double prev = 0;
            Point from = s->start;
            // The closing 1 makes the loop emit the last part, ending at the stored end point.
            cuts.push_back(1);
            for (double t : cuts) {
                const Point to = t == 1 ? s->end
                                        : Point{s->start.x + t * (s->end.x - s->start.x),
                                                s->start.y + t * (s->end.y - s->start.y)};
                subs.push_back(Piece::segment(from, to));
                keep.push_back(kept(coord(Point{(from.x + to.x) / 2, (from.y + to.y) / 2}, axis)));
                from = to;
                prev = t;
            }
            (void)prev;
            continue;
        }
        const Arc& r = *piece.arc_if();
        const double m = coord(r.centre, axis);
        const double ca = axis == Axis::X ? r.a * r.rot.cos : r.a * r.rot.sin;
        const double cb = axis == Axis::X ? -r.b * r.rot.sin : r.b * r.rot.cos;
        // Along the arc the coordinate is m + ca·cos θ + cb·sin θ, which equals m + rho·cos(θ -
        // base). With rho = 0 it is constant and there is nothing to cross.
        const double rho = std::hypot(ca, cb);
        const double lo = std::fmin(r.theta0, r.theta1), hi = std::fmax(r.theta0, r.theta1);
        if (rho != 0 && !too_many_turns(r)) {
            const double q = (value - m) / rho;
            if (std::fabs(q) <= 1) {
                // The line is met at base ± acos(q). On a unit circle at the origin with x = 0.5
                // these are ±π/3.
                const double base = std::atan2(cb, ca), half = std::acos(q);
                for (double phi : {base - half, base + half}) {
                    // Whole turns that bring the crossing into the arc's range. For a range of 0
                    // to 2π and phi = -π/3 both bounds are 1, giving θ = 5π/3.
                    const double kmin = std::ceil((lo - phi) / two_pi), kmax = std::floor((hi - phi) / two_pi);
                    if (!(kmin <= kmax)) continue;
                    // At most max_clip_turns + 2 representatives (range checked above).
                    const auto count = checked::saturating_u64(kmax - kmin + 1);
                    for (std::uint64_t i = 0; i < count && i < 2 * static_cast<std::uint64_t>(max_clip_turns) + 4; ++i) {
                        const double th = phi + two_pi * (kmin + static_cast<double>(i));
                        // Stored as a fraction of the sweep from theta0, so that sorting follows
                        // the arc's own direction even when theta1 is below theta0.
                        if (th > lo && th < hi) cuts.push_back((th - r.theta0) / (r.theta1 - r.theta0));
                    }
                }
            }
        }
        std::sort(cuts.begin(), cuts.end());
        // A line that only touches the arc can give the same angle twice; a repeated cut would
        // make an empty part.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(1);
        double from = r.theta0;
        for (double t : cuts) {
            const double to = t == 1 ? r.theta1 : r.theta0 + t * (r.theta1 - r.theta0);
            Arc sub = r;
            sub.theta0 = from;
            sub.theta1 = to;
            subs.push_back(Piece(sub));
            keep.push_back(kept(coord(r.at((from + to) / 2), axis)));
            from = to;
        }
    }
    const std::size_t n = subs.size();
    std::size_t survivors = 0;
    for (char k : keep) survivors += k ? 1 : 0;
    // Nothing dropped: the loop goes back without the extra splits. An empty loop also leaves
    // here, so the modulo and `out.back()` below are not reached with nothing in them.
    if (survivors == n) return loop;
    if (survivors == 0) return {};
    // Starts at a kept part that follows a dropped one, so that no kept run is split across the
    // start of the output. One exists, because here some parts are kept and some dropped.
    std::size_t first = 0;
    while (!(keep[first] && !keep[(first + n - 1) % n])) ++first;
    Loop out;
    out.reserve(n + survivors + 1);
    for (std::size_t step = 0; step < n; ++step) {
        const std::size_t j = (first + step) % n;
        if (!keep[j]) continue;
        if (!out.empty()) {
            const Point e = out.back().end(), s = subs[j].start();
            if (!(e == s)) out.push_back(Piece::segment(e, s));
        }
        out.push_back(subs[j]);
    }
    const Point e = out.back().end(), s = out.front().start();
    if (!(e == s)) out.push_back(Piece::segment(e, s));
    return out;
}

double fill(const std::vector<Loop>& loops, const Bounds& cell) {
    // Adding to -0.0 leaves the first term unchanged, even a zero's sign; without any piece the
    // result is -0.0.
    double area = -0.0;
    for (const Loop& loop : loops) {
        for (const Piece& p : loop) {
            // Tested for all loops before any clipping, because `clip` would leave such an arc
            // uncut and keep or drop it whole.
            if (const Arc* r = p.arc_if(); r && too_many_turns(*r)) return std::nan("");
        }
    }
    for (const Loop& loop : loops) {
        Loop l = clip(loop, Axis::X, true, cell.x0);
        l = clip(l, Axis::X, false, cell.x1);
        l = clip(l, Axis::Y, true, cell.y0);
        l = clip(l, Axis::Y, false, cell.y1);
        // Gives the signed area inside the cell, not a share of it; a loop run the other way
        // round, such as a hole, subtracts. A counter-clockwise unit circle at the origin and the
        // cell from (0, 0) to (1, 1) give π/4.
        for (const Piece& p : l) area += green(p);
    }
    return area;
}

Point ellipse_nearest(Point p, double a, double b) {
    // The rest assumes a ≥ b, so the axes are swapped and the answer swapped back.
    if (a < b) {
        const Point q = ellipse_nearest({p.y, p.x}, b, a);
        return {q.y, q.x};
    }
    // By symmetry the work is done in the first quadrant; `copysign` restores the quadrant at the
    // end.
    const double x = std::fabs(p.x), y = std::fabs(p.y);
    Point q;
    if (y != 0 && x != 0) {
        const double zx = x / a, zy = y / b;
        const double g = zx * zx + zy * zy - 1;
        if (g == 0) return p;
        const double r = (a / b) * (a / b);
        auto F = [&](double t) {
            const double u = r * zx / (t + r), v = zy / (t + 1);
            return u * u + v * v - 1;
        };
        // F falls as t grows within the bracket: at lo the second term alone is 1, so F ≥ 0, and
        // at hi F ≤ 0, as F(0) = g for an inner point. With a = b = 1 and p = (3, 4) the bracket
        // is 3 to 4, the root is 4 and the result (0.6, 0.8).
        double lo = zy - 1, hi = g < 0 ? 0.0 : std::hypot(r * zx, zy) - 1;
        double t = (lo + hi) / 2;
        for (int step = 0; step < 1100; ++step) {
            t = (lo + hi) / 2;
            // The midpoint equals a bound once no double lies between them, so the bisection ends
            // at full precision.
            if (t == lo || t == hi) break;
            const double f = F(t);
            if (f > 0) lo = t;
            else if (f < 0) hi = t;
            else break;
        }
        q = {r * x / (t + r), y / (t + 1)};
    } else if (y != 0) {
        // On the shorter axis its end b is the nearest point, from inside as well as outside.
        q = {0, b};
    } else {
        const double d = a * a - b * b;
        // Near the centre of the long axis the nearest point lies off that axis. With a = 2, b =
        // 1, x = 1: d = 3, k = 2/3 and the point is (1.333, 0.745), at distance 0.816 rather than
        // 1 to the tip. For a circle d = 0 and this branch, which divides by d, is not taken.
        if (a * x < d) {
            const double k = a * x / d;
            q = {a * a * x / d, b * std::sqrt(std::fmax(0.0, 1 - k * k))};
        } else {
            q = {a, 0};
        }
    }
    return {std::copysign(q.x, p.x), std::copysign(q.y, p.y)};
}

double integrate(const std::function<double(double)>& f, double lo, double hi) {
    // The published 20-point Gauss–Legendre nodes and weights (one of each pair).
    static constexpr double node[10] = {
        0.0765265211334973337546404, 0.2277858511416450780804962, 0.3737060887154195606725482,
        0.5108670019508270980043641, 0.6360536807265150254528367, 0.7463319064601507926143051,
        0.8391169718222188233945291, 0.9122344282513259058677524, 0.9639719272779137912676661,
        0.9931285991850949247861224};
    static constexpr double weight[10] = {
        0.1527533871307258506980843, 0.1491729864726037467878287, 0.1420961093183820513292983,
        0.1316886384491766268984945, 0.1181945319615184173123774, 0.1019301198172404350367501,
        0.0832767415767047487247581, 0.0626720483341090635695065, 0.0406014298003869413310400,
        0.0176140071391521183118620};
    constexpr int panels = 64;
    // If hi is below lo the width is negative and the integral changes sign.
    const double width = (hi - lo) / panels;
    double total = 0;
    for (int p = 0; p < panels; ++p) {
        // The last panel ends at hi itself, so rounding in width · p cannot shift the upper limit.
        const double a = lo + width * p, b = p + 1 == panels ? hi : lo + width * (p + 1);
        const double mid = (a + b) / 2, half = (b - a) / 2;
        double s = 0;
        for (int k = 0; k < 10; ++k) {
            // Nodes lie in pairs about the middle, so one stored value serves two evaluations: 20
            // per panel, 1280 calls of `f` in all, none at a panel's ends.
            s += weight[k] * (f(mid - half * node[k]) + f(mid + half * node[k]));
        }
        total += s * half;
    }
    return total;
}

}  // namespace geometry::boundary
