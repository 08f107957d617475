// src/geometry/polygon.cpp — validating a simple polygon, and its region operations.
#include "geometry/polygon.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "text/text.hpp"
#include "units/units.hpp"

namespace geometry {

namespace {

// Adds the cross product of each vertex with the next, the last one wrapping to the first, and
// halves the sum: positive for a counter-clockwise ring, negative for a clockwise one. The unit
// square (0,0), (1,0), (1,1), (0,1) adds 0 + 1 + 1 + 0 = 2, so its area is 1. `make` relies on the
// sign to orient the ring.
double shoelace(std::span<const Point> v) {
    double twice = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const Point a = v[i], b = v[(i + 1) % v.size()];
        twice += a.x * b.y - b.x * a.y;
    }
    return twice / 2;
}

// The edges of the ring in bands of equal height: as many bands as edges at
// first, halved until the listing holds at most four entries per edge (a
// ring of long edges ends with few bands, down to one).
std::shared_ptr<const EdgeBands> make_bands(std::span<const Point> v) {
    const std::size_t n = v.size();
    auto b = std::make_shared<EdgeBands>();
    const Bounds box = bounds_of(v);
    b->y0 = box.y0;
    b->y1 = box.y1;
    // Half the real height: subtracting halves can't overflow for finite coordinates, where y1 -
    // y0 could.
    const double height = box.y1 * 0.5 - box.y0 * 0.5;
    const std::size_t most = 4 * n + 64;
    std::size_t count = std::min<std::size_t>(n, std::size_t{1} << 22);
    std::size_t entries = 0;
    for (;; count /= 2) {
        b->count = count;
        // Bands per unit of halved height. A flat ring gets 0 instead of a division by zero.
        b->inv = height > 0 ? static_cast<double>(count) / height : 0.0;
        entries = 0;
        // Counts the listing before anything is allocated, and gives up on this band count as soon
        // as it passes the limit. An edge adds one entry for each band from its lower end to its
        // upper end.
        for (std::size_t i = 0; i < n && entries <= most; ++i) {
            // Edge i runs from v[i - 1] to v[i], edge 0 from the last vertex. The band listing,
            // `twins_` and the point tests share this numbering, so it must change in all of them
            // together.
            const Point a = v[i], c = v[i == 0 ? n - 1 : i - 1];
            entries += b->band(std::fmax(a.y, c.y)) - b->band(std::fmin(a.y, c.y)) + 1;
        }
        // A single band is accepted whatever its count, since another halving would leave no
        // bands.
        if (entries <= most || count == 1) break;
    }
    // A counting sort in two passes. Counts go one slot ahead, so the running sum turns them into
    // offsets: bands of 2, 0 and 3 entries give 0, 2, 2, 5, and band k owns edges[start[k]] up to
    // edges[start[k + 1]].
    b->start.assign(count + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = v[i], c = v[i == 0 ? n - 1 : i - 1];
        for (std::size_t k = b->band(std::fmin(a.y, c.y)), e = b->band(std::fmax(a.y, c.y)); k <= e; ++k)
            ++b->start[k + 1];
    }
    for (std::size_t k = 0; k < count; ++k) b->start[k + 1] += b->start[k];
    b->edges.resize(b->start[count]);
    // A write position per band, kept apart so that `start` still holds the offsets after filling.
    std::vector<std::uint32_t> at(b->start.begin(), b->start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = v[i], c = v[i == 0 ? n - 1 : i - 1];
        for (std::size_t k = b->band(std::fmin(a.y, c.y)), e = b->band(std::fmax(a.y, c.y)); k <= e; ++k)
            b->edges[at[k]++] = static_cast<std::uint32_t>(i);
    }
    return b;
}

// Whether p lies on the closed segment a–b (exactly, as `locate_ring` asks).
bool on_segment(Point a, Point b, double x, double y) {
    // A zero cross product only puts the point on the endless line through a and b; the box test
    // limits it to the segment.
    return x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y) && y <= std::max(a.y, b.y) &&
           (x - a.x) * (b.y - a.y) - (y - a.y) * (b.x - a.x) == 0;
}

