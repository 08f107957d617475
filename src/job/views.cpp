// src/job/views.cpp — frame, cross-section and mode rasters of a modes job.
#include "job/views.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "job/rules.hpp"
#include "mode/vector/memory.hpp"
#include "mode/vector/modes.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace job {

// Copies the shapes into a frame in which modes travel along y, so the cross-section code handles
// one direction only. For propagation along x, every point (x, y) becomes (y, −x), and the plane x
// = cut becomes y = −cut. With cut = 2, a circle centred at (3, 1) moves to (1, −3) and the plane
// to −2: the distance between them is 1 before and after. The caller's shapes are left unchanged.
Frame Frame::make(Axis axis, double cut, std::span<const RectSpec> rects, std::span<const CircleSpec> circles,
                  std::span<const RingSpec> rings, std::span<const PolygonSpec> polygons) {
    Frame f;
    f.polygon.assign(polygons.begin(), polygons.end());
    f.rect.assign(rects.begin(), rects.end());
    f.circle.assign(circles.begin(), circles.end());
    f.ring.assign(rings.begin(), rings.end());
    f.plane_y = cut;
    if (axis == Axis::X) {
        // A quarter turn rather than a swap of coordinates, so shapes are not mirrored. The new
        // pair is built from both old values before it is assigned.
        auto turn = [](Pair& c) { c = Pair{c[1], -c[0]}; };
        for (RectSpec& r : f.rect) {
            turn(r.center_um);
            // Sizes are extents, so they swap without the sign change that the centres take.
            r.size_um = Pair{r.size_um[1], r.size_um[0]};
        }
        for (CircleSpec& c : f.circle) turn(c.center_um);
        for (RingSpec& r : f.ring) turn(r.center_um);
        for (PolygonSpec& p : f.polygon)
            for (Pair& v : p.points_um) turn(v);
        // Must match the sign used in `turn`; otherwise the plane would cut the turned shapes on
        // the wrong side of the origin.
        f.plane_y = -cut;
    }
    return f;
}

