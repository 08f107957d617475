// src/mode/vector/section.cpp — the rectilinear cross-section of the vector mode solver.
#include "mode/vector/section.hpp"

#include <algorithm>
#include <cmath>

#include "mode/vector/operator.hpp"
#include "text/text.hpp"

namespace mode::vector {

namespace {

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Empty when the nodes are fine, else the reason.
std::string check_nodes(const std::vector<double>& t, const char* axis) {
    if (t.size() < 3) return text::fmt("needs at least 3 nodes along {}, got {}", axis, t.size());
    // The order test is a negated less-than, so equal neighbours fail it as well as falling ones.
    for (std::size_t i = 0; i < t.size(); ++i)
        if (!std::isfinite(t[i]) || (i + 1 < t.size() && !(t[i] < t[i + 1])))
            return text::fmt("the {} nodes must be finite and strictly increasing", axis);
    return {};
}

}  // namespace

const char* edge_name(std::size_t edge) {
    static constexpr const char* names[] = {"west", "east", "south", "north"};
    return edge < 4 ? names[edge] : "?";
}

error::Result<CrossSection> CrossSection::make(std::vector<double> x, std::vector<double> y,
                                               std::vector<Permittivity> cells) {
    if (auto bad = check_nodes(x, "x"); !bad.empty()) return error::invalid("cross-section", std::move(bad));
    if (auto bad = check_nodes(y, "y"); !bad.empty()) return error::invalid("cross-section", std::move(bad));
    // Both counts are list lengths, so their product fits unless the lists
    // could not exist; saturate anyway.
    std::size_t want = 0;
    // check_nodes has passed both axes by now, so each size is at least 3 and the subtractions
    // can't wrap.
    if (__builtin_mul_overflow(x.size() - 1, y.size() - 1, &want)) want = static_cast<std::size_t>(-1);
    if (cells.size() != want) return error::invalid("cross-section", text::fmt("needs {} cells, got {}", want, cells.size()));
    for (const Permittivity& p : cells)
        if (!finite(p.xx) || !finite(p.xy) || !finite(p.yx) || !finite(p.yy) || !finite(p.zz))
            return error::invalid("cross-section", "every permittivity must be finite");
    CrossSection s;
    s.x_ = std::move(x);
    s.y_ = std::move(y);
    s.cells_ = std::move(cells);
    return s;
}

error::Result<CrossSection> CrossSection::with_boundaries(CrossSection section, std::array<Wall, 4> walls) {
    const std::size_t cx = section.nx() - 1, cy = section.ny() - 1;
    // A corner cell is checked for both of its edges. With 4 × 3 nodes, cx = 3 and cy = 2: east
    // reads i = 2, the flat cells 4 and 5, and north reads j = 1, the flat cells 1, 3 and 5.
    for (std::size_t edge = 0; edge < 4; ++edge) {
        if (walls[edge] == Wall::Zero) continue;
        const bool along_y = edge < 2;  // west and east edges run along y
        const std::size_t count = along_y ? cy : cx;
        for (std::size_t k = 0; k < count; ++k) {
            std::size_t i, j;
            if (along_y) {
                i = edge == 0 ? 0 : cx - 1;
                j = k;
            } else {
                i = k;
                j = edge == 2 ? 0 : cy - 1;
            }
            const Permittivity& p = section.cells_[i * cy + j];
            if (std::abs(p.xy) > 0 || std::abs(p.yx) > 0)
                return error::invalid("cross-section",
                                      text::fmt("a wall on the {} edge needs the cells beside it to have ε_xy = ε_yx = 0",
                                                edge_name(edge)));
        }
    }
    section.walls_ = walls;
    return section;
}

error::Result<CrossSection> CrossSection::with_pml(CrossSection section, double west, double east, double south,
                                                   double north, double strength) {
    for (double v : {west, east, south, north, strength})
        if (!std::isfinite(v) || v < 0) return error::invalid("PML", "thicknesses and strength must be finite and not negative");
    const auto& x = section.x_;
    const auto& y = section.y_;
    // The comparison is strict, so opposite layers that just meet are refused too: 1 and 1 µm in a
    // 2 µm window fail.
    if (!(west + east < x.back() - x.front()) || !(south + north < y.back() - y.front()))
        return error::invalid("PML", "the layers are thicker than the window");
    const double thickness[4] = {west, east, south, north};
    for (std::size_t edge = 0; edge < 4; ++edge)
        if (section.walls_[edge] != Wall::Zero && thickness[edge] > 0)
            return error::invalid("PML", text::fmt("the {} edge has a mirror wall; a PML needs it open", edge_name(edge)));
    section.pml_ = PmlLayers{west, east, south, north, strength};
    return section;
}

const Permittivity& CrossSection::cell(std::ptrdiff_t i, std::ptrdiff_t j) const {
    const auto cx = static_cast<std::ptrdiff_t>(nx()) - 1, cy = static_cast<std::ptrdiff_t>(ny()) - 1;
    // Signed indices let a caller step past either side: with 3 cells along x, i = -1 reads cell 0
    // and i = 3 reads cell 2. The clamp needs at least one cell per axis, which make guarantees.
    const std::ptrdiff_t ci = std::clamp<std::ptrdiff_t>(i, 0, cx - 1), cj = std::clamp<std::ptrdiff_t>(j, 0, cy - 1);
    return cells_[static_cast<std::size_t>(ci * cy + cj)];
}

// The qualifier picks the free function of the namespace; unqualified, the name would find this
// member instead.
std::size_t CrossSection::unknowns() const { return vector::unknowns(*this).size(); }

// The imaginary part is the integral of s·(depth/w)² from the layer's inner face, s·d³/(3w²): zero
// at that face and s·w/3 at the edge. With w = 2 and s = 3, the outermost node gets 3·8/12 = 2 in
// size. Nodes outside the layers keep a zero imaginary part.
std::vector<Complex> CrossSection::stretched(bool y_axis) const {
    const std::vector<double>& t = y_axis ? y_ : x_;
    const double w_lo = y_axis ? pml_.south : pml_.west;
    const double w_hi = y_axis ? pml_.north : pml_.east;
    const double s = pml_.strength;
    const double t0 = t.front(), t1 = t.back();
    std::vector<Complex> out;
    out.reserve(t.size());
    for (double v : t) {
        double sigma = 0;
        if (w_lo > 0 && v < t0 + w_lo) {
            const double d = t0 + w_lo - v;
            // The low side is negative so that σ never falls as t rises, giving the stretch the
            // same sign of slope in both layers.
            sigma += -s * d * d * d / (3 * w_lo * w_lo);
        }
        if (w_hi > 0 && v > t1 - w_hi) {
            const double d = v - (t1 - w_hi);
            sigma += s * d * d * d / (3 * w_hi * w_hi);
        }
        out.emplace_back(v, sigma);
    }
    return out;
}

// Marches from a to each breakpoint in turn, taking the length of a step from the distance to the
// box at the step's left end and cutting the last one to land on the breakpoint.
error::Result<std::vector<double>> graded_nodes(std::span<const double> fixed, double a, double b, double lo,
                                                double hi, double h, double growth, double maximum) {
    constexpr const char* kWhat = "cross-section";
    if (!(std::isfinite(a) && std::isfinite(b) && a < b))
        return error::invalid(kWhat, text::fmt("graded_nodes needs finite ends a < b, got {} and {}", a, b));
    if (!(h > 0 && std::isfinite(h) && growth >= 0 && std::isfinite(growth)))
        return error::invalid(kWhat, text::fmt("graded_nodes needs a positive, finite spacing h and a finite growth of "
                                               "at least 0, got h = {} and growth = {}",
                                               h, growth));
    // Infinities pass this test: an infinite maximum means no cap, and an infinite box end or
    // fixed point is dropped by keep.
    bool numbers = !std::isnan(maximum) && !std::isnan(lo) && !std::isnan(hi);
    for (double f : fixed) numbers = numbers && !std::isnan(f);
    if (!numbers) return error::invalid(kWhat, "graded_nodes needs a maximum, a box and fixed points that are numbers");
    // No step is shorter than h, so the count is bounded before marching.
    const double bound = (b - a) / h + 2.0 * (static_cast<double>(fixed.size()) + 3.0);
    if (!(bound <= static_cast<double>(kMaxGradedNodes)))
        return error::invalid(kWhat, text::fmt("graded_nodes would make more than {} nodes from {} to {} with h = {}",
                                               kMaxGradedNodes, a, b, h));

    constexpr double eps = 1e-12;
    std::vector<double> breaks;
    auto keep = [&](double v) {
        if (v > a && v < b) breaks.push_back(v);
    };
    keep(lo);
    keep(hi);
    for (double f : fixed) keep(f);
    breaks.push_back(b);
    std::stable_sort(breaks.begin(), breaks.end(), [](double p, double q) { return std::strong_order(p, q) < 0; });
    std::vector<double> points;
    // Breakpoints closer than eps merge into the first of them, which avoids sliver intervals when
    // a fixed point coincides with a box end.
    for (double v : breaks)
        if (points.empty() || !(std::fabs(v - points.back()) < eps)) points.push_back(v);

    // A maximum below h is raised to h; the node bound above relies on this.
    const double cap = std::max(h, maximum);
    auto distance = [&](double t) { return t < lo ? lo - t : (t > hi ? t - hi : 0.0); };
    // With h = 0.1, growth = 0.2 and hi = 1, the step at t = 2 is 0.1 + 0.2·1 = 0.3, if the cap
    // allows it.
    auto step_at = [&](double t) { return std::min(h + growth * distance(t), cap); };
    std::vector<double> nodes{a};
    for (double p : points) {
        std::size_t appended = 0;
        double t = nodes.back();
        while (t < p - eps) {
            const double next = std::min(t + step_at(t), p);
            // Where h is below the rounding of t, t + h equals t and the loop would never end.
            if (!(next > t))
                return error::invalid(kWhat, text::fmt("graded_nodes can't step from {} by h = {} in double precision", t, h));
            t = next;
            nodes.push_back(t);
            ++appended;
        }
        // With two or more nodes added, q is not a breakpoint and may move; with one, the node
        // before p is a or a breakpoint and must stay. For h = 0.5, no growth and p = 1.1, the
        // march gives 0, 0.5, 1.0, 1.1; since 0.25 > 0.1, q moves to 0.8.
        if (appended >= 2) {
            const std::size_t qi = nodes.size() - 2;
            const double q = nodes[qi], r = nodes[qi - 1];
            if (0.5 * step_at(q) > p - q) nodes[qi] = (r + p) / 2;
        }
    }
    return nodes;
}

}  // namespace mode::vector