// The crossing rule's test of the edge from a = v[i] to b = v[i − 1].
bool toggles(Point a, Point b, double x, double y) {
    // Half-open in y, so a ray through a vertex counts once: at y = 1, an edge from 0 to 1 doesn't
    // toggle and the next one from 1 to 2 does. A horizontal edge fails the first test, which also
    // keeps the division from having a zero divisor.
    return (y < a.y) != (y < b.y) && x < (y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
}

}  // namespace

// Hands f the edges listed in the bands the range covers, or every edge when there are no bands.
// It may pass edges that miss the range, and passes an edge once for each covered band that lists
// it, so f must do its own test and bear repeats. A parity count over several bands would go wrong
// here.
template <class F>
void Polygon::edges_between(double ylo, double yhi, F&& f) const {
    if (!bands_) {
        for (std::size_t i = 0; i < vertices_.size(); ++i) f(i);
        return;
    }
    const EdgeBands& b = *bands_;
    const std::size_t k0 = b.band(std::fmax(ylo, b.y0)), k1 = b.band(std::fmin(yhi, b.y1));
    for (std::size_t k = k0; k <= k1; ++k)
        for (std::uint32_t e = b.start[k]; e < b.start[k + 1]; ++e) f(b.edges[e]);
}

// The crossing rule over the one band that holds y. Needs `bands_` to be set. An edge is listed at
// most once in a band, so no toggle is undone by a repeat.
bool Polygon::banded_rule(double x, double y) const {
    const EdgeBands& b = *bands_;
    // Written as a negation so that a NaN y is turned away too, before it reaches `band`.
    if (!(y >= b.y0 && y <= b.y1)) return false;
    const std::size_t k = b.band(y), n = vertices_.size();
    bool inside = false;
    for (std::uint32_t e = b.start[k]; e < b.start[k + 1]; ++e) {
        const std::size_t i = b.edges[e];
        if (toggles(vertices_[i], vertices_[i == 0 ? n - 1 : i - 1], x, y)) inside = !inside;
    }
    return inside;
}

// True for points inside or on the outline. Needs `twins_`, which `with_edges` sets. Both sides of
// a cut are left out, so a point on a cut isn't taken for an edge point and is judged by the
// remaining edges alone.
bool Polygon::edge_or_inside(double x, double y) const {
    const std::size_t n = vertices_.size();
    const std::vector<std::uint8_t>& cut = *twins_;
    bool inside = false, edge = false;
    const auto test = [&](std::size_t i) {
        if (cut[i]) return;
        const Point a = vertices_[i], b = vertices_[i == 0 ? n - 1 : i - 1];
        if (on_segment(b, a, x, y)) edge = true;
        if (toggles(a, b, x, y)) inside = !inside;
    };
    if (bands_) {
        if (!(y >= bands_->y0 && y <= bands_->y1)) return false;
        const std::size_t k = bands_->band(y);
        for (std::uint32_t e = bands_->start[k]; e < bands_->start[k + 1]; ++e) test(bands_->edges[e]);
    } else {
        for (std::size_t i = 0; i < n; ++i) test(i);
    }
    return edge || inside;
}