namespace {

// Cells of the cross-section filled per task.
constexpr std::size_t kColumnsPerTask = 8;
// What the solver's sparse operator takes per node (36 entries of 32 bytes).
constexpr std::size_t kBytesPerNode = 36 * 32;

// The breakpoints across where the plane meets a shape's edge.
std::vector<double> across_breaks(std::span<const RectSpec> rects, std::span<const CircleSpec> circles,
                                  std::span<const RingSpec> rings, std::span<const PolygonSpec> polygons,
                                  double plane_y) {
    // Breakpoints are collected in shape order: they are not sorted, may repeat where shapes share
    // an edge, and may lie outside the window.
    std::vector<double> b;
    for (const RectSpec& r : rects) {
        const double d = std::fabs(plane_y - r.center_um[1]);
        // The comparison is strict, so a plane that only touches the rectangle's edge adds no
        // breakpoints, nor does a rectangle of zero height.
        if (d < r.size_um[1] / 2) {
            b.push_back(r.center_um[0] - r.size_um[0] / 2);
            b.push_back(r.center_um[0] + r.size_um[0] / 2);
        }
    }
    for (const CircleSpec& c : circles) {
        const double d = std::fabs(plane_y - c.center_um[1]);
        if (d < c.radius_um) {
            // Half the chord that the plane cuts from the circle: radius 5 at distance 3 gives 4,
            // hence breaks at the centre ± 4. The test above keeps the root's argument from going
            // negative.
            const double w = std::sqrt(c.radius_um * c.radius_um - d * d);
            b.push_back(c.center_um[0] - w);
            b.push_back(c.center_um[0] + w);
        }
    }
    for (const RingSpec& r : rings) {
        const double d = std::fabs(plane_y - r.center_um[1]);
        const double ri = r.radius_um - r.width_um / 2, ro = r.radius_um + r.width_um / 2;
        // A plane through the hole meets both circles and adds four breaks; one that passes only
        // through the band adds two. With radius 5 and width 2 the radii are 4 and 6: d = 0 gives
        // ±4 and ±6, d = 5 gives only the outer pair. If the width is at least twice the radius,
        // `ri` is not positive and this branch is never taken.
        if (d < ri) {
            const double w = std::sqrt(ri * ri - d * d);
            b.push_back(r.center_um[0] - w);
            b.push_back(r.center_um[0] + w);
        }
        if (d < ro) {
            const double w = std::sqrt(ro * ro - d * d);
            b.push_back(r.center_um[0] - w);
            b.push_back(r.center_um[0] + w);
        }
    }
    for (const PolygonSpec& p : polygons) {
        const std::size_t n = p.points_um.size();
        for (std::size_t i = 0; i < n; ++i) {
            // The edge from each point to the next; the last point wraps round to the first and
            // closes the polygon.
            const Pair a = p.points_um[i], c = p.points_um[i + 1 == n ? 0 : i + 1];
            // A vertex exactly on the plane is added here, once. The edge test below skips edges
            // that end on the plane, so the same vertex is not added again by its two edges.
            if (a[1] == plane_y) b.push_back(a[0]);
            // The ends lie on opposite sides, so the divisor cannot be zero. From (0, −1) to (4,
            // 3) with the plane at 0, the crossing is 0 + 1 · 4 / 4 = 1.
            if ((a[1] < plane_y) != (c[1] < plane_y) && a[1] != plane_y && c[1] != plane_y)
                b.push_back(a[0] + (plane_y - a[1]) * (c[0] - a[0]) / (c[1] - a[1]));
        }
    }
    return b;
}

// The raster layout of the mode views.
struct Grid {
    std::size_t nx = 1, ny = 1;
    double lo = 0, hi = 0, zlo = 0, zhi = 0;
};

// Rounds to the nearest whole number of cells: a span of 3 at step 0.02 gives 150. The cap is
// applied before the cast because converting a double too large for the integer type is undefined.
std::size_t count_of(double span, double step) {
    const double q = std::round(span / step);
    if (!(q >= 1)) return 1;  // NaN and anything below one cell
    // The windows are validated to at most 10000 cells at the step; twice the
    // step halves that.
    return static_cast<std::size_t>(std::min(q, raster::max_cells_per_side));
}

Grid grid(double lo, double hi, double zlo, double zhi, double step) {
    return Grid{count_of(hi - lo, step), count_of(zhi - zlo, step), lo, hi, zlo, zhi};
}

// The cell of the nodes that holds t: (nodes ≤ t) − 1, clamped to the cells.
std::size_t cell_of(const std::vector<double>& nodes, double t) {
    // For nodes 0, 1, 2: t = 1 belongs to the upper cell, 1; t = 2 would give 2 and is clamped to
    // 1; t = −1 gives 0. The nodes must be ascending.
    const std::size_t le = static_cast<std::size_t>(std::upper_bound(nodes.begin(), nodes.end(), t) - nodes.begin());
    const std::size_t c = le == 0 ? 0 : le - 1;
    // Needs at least two nodes, since the unsigned subtraction would wrap with fewer.
    const std::size_t last = nodes.size() - 2;
    return c < last ? c : last;
}

// Samples value(cell) over the raster and normalises by the largest |value|.
template <class Value>
raster::Raster sample(const mode::vector::CrossSection& section, const Grid& g, Value&& value) {
    const std::vector<double>& xs = section.x();
    const std::vector<double>& zs = section.y();
    // The number of cells in height, which is also the stride between neighbouring columns in the
    // section's cell order.
    const std::size_t cz = zs.size() - 1;
    // The cell lookups are done once per raster column and once per row, so the double loop below
    // needs no searching.
    std::vector<std::size_t> ci(g.nx), cj(g.ny);
    const double w = g.hi - g.lo, h = g.zhi - g.zlo;
    // Samples at pixel centres: a window from −1 to 1 with four pixels is read at −0.75, −0.25,
    // 0.25 and 0.75.
    for (std::size_t i = 0; i < g.nx; ++i)
        ci[i] = cell_of(xs, ((static_cast<double>(i) + 0.5) * w) / static_cast<double>(g.nx) + g.lo);
    for (std::size_t j = 0; j < g.ny; ++j)
        cj[j] = cell_of(zs, ((static_cast<double>(j) + 0.5) * h) / static_cast<double>(g.ny) + g.zlo);
    std::vector<double> v(g.nx * g.ny);
    // Starts at the smallest normal double instead of zero, so a field that is zero everywhere
    // divides to 0 and not to NaN.
    double peak = DBL_MIN;
    for (std::size_t j = 0; j < g.ny; ++j)
        for (std::size_t i = 0; i < g.nx; ++i) {
            // Section cells run through height first, while the raster runs across first; the two
            // index formulas here convert between them.
            const double x = value(ci[i] * cz + cj[j]);
            v[j * g.nx + i] = x;
            if (std::fabs(x) > peak) peak = std::fabs(x);  // NaN compares false
        }
    raster::Raster r;
    r.nx = g.nx;
    r.ny = g.ny;
    r.x0 = g.lo;
    r.x1 = g.hi;
    r.y0 = g.zlo;
    r.y1 = g.zhi;
    r.values.resize(v.size());
    // Divides in double before narrowing, so finite values end up between −1 and 1 with the sign
    // kept.
    for (std::size_t k = 0; k < v.size(); ++k) r.values[k] = static_cast<float>(v[k] / peak);
    return r;
}

}  // namespace

