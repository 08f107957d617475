// src/fdtd/sources/plane_wave.cpp — a plane wave launched through a total-field/scattered-field box.
#include "fdtd/sources/plane_wave.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "checked/checked.hpp"
#include "fdtd/simulation.hpp"
#include "text/text.hpp"

namespace fdtd::sources {

namespace {

using I64 = std::int64_t;
using U64 = std::uint64_t;

// Negating in unsigned arithmetic also covers the smallest I64, whose magnitude 2^63 has no signed
// counterpart.
U64 magnitude(I64 v) { return v < 0 ? U64{0} - static_cast<U64>(v) : static_cast<U64>(v); }

// Euclid's algorithm; a zero argument yields the other one, so the result is 0 only when both are
// 0. reduced relies on that to spot the zero direction.
U64 gcd(U64 a, U64 b) {
    while (b != 0) {
        const U64 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// The direction divided by the gcd of its components (all zero: unchanged).
std::array<I64, 3> reduced(const std::array<I64, 3>& d) {
    // (4, -6, 0) has g = 2 and becomes (2, -3, 0). The wave keeps its direction, while the line's
    // padding, which grows with the largest component, shrinks.
    const U64 g = gcd(gcd(magnitude(d[0]), magnitude(d[1])), magnitude(d[2]));
    if (g == 0) return d;
    std::array<I64, 3> r{};
    for (int a = 0; a < 3; ++a) {
        const U64 m = magnitude(d[a]) / g;   // at most 2^63, and 2^63 only for a negative component
        r[a] = d[a] < 0 ? static_cast<I64>(U64{0} - m) : static_cast<I64>(m);
    }
    return r;
}

std::string list(const std::array<double, 3>& v) {
    return text::fmt("[{}, {}, {}]", text::debug_num(v[0]), text::debug_num(v[1]), text::debug_num(v[2]));
}
std::string list(const std::array<I64, 3>& v) { return text::fmt("[{}, {}, {}]", v[0], v[1], v[2]); }

// The line's extent: P_min, P_max, O and L, or nothing when a projection
// overflows or the line would be longer than the cap.
struct Layout {
    // Positions on the line are projections: twice the node index, plus one for a half-step
    // offset, times d, summed over the axes. p_min and p_max bound the box widened by one cell,
    // origin is the projection of line node 0, and reach is the largest |d|, the farthest
    // neighbour a line update reads.
    I64 p_min = 0, p_max = 0, origin = 0, length = 0, reach = 0;
};

std::optional<Layout> layout(const std::array<I64, 3>& d, const std::array<std::size_t, 3>& lo,
                             const std::array<std::size_t, 3>& hi, const std::array<bool, 3>& bounded) {
    using checked::add;
    using checked::mul;
    Layout out;
    I64 reach = 0;
    for (int a = 0; a < 3; ++a) {
        const U64 m = magnitude(d[a]);
        // Tested before the cast, since a magnitude of 2^63 does not fit in I64. It also bounds
        // reach, which the padding multiplies below.
        if (m > static_cast<U64>(max_line_nodes)) return std::nullopt;
        reach = std::max(reach, static_cast<I64>(m));
    }
    out.reach = reach;
    std::optional<I64> p_min = I64{0}, p_max = I64{0};
    for (int a = 0; a < 3; ++a) {
        // A periodic axis adds nothing, because bounded_axes has already required d to be zero
        // along it.
        if (!bounded[a]) continue;
        // 2·(lo − 1) and 2·(hi + 1); lo ≥ 1 and hi < n hold here.
        if (lo[a] > static_cast<U64>(std::numeric_limits<I64>::max() / 4) ||
            hi[a] > static_cast<U64>(std::numeric_limits<I64>::max() / 4))
            return std::nullopt;
        const I64 c_lo = 2 * (static_cast<I64>(lo[a]) - 1);
        const I64 c_hi = 2 * (static_cast<I64>(hi[a]) + 1);
        const auto x = mul<I64>(c_lo, d[a]);
        const auto y = mul<I64>(c_hi, d[a]);
        if (!x || !y) return std::nullopt;
        // A negative component swaps the two ends, hence min and max. For lo = 10, hi = 20 and d =
        // -1 the products are -18 and -42, so p_min gains -42 and p_max gains -18.
        p_min = p_min ? add<I64>(*p_min, std::min(*x, *y)) : std::nullopt;
        p_max = p_max ? add<I64>(*p_max, std::max(*x, *y)) : std::nullopt;
        if (!p_min || !p_max) return std::nullopt;
    }
    // reach ≤ 2^22, so these multiples cannot overflow; the sums are checked.
    const auto low = add<I64>(*p_min, -(209 * reach + 4));
    if (!low) return std::nullopt;
    // Clearing the lowest bit rounds down to an even number, for negative values too, so a line
    // index has the same parity as its projection.
    const I64 origin = *low & ~I64{1};
    const auto top = add<I64>(*p_max, 205 * reach + 1);
    if (!top) return std::nullopt;
    const auto span = add<I64>(*top, 0);
    // Subtracting a negative origin can overflow, so the room left is tested first.
    if (!span || (origin < 0 && *span > std::numeric_limits<I64>::max() + origin)) return std::nullopt;
    const I64 length = *span - origin;
    if (length > max_line_nodes) return std::nullopt;
    out.p_min = *p_min;
    out.p_max = *p_max;
    out.origin = origin;
    out.length = length;
    return out;
}

// Which axes bound the box: an absorbing axis's faces must be in order and
// a cell clear of its CPMLs and ends; a periodic axis's box is whole, the
// direction zero along it.
error::Result<std::array<bool, 3>> bounded_axes(const Simulation& sim, const PlaneWave& wave,
                                                const std::array<I64, 3>& d) {
    const auto& g = sim.grid;
    const std::array<std::size_t, 3> n{g.nx, g.ny, g.nz};
    std::array<bool, 3> bounded{};
    for (unsigned a = 0; a < 3; ++a) {
        const Ends& ends = sim.boundaries.along(a);
        const std::string_view axis = fdfd::three::name(fdfd::three::axis_of(a));
        if (const auto* ab = absorbing(ends)) {
            bounded[a] = true;
            // The order of the tests matters: hi < n comes before n - hi, which would otherwise
            // wrap around. lo ≥ 1 follows as well, and layout and plane_wave_surface need it for
            // lo - 1. With 60 cells and CPMLs of 8, lo starts at 9 and hi ends at 51.
            const bool ok = wave.lo[a] >= ab->low + 1 && wave.lo[a] < wave.hi[a] && wave.hi[a] < n[a] &&
                            n[a] - wave.hi[a] >= ab->high + 1;
            if (!ok)
                return error::fail(invalid(text::fmt("along {} the box's faces, nodes {} and {}, must be in order and a "
                                                     "cell clear of the CPMLs ({} and {} cells) and the ends of {} cells",
                                                     axis, wave.lo[a], wave.hi[a], ab->low, ab->high, n[a])));
        } else if (wave.lo[a] != 0 || wave.hi[a] != n[a] || d[a] != 0) {
            return error::fail(invalid(text::fmt("along the periodic {} the box must be whole (0 to {}) and the "
                                                 "direction zero, got {} to {} and {}",
                                                 axis, n[a], wave.lo[a], wave.hi[a], d[a])));
        }
    }
    return bounded;
}

// The wave's direction on the grid, d_a / step_a, its length, and the unit
// E across it: the polarization's part across the direction, which must
// not vanish.
struct Orientation {
    double wlen = 0;
    std::array<double, 3> ehat{};
};

error::Result<Orientation> orientation(const std::array<double, 3>& steps, const PlaneWave& wave,
                                       const std::array<I64, 3>& d) {
    std::array<double, 3> w{};
    // Planes of equal projection are perpendicular to d_a / step_a, not to d itself. With d = (1,
    // 1, 0) and steps 0.1 and 0.2, w is (10, 5), so the wave leans towards x. The projection grows
    // by 2·wlen per unit length, which makes the line's node spacing 1 / (2·wlen).
    for (int a = 0; a < 3; ++a) w[a] = static_cast<double>(d[a]) / steps[a];
    const double wlen = std::sqrt((w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]);
    std::array<double, 3> khat{};
    for (int a = 0; a < 3; ++a) khat[a] = w[a] / wlen;
    const auto& pol = wave.polarization;
    const double along = (pol[0] * khat[0] + pol[1] * khat[1]) + pol[2] * khat[2];
    std::array<double, 3> across{};
    // Only the part of the polarization across the direction is kept: along x, (1, 0, 1) becomes
    // (0, 0, 1).
    for (int a = 0; a < 3; ++a) across[a] = pol[a] - along * khat[a];
    const double across_len = std::sqrt((across[0] * across[0] + across[1] * across[1]) + across[2] * across[2]);
    // The negated form also refuses NaN, which would otherwise pass into the feed amounts.
    if (!(std::isfinite(across_len) && across_len > 1e-12))
        return error::fail(
            invalid(text::fmt("the polarization {} has nothing across the direction {}", list(pol), list(d))));
    Orientation out{wlen, {}};
    for (int a = 0; a < 3; ++a) out.ehat[a] = across[a] / across_len;
    return out;
}

// A carrier, when the waveform has one, of a positive and finite frequency.
error::Result<void> check_carrier(const PlaneWave& wave) {
    if (!wave.waveform.has_carrier()) return {};
    const auto* gauss = std::get_if<Gaussian>(&wave.waveform.form());
    // A carrier waveform that is not Gaussian is taken to be Continuous; std::get throws for any
    // other form, so a new one needs its own branch here.
    const double f = gauss ? gauss->frequency : std::get<Continuous>(wave.waveform.form()).frequency;
    if (!(std::isfinite(f) && f > 0))
        return error::fail(
            invalid(text::fmt("a plane wave needs a carrier frequency that is positive and finite, got {}", f)));
    return {};
}

// The line's fields at rest and its update factors in the background,
// graded over 200·A nodes at each end into an absorbing layer.
void grade_line(PlaneWaveRun& run, const Layout& lay, double dt, double eps, double wlen) {
    const auto L = static_cast<std::size_t>(lay.length);
    const I64 A = lay.reach;
    for (int c = 0; c < 3; ++c) {
        run.e[c].assign(L, 0.0);
        run.h[c].assign(L, 0.0);
    }
    run.ca.assign(L, 1.0);
    run.cb.assign(L, dt / eps);
    run.da.assign(L, 1.0);
    run.db.assign(L, dt);
    const I64 ends = 201 * A;
    // The divisor is the graded depth as a length: 200·A nodes at a spacing of 1 / (2·wlen).
    const double sigma_max = 50 * std::sqrt(eps) / (static_cast<double>(200 * A) / (2 * wlen));
    auto grade = [&](std::size_t i, I64 q) {
        const double x = std::min(static_cast<double>(q) / static_cast<double>(200 * A), 1.0);
        // The cubic rise starts gently at the inner edge, which keeps reflection low; halfway in,
        // sigma is an eighth of sigma_max. E and H share the same loss factor b, so the layer's
        // impedance stays matched to the background. At sigma = 0 the factors equal the ungraded
        // ones assigned above.
        const double sigma = sigma_max * x * x * x;
        const double b = dt * sigma / (2 * eps);
        run.ca[i] = (1 - b) / (1 + b);
        run.cb[i] = (dt / eps) / (1 + b);
        run.da[i] = (1 - b) / (1 + b);
        run.db[i] = dt / (1 + b);
    };
    const I64 length = lay.length;
    // q counts nodes outward from the inner edge. It runs from 201·A at index 0 down to 1 here,
    // and up from 1 to 201·A in the loop below; beyond 200·A, x is capped at 1.
    for (I64 i = 0; i < ends; ++i) grade(static_cast<std::size_t>(i), ends - i);
    for (I64 i = length - ends; i < length; ++i) grade(static_cast<std::size_t>(i), (run.origin + i) - (lay.p_max + 4 * A));
}

// The feed, behind the box: each E component across the direction driven
// at its node (or split over the two beside it).
void add_feed(PlaneWaveRun& run, const Layout& lay, const std::array<I64, 3>& d, const Orientation& o, double eps) {
    const I64 A = lay.reach;
    // This lies 4·A + 4 before the box's lowest projection and past the graded nodes, which end at
    // index 201·A - 1. In the example of layout, s = 10 and node = 206.
    const I64 s = lay.p_min - 4 * A - 4;
    const I64 node = s - run.origin;
    for (unsigned c = 0; c < 3; ++c) {
        if (o.ehat[c] == 0) continue;
        // A current sheet of 2·sqrt(eps) radiates unit E to both sides. Nodes of one component are
        // two line nodes apart, a distance of 1 / wlen, so spreading the sheet over one of them
        // multiplies by wlen. The minus sign cancels the subtraction in step_e.
        const double amount = -2 * std::sqrt(eps) * o.wlen * o.ehat[c];
        // E component c lives on projections with the parity of d[c], and s has the parity of
        // p_min. If they differ, s is not a node of this component, and two halves on either side
        // keep the source centred on s.
        if (((lay.p_min - d[c]) & 1) == 0) {
            run.feed.push_back(Feed{c, static_cast<std::size_t>(node), amount});
        } else {
            run.feed.push_back(Feed{c, static_cast<std::size_t>(node - 1), amount / 2});
            run.feed.push_back(Feed{c, static_cast<std::size_t>(node + 1), amount / 2});
        }
    }
}

// Each link of the box's surface as a correction by the line's value at
// the link's projection.
void add_corrections(PlaneWaveRun& run, const std::vector<Link>& surface, const std::array<I64, 3>& d, I64 length) {
    for (const Link& l : surface) {
        const unsigned c = static_cast<unsigned>(fdfd::three::index(l.source_component));
        const I64 h = l.source_field == Field::H ? 1 : 0;
        I64 p = 0;
        // The exclusive or gives the Yee offset: E is shifted along its own axis, H along the
        // other two. For d = (1, 0, 0), E z at x node 10 projects to 20 and H y at x node 9 to 19.
        for (unsigned a = 0; a < 3; ++a)
            p += (((a == c) ? I64{1} : I64{0}) ^ h) * d[a] + 2 * static_cast<I64>(l.at[a]) * d[a];
        const I64 j = p - run.origin;
        TAV_ASSERT(j >= 0 && j < length, "the auxiliary grid spans the box");
        const LineCorrection corr{l.component, l.cell, l.coefficient, c, static_cast<std::size_t>(j)};
        (l.target_field == Field::E ? run.e_corrections : run.h_corrections).push_back(corr);
    }
}

}  // namespace

// The order of the checks matters: a zero direction would make orientation divide by zero, and
// bounded_axes must accept the faces before layout and plane_wave_surface subtract from them. The
// run is then filled in three steps: grade_line sizes the arrays, add_feed places the source, and
// add_corrections ties the box's links to line nodes.
error::Result<PlaneWaveRun> PlaneWaveRun::make(const Simulation& sim, const PlaneWave& wave) {
    const auto d = reduced(wave.direction);
    if (d[0] == 0 && d[1] == 0 && d[2] == 0) return error::fail(invalid("a plane wave's direction can't be zero"));
    if (!(std::isfinite(wave.eps) && wave.eps > 0))
        return error::fail(invalid(text::fmt("the background's permittivity must be positive, got {}", wave.eps)));
    const auto& g = sim.grid;
    TAV_TRY(bounded, bounded_axes(sim, wave, d));
    const std::array<double, 3> steps{g.dx, g.dy, g.dz};
    TAV_TRY(o, orientation(steps, wave, d));
    TAV_TRY_VOID(check_carrier(wave));
    const auto lay = layout(d, wave.lo, wave.hi, *bounded);
    if (!lay)
        return error::fail(invalid(text::fmt("the direction {} needs an auxiliary line of more than {} nodes: give it "
                                             "smaller components",
                                             list(d), max_line_nodes)));

    const Surface drawn = Simulation::plane_wave_surface(g, sim.boundaries, wave);
    const auto surface = sim.links(drawn.box, drawn.side);
    // The line models one lossless medium, so its field matches the grid's incident field only
    // where the surface has that same medium.
    if (!sim.uniform(surface, wave.eps))
        return error::fail(invalid(text::fmt(
            "the medium on the box's surface must be uniform, with the permittivity {} and no conductivity", wave.eps)));

    PlaneWaveRun run;
    run.waveform = wave.waveform;
    run.direction = d;
    run.steps = steps;
    run.origin = lay->origin;
    run.reach = lay->reach;
    grade_line(run, *lay, sim.dt, wave.eps, o->wlen);
    add_feed(run, *lay, d, *o, wave.eps);
    add_corrections(run, surface, d, lay->length);
    return run;
}

// E corrections read the line's H and H corrections its E, as they stand at the call. The line
// therefore has to be at the time level that the grid update being corrected used. The E
// coefficient varies per cell, while H takes plain dt.
void PlaneWaveRun::correct(Field kind, Vec3& fields, const Vec3& e_coefficients, double dt) const {
    if (kind == Field::E) {
        for (const LineCorrection& k : e_corrections)
            fields[k.component][k.cell] -= k.coefficient * e_coefficients[k.component][k.cell] * h[k.source][k.node];
    } else {
        for (const LineCorrection& k : h_corrections)
            fields[k.component][k.cell] -= k.coefficient * dt * e[k.source][k.node];
    }
}

namespace {

// (D_g F_f − D_f F_g)(i) over the line for component c, (f, g) = (c + 2, c + 1).
template <class Update>
void line_pass(const std::array<std::vector<double>, 3>& from, const std::array<std::int64_t, 3>& d,
               const std::array<double, 3>& steps, std::int64_t reach, std::size_t length, Update&& update) {
    // This is the curl with the grid's own differences: one half cell along axis g moves the
    // projection by d[g], so the neighbours of a 3D node are exact line nodes. The line thus
    // follows the grid's dispersion without interpolation. For c = 2 it forms the x difference of
    // F_y minus the y difference of F_x.
    for (unsigned c = 0; c < 3; ++c) {
        const unsigned f = (c + 2) % 3, g = (c + 1) % 3;
        const std::int64_t dg = d[g], df = d[f];
        const double* ff = from[f].data();
        const double* fg = from[g].data();
        const double sg = steps[g], sf = steps[f];
        // Leaving out reach nodes at both ends keeps i ± d inside the arrays; those outermost
        // nodes are not updated and stay at zero.
        const auto lo = static_cast<std::size_t>(reach);
        const std::size_t hi = length - lo;
        for (std::size_t i = lo; i < hi; ++i) {
            const auto ii = static_cast<std::int64_t>(i);
            const double a = dg == 0 ? 0.0 : (ff[ii + dg] - ff[ii - dg]) / sg;
            const double b = df == 0 ? 0.0 : (fg[ii + df] - fg[ii - df]) / sf;
            update(c, i, a - b);
        }
    }
}

}  // namespace

// Updating in place is sound because the curl reads only e while h is written; step_e does the
// reverse.
void PlaneWaveRun::step_h() {
    line_pass(e, direction, steps, reach, length(),
              [this](unsigned c, std::size_t i, double curl) { h[c][i] = da[i] * h[c][i] - db[i] * curl; });
}

void PlaneWaveRun::step_e(double t) {
    line_pass(h, direction, steps, reach, length(),
              [this](unsigned c, std::size_t i, double curl) { e[c][i] = ca[i] * e[c][i] + cb[i] * curl; });
    const double v = waveform.at(t);
    // The drive is added after the whole curl pass and scaled by cb, like any current in the E
    // update. f.amount already carries a minus sign, so a positive waveform raises E along ehat.
    for (const Feed& f : feed) e[f.component][f.node] -= f.amount * cb[f.node] * v;
}

}  // namespace fdtd::sources

namespace fdtd {

// Returns the wave's index in plane_waves. A failure in make returns before the push, so the list
// is unchanged.
error::Result<std::size_t> Simulation::add_plane_wave(const sources::PlaneWave& wave) {
    if (bloch)
        return error::fail(
            invalid("a plane wave needs real fields: with a Bloch phase, launch a Current with it instead"));
    TAV_TRY(run, sources::PlaneWaveRun::make(*this, wave));
    plane_waves.push_back(std::move(*run));
    return plane_waves.size() - 1;
}

sources::Surface Simulation::plane_wave_surface(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                                                const sources::PlaneWave& wave) {
    // The box's faces with a cell of scattered field around them along every
    // axis with ends; whole along periodic ones.
    sources::Surface out;
    std::array<bool, 3> bounded{};
    for (unsigned a = 0; a < 3; ++a) {
        bounded[a] = !periodic(boundaries.along(a));
        // The upper bound is exclusive: lo = 10 and hi = 20 give {9, 22}, nodes 9 to 21, the same
        // widened box that layout projects. lo must be at least 1 or the subtraction wraps; make
        // calls this after bounded_axes has ensured it.
        out.box[a] = bounded[a] ? std::array<std::size_t, 2>{wave.lo[a] - 1, wave.hi[a] + 2}
                                : std::array<std::size_t, 2>{0, grid.count(fdfd::three::axis_of(a))};
    }
    out.side = sources::Side::box(wave.lo, wave.hi, bounded);
    return out;
}

}  // namespace fdtd