// Tells whether a whole box lies inside (true) or outside (false), and answers nothing when an
// edge may meet it or the box is reversed or has a NaN side.
std::optional<bool> Polygon::over(const Bounds& box) const {
    if (std::isnan(box.x0) || std::isnan(box.y0) || std::isnan(box.x1) || std::isnan(box.y1) || box.x0 > box.x1 ||
        box.y0 > box.y1)
        return std::nullopt;
    const Bounds b = bounds();
    if (!b.touches(box)) return false;
    const std::size_t n = vertices_.size();
    bool meets = false;
    // Compares the edge's own box, not the edge, which errs towards no answer: an edge from (0,0)
    // to (10,10) counts as meeting the box 8..9 by 1..2 though it passes clear of it. Cut sides
    // are skipped once `twins_` is known, as they don't separate inside from outside.
    edges_between(box.y0, box.y1, [&](std::size_t i) {
        if (meets || (twins_ && (*twins_)[i])) return;
        Bounds e;
        e.include(vertices_[i]);
        e.include(vertices_[i == 0 ? n - 1 : i - 1]);
        if (e.touches(box)) meets = true;
    });
    if (meets) return std::nullopt;
    // No edge meets the box: all of it lies on one side of the outline.
    return holds(box.x0 * 0.5 + box.x1 * 0.5, box.y0 * 0.5 + box.y1 * 0.5);
}

// Answers a copy with the cut sides marked; this polygon is left unchanged. Sorting the edges lets
// each look up its reverse by binary search instead of comparing all pairs.
Polygon Polygon::with_edges() const {
    Polygon p = *this;
    const std::size_t n = vertices_.size();
    // Edge i as (from, to) = (v[i − 1], v[i]); it is a cut's side when
    // (to, from) is an edge too.
    using Key = std::tuple<double, double, double, double, std::size_t>;
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Point from = vertices_[i == 0 ? n - 1 : i - 1], to = vertices_[i];
        keys.emplace_back(from.x, from.y, to.x, to.y, i);
    }
    // The tuple order needs coordinates free of NaN, which `make` has ensured.
    std::sort(keys.begin(), keys.end());
    auto twins = std::make_shared<std::vector<std::uint8_t>>(n, 0);
    for (const Key& k : keys) {
        const auto [fx, fy, tx, ty, i] = k;
        // Index 0 sorts before any other with the same coordinates, so the lower bound lands on
        // the first matching edge whatever its index. Matching is by exact equality, and each side
        // of a cut finds the other, so both get marked.
        const Key reverse{tx, ty, fx, fy, 0};
        const auto it = std::lower_bound(keys.begin(), keys.end(), reverse);
        if (it != keys.end() && std::get<0>(*it) == tx && std::get<1>(*it) == ty && std::get<2>(*it) == fx &&
            std::get<3>(*it) == fy)
            (*twins)[i] = 1;
    }
    p.twins_ = std::move(twins);
    return p;
}

// The steps depend on their order: the repeated closing vertex goes before the count, so a, b, a
// is refused as 2 vertices, and coordinates are known to be finite before the area is taken.
error::Result<Polygon> Polygon::make(std::vector<Point> v) {
    if (v.size() >= 2 && v.back() == v.front()) v.pop_back();
    if (v.size() < 3) return error::invalid("polygon", text::fmt("needs at least 3 vertices, got {}", v.size()));
    for (const Point& p : v) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) {
            return error::invalid("polygon",
                                  text::fmt("vertex ({}, {}) isn't finite", units::Length{p.x}, units::Length{p.y}));
        }
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Wraps round, so a last vertex still equal to the first after one was dropped is refused
        // too.
        if (v[i] == v[(i + 1) % v.size()]) return error::invalid("polygon", "has two consecutive equal vertices");
    }
    double area = shoelace(v);
    if (area == 0) return error::invalid("polygon", "has zero area");
    // Turns a clockwise ring round, so the stored ring runs counter-clockwise with a positive
    // area, as `loop` needs for an outer boundary.
    if (area < 0) {
        std::reverse(v.begin(), v.end());
        area = shoelace(v);
    }
    Polygon p(std::move(v), area);
    // Must follow the reversal, because the bands hold vertex indices. Smaller rings go without
    // and have their edges walked one by one.
    if (p.vertices_.size() >= kBandedFrom) p.bands_ = make_bands(p.vertices_);
    return p;
}