error::Result<std::pair<std::vector<double>, std::vector<double>>> cross_section_nodes(
    const stack::Structure& structure, std::span<const RectSpec> rects, std::span<const CircleSpec> circles,
    std::span<const RingSpec> rings, std::span<const PolygonSpec> polygons, double plane_y, double lo, double hi,
    double zlo, double zhi, double step) {
    const std::vector<double> across = across_breaks(rects, circles, rings, polygons, plane_y);
    // Heights count from the bottom of the lowest layer at z = 0, and each layer adds its top.
    // Thicknesses of 2 and 0.22 give 0, 2 and 2.22.
    std::vector<double> heights{0.0};
    double top = 0;
    for (const stack::Layer& l : structure.stack().layers()) {
        top += l.thickness;
        heights.push_back(top);
    }
    TAV_TRY(xs, mode::vector::graded_nodes(across, lo, hi, lo, hi, step, 0, step));
    TAV_TRY(zs, mode::vector::graded_nodes(heights, zlo, zhi, zlo, zhi, step, 0, step));
    return std::pair{std::move(*xs), std::move(*zs)};
}

// Steps run from cheap to costly: check the materials at this wavelength, place the nodes,
// tabulate permittivities, test the memory, and only then allocate and fill the cells. An early
// failure returns before the large allocation. `plane_y` and the shapes must be in the same frame
// as the structure, because both are used at the same coordinates.
error::Result<mode::vector::CrossSection> cross_section(const stack::Structure& structure,
                                                        std::span<const RectSpec> rects,
                                                        std::span<const CircleSpec> circles,
                                                        std::span<const RingSpec> rings,
                                                        std::span<const PolygonSpec> polygons, double plane_y, double lo,
                                                        double hi, double zlo, double zhi, double step,
                                                        double wavelength_um) {
    const stack::LayerStack& st = structure.stack();
    const double wl[] = {wavelength_um};
    TAV_TRY_VOID(check_materials(st, wl));

    TAV_TRY(nodes, cross_section_nodes(structure, rects, circles, rings, polygons, plane_y, lo, hi, zlo, zhi, step));
    // References into the node pair, not copies; the vectors are moved out at the end, so their
    // sizes must be read before that.
    auto& xs = nodes->first;
    auto& zs = nodes->second;

    // Every material of the stack once at λ; cells look theirs up by address.
    std::vector<std::pair<const material::Material*, std::complex<double>>> media;
    // Keyed by address, so two equal materials held in different places get an entry each, and a
    // repeated address is harmless because the first match is used.
    auto add = [&](const material::Material& m) { media.emplace_back(&m, m.model().permittivity(wavelength_um)); };
    add(st.substrate());
    add(st.cover());
    for (const stack::Layer& l : st.layers()) {
        add(l.core);
        add(l.background);
    }
    // A material that is not in the table is evaluated directly, which costs time but gives the
    // same value. The table is only read from here on, so the pool's tasks can share it without a
    // lock.
    auto eps_of = [&](const material::Material& m) {
        for (const auto& [p, e] : media)
            if (p == &m) return e;
        return m.model().permittivity(wavelength_um);
    };

    // The solver's operator needs about a kilobyte per node (36 entries); a
    // section that could never be solved here is refused before its cells
    // are allocated.
    const auto need = checked::product<std::size_t>(xs.size(), zs.size(), kBytesPerNode);
    const checked::MemoryRoom room = checked::memory_room();
    if (!need || !checked::room_for(*need, room.bytes))
        return error::invalid(
            "cross-section",
            text::fmt("a section of {} x {} nodes is too large to solve {}: take a larger step_nm or smaller windows",
                      xs.size(), zs.size(),
                      room.address_space
                          ? text::fmt("in the {} of memory that the address-space limit (ulimit -v) leaves",
                                      text::bytes(room.bytes))
                          : std::string("on this machine")));
    const std::size_t cx = xs.size() - 1, cz = zs.size() - 1;
    // Sized in full before the tasks start, so that they assign existing elements and the vector
    // never reallocates under them.
    std::vector<mode::vector::Permittivity> cells(cx * cz);
    (void)structure.indexes();  // built once here rather than by the first task to need it
    // Each task writes only the columns from b up to e, so no two tasks touch the same element and
    // the result does not depend on their order.
    pool::for_chunks(cx, kColumnsPerTask, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // The material is read at the cell's midpoint, away from the nodes, so a material edge
            // that coincides with a node leaves no doubt about which side is meant.
            const double xc = (xs[i] + xs[i + 1]) / 2;
            for (std::size_t j = 0; j < cz; ++j) {
                const double zc = (zs[j] + zs[j + 1]) / 2;
                // Column by column with height running fastest, the same order in which `sample`
                // indexes the cells.
                cells[i * cz + j] =
                    mode::vector::Permittivity::isotropic(eps_of(structure.material_at(xc, plane_y, zc)));
            }
        }
    });
    return mode::vector::CrossSection::make(std::move(xs), std::move(zs), std::move(cells));
}