// No points give the empty box, which touches nothing.
Bounds bounds_of(std::span<const Point> points) {
    Bounds b;
    for (const Point& p : points) b.include(p);
    return b;
}

namespace {

// The sign of the turn a → b → c: +1 left, −1 right, 0 on one line.
int turn(Point a, Point b, Point c) {
    const double d = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    return (d > 0) - (d < 0);
}

// Whether p lies strictly inside the segment a–b (on its line, between its
// ends and at neither).
bool inside_segment(Point a, Point b, Point p) {
    return !(p == a) && !(p == b) && turn(a, b, p) == 0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) &&
           p.y >= std::min(a.y, b.y) && p.y <= std::max(a.y, b.y);
}

}  // namespace

// Finds the crossing pair of edges with the lowest (first, second) indices by comparing edges that
// share a grid cell. Here edge i runs from v[i] to v[i + 1], unlike the bands. No answer can mean
// either no crossing or that the meter stopped the search, so a caller passing a meter must ask it
// which.
std::optional<Crossing> first_crossing(std::span<const Point> v, halt::LocalMeter* meter) {
    constexpr std::size_t kAlong = 16;
    const std::size_t n = v.size();
    // The edges of a triangle are all neighbours, and neighbours are never compared.
    if (n < 4) return std::nullopt;
    const auto next = [n](std::size_t i) { return i + 1 == n ? 0 : i + 1; };
    const auto prev = [n](std::size_t i) { return i == 0 ? n - 1 : i - 1; };
    // Whether edge j's start passes through the inside of edge i: on it,
    // with the vertices before and after it on opposite sides.
    const auto passes = [&](std::size_t i, std::size_t j) {
        const Point a = v[i], b = v[next(i)], p = v[j];
        if (!inside_segment(a, b, p)) return false;
        // Along the edge, skip the neighbours lying on its line (a few:
        // a longer run along it counts as touching).
        std::size_t before = prev(j), after = next(j);
        // The step limit also ends the walk when every vertex lies on the line.
        for (std::size_t k = 0; k < kAlong && turn(a, b, v[before]) == 0; ++k) before = prev(before);
        for (std::size_t k = 0; k < kAlong && turn(a, b, v[after]) == 0; ++k) after = next(after);
        // Opposite signs give -1. A ring that touches and turns back gives +1, and a run still on
        // the line after the limit gives 0; neither counts.
        return turn(a, b, v[before]) * turn(a, b, v[after]) < 0;
    };
    // Edge i (v[i] → v[i+1]) against edge j: a proper crossing, or a vertex
    // of one passing through the other.
    const auto cross = [&](std::size_t i, std::size_t j) -> std::optional<Point> {
        const Point a = v[i], b = v[next(i)], c = v[j], d = v[next(j)];
        const int t1 = turn(a, b, c), t2 = turn(a, b, d), t3 = turn(c, d, a), t4 = turn(c, d, b);
        // Strict signs on both edges: each has its ends on opposite sides of the other, so they
        // aren't parallel and `den` isn't zero in exact arithmetic.
        if (t1 * t2 < 0 && t3 * t4 < 0) {
            const double den = (b.x - a.x) * (d.y - c.y) - (b.y - a.y) * (d.x - c.x);
            // The share of the way from a to b. For (0,0)-(2,2) against (0,2)-(2,0), den = -8 and
            // t = -4 / -8 = 0.5, giving (1,1).
            const double t = ((c.x - a.x) * (d.y - c.y) - (c.y - a.y) * (d.x - c.x)) / den;
            return Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
        }
        if (passes(i, j)) return c;
        if (passes(i, next(j))) return d;
        if (passes(j, i)) return a;
        if (passes(j, next(i))) return b;
        return std::nullopt;
    };
    const Bounds box = bounds_of(v);
    // Halves: no difference of finite coordinates overflows.
    const double w = box.x1 * 0.5 - box.x0 * 0.5, h = box.y1 * 0.5 - box.y0 * 0.5;
    // About one cell per edge, fewer while the listing passes eight entries
    // per edge.
    std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    // Maps a coordinate to a cell, clamped while still a double, since converting an out-of-range
    // double is undefined. With lo 0, halved size 5 and 4 cells, 5 gives cell 2, and the far side
    // 10 gives 4, which is pulled back to 3.
    const auto cell = [&](double c, double lo, double size, std::size_t count) -> std::size_t {
        const double k = size > 0 ? std::floor((c * 0.5 - lo * 0.5) / size * static_cast<double>(count)) : 0.0;
        if (!(k > 0)) return 0;
        if (k >= static_cast<double>(count)) return count - 1;
        return static_cast<std::size_t>(k);
    };
    struct Span {
        std::size_t x0, x1, y0, y1;
    };
    // The cells of the edge's box, ends included. Edges that cross share a point, and both cover
    // the cell of that point, so the grid doesn't lose the pair.
    const auto span_of = [&](std::size_t i, std::size_t s) {
        const Point a = v[i], b = v[next(i)];
        return Span{cell(std::fmin(a.x, b.x), box.x0, w, s), cell(std::fmax(a.x, b.x), box.x0, w, s),
                    cell(std::fmin(a.y, b.y), box.y0, h, s), cell(std::fmax(a.y, b.y), box.y0, h, s)};
    };
    const std::size_t most = 8 * n + 64;
    // Long slanted edges cover many cells, up to side * side each, so the grid is coarsened until
    // the listing fits. One cell lists each edge once and ends the loop.
    for (;; side = std::max<std::size_t>(side / 2, 1)) {
        std::size_t entries = 0;
        for (std::size_t i = 0; i < n && entries <= most; ++i) {
            const Span s = span_of(i, side);
            entries += (s.x1 - s.x0 + 1) * (s.y1 - s.y0 + 1);
        }
        if (entries <= most || side == 1) break;
    }
    const std::size_t cells = side * side;
    std::vector<std::uint32_t> start(cells + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (meter && meter->add(1)) return std::nullopt;
        const Span s = span_of(i, side);
        for (std::size_t y = s.y0; y <= s.y1; ++y)
            for (std::size_t x = s.x0; x <= s.x1; ++x) ++start[y * side + x + 1];
    }
    for (std::size_t k = 0; k < cells; ++k) start[k + 1] += start[k];
    std::vector<std::uint32_t> list(start[cells]);
    {
        std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < n; ++i) {
            const Span s = span_of(i, side);
            for (std::size_t y = s.y0; y <= s.y1; ++y)
                for (std::size_t x = s.x0; x <= s.x1; ++x) list[at[y * side + x]++] = static_cast<std::uint32_t>(i);
        }
    }
    // Cells aren't visited in edge order, so the search goes on after a find, and the best pair so
    // far rules out later ones cheaply.
    std::optional<Crossing> best;
    for (std::size_t k = 0; k < cells; ++k) {
        for (std::uint32_t p = start[k]; p < start[k + 1]; ++p) {
            // Charges the entries left in the cell, about the comparisons to come, so a crowded
            // cell asks often: 4 entries cost 4 + 3 + 2 + 1 = 10. Stopping drops any crossing
            // already found, as it might not be the lowest.
            if (meter && meter->add(start[k + 1] - p)) return std::nullopt;
            for (std::uint32_t q = p + 1; q < start[k + 1]; ++q) {
                std::size_t i = list[p], j = list[q];
                if (i > j) std::swap(i, j);
                // Also skips a found pair when it turns up again in another shared cell.
                if (best && (i > best->first || (i == best->first && j >= best->second))) continue;
                if (j == i + 1 || (i == 0 && j == n - 1)) {
                    // Neighbours share a vertex; they cross only by folding
                    // back over one another, which the cut's test allows.
                    continue;
                }
                if (auto at = cross(i, j)) best = Crossing{i, j, *at};
            }
        }
    }
    return best;
}

// Looks for an exact hit on all edges first, because the crossing rule alone can put a boundary
// point on either side.
region::Location locate_ring(std::span<const Point> v, double x, double y) {
    if (v.empty()) return region::Location::Outside;
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = v[i], b = v[(i + 1) % n];
        if (x >= std::min(a.x, b.x) && x <= std::max(a.x, b.x) && y >= std::min(a.y, b.y) &&
            y <= std::max(a.y, b.y) && (x - a.x) * (b.y - a.y) - (y - a.y) * (b.x - a.x) == 0) {
            return region::Location::Boundary;
        }
    }
    return Polygon::crossing_rule(v, x, y) ? region::Location::Inside : region::Location::Outside;
}

// A signed distance, negative inside, with a unit direction pointing outward. In the square 0..4,
// the point (1,2) is nearest to (0,2): the direction (1,0) is flipped to (-1,0) and the distance
// becomes -1.
region::Distance distance_to_ring(std::span<const Point> v, double x, double y) {
    const std::size_t n = v.size();
    boundary::Nearest best{};
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        const boundary::Nearest e = boundary::Piece::segment(v[i], v[(i + 1) % n]).nearest({x, y});
        // On a tie the earlier edge stays, which settles the direction at corners and along middle
        // lines.
        if (!any || e.distance < best.distance) best = e, any = true;
    }
    if (!any) return {{1, 0}, std::nan("")};
    if (best.distance > 0) {
        Point dir{(x - best.point.x) / best.distance, (y - best.point.y) / best.distance};
        double d = best.distance;
        if (Polygon::crossing_rule(v, x, y)) dir = {-dir.x, -dir.y}, d = -d;
        return {dir, d};
    }
    // On the outline there is no offset to normalise, so the edge's own normal stands in. A NaN
    // distance fails both tests and falls through to the NaN direction.
    if (best.distance == 0) return {best.normal, 0};
    return {{std::nan(""), std::nan("")}, best.distance};
}