// The squared magnitudes of all three field components are summed, so phase drops out and the
// values are not negative; `sample` then scales the largest to 1.
raster::Raster intensity(const mode::fields::Fields& fields, const mode::vector::CrossSection& section, double lo,
                         double hi, double zlo, double zhi, double step) {
    return sample(section, grid(lo, hi, zlo, zhi, step), [&](std::size_t c) {
        const auto& e = fields.e[c];
        return std::norm(e[0]) + std::norm(e[1]) + std::norm(e[2]);
    });
}

// Draws the stronger of the two transverse components as a real, signed picture. A mode's overall
// complex phase is arbitrary, so the field is first referred to the phase of its strongest cell;
// plotting the real part alone could make a strong mode look empty.
std::pair<std::string, raster::Raster> signed_field(const mode::fields::Fields& fields,
                                                    const mode::vector::CrossSection& section, double lo, double hi,
                                                    double zlo, double zhi, double step,
                                                    std::string_view across_letter) {
    double p0 = 0, p1 = 0;
    for (std::size_t c = 0; c < fields.e.size(); ++c) {
        // Weighted by cell area because the cells differ in size; a plain sum would favour regions
        // where the nodes are dense.
        p0 += fields.area[c] * std::norm(fields.e[c][0]);
        p1 += fields.area[c] * std::norm(fields.e[c][1]);
    }
    const std::size_t k = p1 > p0 ? 1 : 0;  // the across component also when both are 0
    std::string name = "E";
    name += k == 0 ? across_letter : std::string_view("z");
    std::complex<double> p(0, 0);
    // Below any squared magnitude, so the first cell is taken even when its field is zero. On a
    // tie the earlier cell stays.
    double best = -1;
    for (const auto& e : fields.e)
        if (std::norm(e[k]) > best) {
            best = std::norm(e[k]);
            p = e[k];
        }
    const double r = std::hypot(p.real(), p.imag());
    raster::Raster out = sample(section, grid(lo, hi, zlo, zhi, step), [&](std::size_t c) {
        const std::complex<double> v = fields.e[c][k];
        // The part of v in phase with p. With p = 3 + 4i, v = p gives 25 / 5 = 5, v = −p gives −5,
        // and v = 4 − 3i, a quarter period away, gives 0. The strongest cell is therefore
        // positive. When the whole component is zero there is no phase to refer to, and the real
        // part is used.
        return r > 0 ? (v.real() * p.real() + v.imag() * p.imag()) / r : v.real();
    });
    return {std::move(name), std::move(out)};
}

void round3(raster::Raster& raster) {
    for (float& v : raster.values) v = std::round(v * 1000.0f) / 1000.0f + 0.0f;
}

}  // namespace job