region::Location Polygon::locate(double x, double y) const { return locate_ring(vertices_, x, y); }

region::Distance Polygon::distance(double x, double y) const { return distance_to_ring(vertices_, x, y); }

Bounds Polygon::bounds() const { return bounds_of(vertices_); }

// The edges are straight, so nothing is flattened and the tolerance is just passed on. The last
// value, the reach of snapping, is 0 without a grid.
region::Outline Polygon::polygons(double tolerance, double grid) const {
    std::vector<region::Candidate> one(1);
    one[0].outer = vertices_;
    return {region::assemble(std::move(one), grid), tolerance, grid, grid > 0 ? region::snap_reach * grid : 0.0};
}

double Polygon::area() const { return area_; }

double Polygon::perimeter() const {
    double sum = 0;
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        const Point a = vertices_[i], b = vertices_[(i + 1) % vertices_.size()];
        // hypot avoids overflow in the squares of large differences.
        sum += std::hypot(b.x - a.x, b.y - a.y);
    }
    return sum;
}

// Keeps the vertex order, and the last piece ends at the first vertex, so the loop is closed and
// counter-clockwise.
boundary::Loop Polygon::loop() const {
    boundary::Loop l;
    l.reserve(vertices_.size());
    for (std::size_t i = 0; i < vertices_.size(); ++i) {
        l.push_back(boundary::Piece::segment(vertices_[i], vertices_[(i + 1) % vertices_.size()]));
    }
    return l;
}

// The area shared with the cell, not a fraction of it. The box tests settle cells clear of the
// polygon or holding all of it; the others are clipped.
double Polygon::fill(const Bounds& cell) const {
    const Bounds b = bounds();
    if (!b.touches(cell)) return 0;
    if (b.within(cell)) return area_;
    return boundary::fill({loop()}, cell);
}

}  // namespace geometry
