// src/fdtd/kernel/blocked.cpp — the time-blocked tiled kernel: a batch of steps, tile by tile.
#include "fdtd/kernel/blocked.hpp"

#include <algorithm>

#include "checked/checked.hpp"
#include "fdtd/kernel/flush.hpp"
#include "fdtd/kernel/shared_rows.hpp"
#include "fdtd/kernel/terms.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"

namespace fdtd::kernel::blocked {

bool blockable(const fdfd::three::Grid3d& grid, const Stencil& e, const Stencil& h) {
    const std::array<std::int64_t, 3> strides{1, static_cast<std::int64_t>(grid.nx),
                                              static_cast<std::int64_t>(grid.nx * grid.ny)};
    for (const Stencil* s : {&e, &h}) {
        const std::int64_t sign = s->field == Field::H ? 1 : -1;
        for (std::size_t a = 1; a < 3; ++a) {
            const bool single = grid.count(fdfd::three::axis_of(a)) == 1;
            for (const Offset& o : s->offsets[a]) {
                if (!o) continue;
                if (*o == sign * strides[a]) continue;
                if (single && *o == 0) continue;
                return false;
            }
        }
    }
    return true;
}

std::optional<std::size_t> Tap::cells() const {
    if (x1 <= x0 || y1 <= y0 || z1 <= z0) return std::size_t{0};
    return checked::product<std::size_t>(x1 - x0, y1 - y0, z1 - z0);
}

namespace {

// A tap as the tasks see it: its box and its offset inside one step's piece
// of the capture buffer.
struct PlacedTap {
    Tap tap;
    std::size_t offset = 0;
};

// The read-only context shared by every task of a call.
struct Context {
    const FieldSet& f;
    std::size_t nx, ny, nz;
    std::span<const std::span<const Injection>> injections;
    std::vector<PlacedTap> taps;
    // The taps whose y range holds row y: on_row[row_from[y] … row_from[y + 1]),
    // in tap order (a row's halves look only at those).
    std::vector<const PlacedTap*> on_row;
    std::vector<std::size_t> row_from;
    std::size_t per_step = 0;   // T: captured values per step
    std::span<double> capture;
    std::vector<SlabRows> slabs;
    // Per half (0 E, 1 H) the slabs of the components it steps, in slab order.
    std::array<std::vector<const SlabRows*>, 2> stepped_slabs;
    std::vector<std::vector<XRun>> x_runs;   // per slab along x (by its place in `slabs`), its runs
    bool fuses = false;   // some tap adds E terms under one set: see `fuse_row`
    // The call's stop, asked at once by `abandon`; stopped once it has
    // answered true.
    halt::Meter* stop = nullptr;
    // Per E component, the cells [lo, hi) along `axis` of its slabs: the
    // terms a row's update adds leave them out.
    struct Span {
        std::uint8_t axis = 0;
        std::size_t lo = 0, hi = 0;
    };
    std::array<std::vector<Span>, 3> e_slabs;
    std::vector<std::uint8_t> injected;   // per row (y + ny·z): some step injects there, into E (1), H (2)
    Run flat_cx;   // of the E stencil's x coefficients, under one set
    // Rows whose H and E halves may run in one pass (`pair_row`): the grid
    // steps one set, its x ends are walls, and the rows read shared copies
    // of the E factors. Then the flat run of the H stencil's x
    // coefficients, the H slabs along x (each wholly before `h_low` or from
    // `h_high` on, else no pass) and per row whether an H slab along y
    // corrects it.
    bool pairs = false;
    Run flat_h;
    std::size_t h_low = 0, h_high = 0;
    std::vector<std::uint8_t> h_slabbed;
    // Whether every step of the call injects into the same cells (the same
    // fields and components, in the same order): see `same_injections`.
    bool same_cells = false;
    // Per tap (by its place in `taps`), what of `fuse_row` does not change
    // from row to row: whether its E terms may be added by the row updates
    // at all, over which cells (the box less the runs of slabs along x at
    // its ends), and the box's cell count.
    struct TapFusion {
        bool fusable = false;
        std::size_t from = 0, to = 0;
        std::size_t volume = 0;
    };
    std::vector<TapFusion> tap_fusion;
};

// Whether the call is abandoned, asking the stop (when set) first.
bool abandon(const Context& c) { return c.stop->ask(); }

// The slab corrections of row (y, z) for the half `Forward` (H) or not (E),
// in slab order.
template <bool Forward>
void slabs_of_row(const Context& c, std::size_t y, std::size_t z) {
    const Stencil& stencil = c.f.stencils[Forward ? 1 : 0];
    const Vec3& gv = Forward ? c.f.e : c.f.h;
    Vec3& fv = Forward ? c.f.h : c.f.e;
    const std::size_t nx = c.nx;
    const std::size_t ny = c.ny;
    const std::size_t t = (y + ny * z) * nx;
    const double dt = c.f.dt;
    for (const SlabRows* slab : c.stepped_slabs[Forward ? 1 : 0]) {
        const SlabRows& s = *slab;
        const std::size_t p = s.axis == 1 ? y : z;
        if (s.axis != 0 && (p < s.start || p >= s.start + s.count)) continue;
        double* f = fv[s.component].data();
        const double* g = gv[s.partner].data();
        // The row's E coefficients (a shared copy where it has one).
        const double* er = c.f.curl[s.component].data() + t;
        if (c.f.shared) er = c.f.shared->coefficient(s.component, y + ny * z, er);
        if (s.axis == 0) {
            slab_x_row<Forward>(s, c.x_runs[static_cast<std::size_t>(slab - c.slabs.data())], stencil.offsets[0],
                                s.psi.data() + (y + ny * z) * s.count, f + t, g + t, er, dt);
            continue;
        }
        const std::size_t k = p - s.start;
        const std::size_t psi_row = s.axis == 1 ? (y - s.start) + s.count * z : y + ny * (z - s.start);
        const Offset& o = stencil.offsets[s.axis][p];
        const double* nb = o ? g + (static_cast<std::ptrdiff_t>(t) + *o) : stencil.zero_row.data();
        slab_row<Forward>(s.psi.data() + psi_row * nx, f + t, g + t, nb, er, nx, s.step, s.a[k], s.b[k], s.sign, dt);
    }
}

// The running transforms whose terms the E update of a row adds as it writes
// the new values: per component the first tap with sums on the row, over
// its cells that no slab or injection of the half step changes afterwards
// (`capture_row` adds the others). Only the E rows of one set of a one-cell
// z axis add terms.
struct RowFusion {
    std::array<RowTerms, 3> terms;
    std::array<const PlacedTap*, 3> taps{};
};

// The part of `fuse_row` that holds for every row of the tap (see
// `Context::TapFusion`).
Context::TapFusion tap_fusion(const Context& c, const Tap& tap) {
    Context::TapFusion f;
    const std::size_t k = tap.component;
    if (!tap.sums || tap.field != Field::E || !steps_component(c.f.polarization, Field::E, k) ||
        tap.frequencies == 0 || tap.frequencies > RowTerms::most_frequencies || (tap.planar && tap.frequencies != 1) ||
        tap.z0 > 0 || tap.z1 == 0)
        return f;
    f.from = tap.x0;
    f.to = tap.x1;
    for (const Context::Span& s : c.e_slabs[k]) {
        // A run of x cells at one end of the box narrows it.
        if (s.axis != 0 || s.hi <= f.from || s.lo >= f.to) continue;
        if (s.lo <= f.from)
            f.from = s.hi;
        else if (s.hi >= f.to)
            f.to = s.lo;
        else
            return f;
    }
    f.fusable = f.from < f.to;
    f.volume = (tap.x1 - tap.x0) * (tap.y1 - tap.y0) * (tap.z1 - tap.z0);
    return f;
}

void fuse_row(const Context& c, std::size_t q, std::size_t y, std::size_t z, RowFusion& out) {
    if (c.f.polarization == Polarization::Both) return;
    TAV_ASSERT(z == 0, "terms added under one set on the one plane");
    for (std::size_t i = c.row_from[y]; i < c.row_from[y + 1]; ++i) {
        const PlacedTap& p = *c.on_row[i];
        const Context::TapFusion& f = c.tap_fusion[static_cast<std::size_t>(&p - c.taps.data())];
        const Tap& tap = p.tap;
        const std::size_t k = tap.component;
        if (!f.fusable || out.taps[k] || y < tap.y0 || y >= tap.y1) continue;
        // Not on a row that a slab along y (or z) corrects afterwards.
        bool slabbed = false;
        for (const Context::Span& s : c.e_slabs[k])
            slabbed = slabbed || (s.axis != 0 && (s.axis == 1 ? y : z) >= s.lo && (s.axis == 1 ? y : z) < s.hi);
        if (slabbed) continue;
        // Written in place (the terms count only once `taps[k]` is set): a
        // local copied over would be read back wider than it was written.
        RowTerms& r = out.terms[k];
        r.from = f.from;
        r.to = f.to;
        r.skipped = 0;
        r.before = nullptr;
        bool fused = true;
        if (q < c.injections.size() && (c.injected[y] & 1) != 0) {
            const std::size_t t = y * c.nx;
            const std::span<const Injection> slice = c.injections[q];
            auto it = std::lower_bound(slice.begin(), slice.end(), y,
                                       [](const Injection& j, std::size_t row) { return j.row < row; });
            for (; fused && it != slice.end() && it->row == y; ++it) {
                const std::size_t x = it->cell - t;
                if (it->field != Field::E || it->component != k || x < r.from || x >= r.to) continue;
                // Kept ascending, each cell once.
                std::size_t j = 0;
                while (j < r.skipped && r.skip[j] < x) ++j;
                if (j < r.skipped && r.skip[j] == x) continue;
                if (r.skipped == RowTerms::most_skipped) {
                    fused = false;
                    break;
                }
                for (std::size_t m = r.skipped; m > j; --m) r.skip[m] = r.skip[m - 1];
                r.skip[j] = x;
                ++r.skipped;
            }
        }
        if (!fused) continue;
        const std::size_t w = tap.x1 - tap.x0;
        const std::size_t place = (y - tap.y0) * w + (f.from - tap.x0);
        r.sums = tap.sums + place;
        r.planar = tap.planar ? reinterpret_cast<double*>(tap.sums) + 2 * (y - tap.y0) * w + (f.from - tap.x0) : nullptr;
        r.width = w;
        r.volume = f.volume;
        r.phasors = tap.phasors + q * tap.phasor_stride;
        r.frequencies = tap.frequencies;
        out.taps[k] = &p;
    }
    // A row update takes sums of one layout: planar ones beside plain ones
    // are left to the captures.
    bool planar = false, plain = false;
    for (std::size_t k = 0; k < 3; ++k)
        if (out.taps[k]) (out.terms[k].planar ? planar : plain) = true;
    if (planar && plain)
        for (std::size_t k = 0; k < 3; ++k)
            if (out.taps[k] && out.terms[k].planar) out.taps[k] = nullptr;
}

// The curl update of row (y, z) for one half, with the E terms of `fusion`.
template <bool Forward>
void curl_row(const Context& c, std::size_t y, std::size_t z, const RowFusion* fusion) {
    const Vec3& gv = Forward ? c.f.e : c.f.h;
    Vec3& fv = Forward ? c.f.h : c.f.e;
    CurlFields fields;
    for (std::size_t k = 0; k < 3; ++k) {
        fields.f[k] = fv[k].data();
        fields.g[k] = gv[k].data();
        if constexpr (!Forward) {
            fields.masks[k] = c.f.decay[k].data();
            fields.e_coefficients[k] = c.f.curl[k].data();
            if (fusion && fusion->taps[k]) fields.terms[k] = &fusion->terms[k];
        }
    }
    if constexpr (!Forward) {
        fields.shared = c.f.shared;
        fields.flat_cx = c.flat_cx;
    }
    kernel::curl_row(c.f.stencils[Forward ? 1 : 0], fields, y, z, c.nx, c.ny, c.f.dt, c.f.polarization);
}

// The injections of step q at row (y, z) for one half, in slice order (those
// into cells [lo, hi) of the row only).
template <bool Forward>
void inject_row(const Context& c, std::size_t q, std::size_t y, std::size_t z, std::size_t lo = 0,
                std::size_t hi = SIZE_MAX) {
    const std::size_t row = y + c.ny * z;
    if (q >= c.injections.size() || (c.injected[row] & (Forward ? 2 : 1)) == 0) return;
    const std::span<const Injection> slice = c.injections[q];
    const Field kind = Forward ? Field::H : Field::E;
    Vec3& fv = Forward ? c.f.h : c.f.e;
    auto it = std::lower_bound(slice.begin(), slice.end(), row,
                               [](const Injection& j, std::size_t r) { return j.row < r; });
    for (; it != slice.end() && it->row == row; ++it) {
        if (it->field != kind || it->cell - row * c.nx < lo || it->cell - row * c.nx >= hi) continue;
        double& v = fv[it->component][it->cell];
        if constexpr (Forward)
            v = v - it->amount;
        else
            v = v - c.f.curl[it->component][it->cell] * it->amount;
    }
}

// Copies the captured rows of step q at row (y, z) for one half, or adds
// them to their running transforms (those cells of a row that the E update
// has not added, given `fusion`).
void capture_row(const Context& c, Field kind, std::size_t q, std::size_t y, std::size_t z, const RowFusion* fusion) {
    const Vec3& fv = kind == Field::H ? c.f.h : c.f.e;
    const std::size_t t = (y + c.ny * z) * c.nx;
    for (std::size_t i = c.row_from[y]; i < c.row_from[y + 1]; ++i) {
        const PlacedTap& p = *c.on_row[i];
        const Tap& tap = p.tap;
        if (tap.field != kind || y < tap.y0 || y >= tap.y1 || z < tap.z0 || z >= tap.z1) continue;
        const RowTerms* r = fusion && fusion->taps[tap.component] == &p ? &fusion->terms[tap.component] : nullptr;
        if (r && r->skipped == 0 && r->from == tap.x0 && r->to == tap.x1) continue;   // the E update added all
        const std::size_t w = tap.x1 - tap.x0;
        const std::size_t place = ((z - tap.z0) * (tap.y1 - tap.y0) + (y - tap.y0)) * w;
        const double* src = fv[tap.component].data() + t + tap.x0;
        if (tap.sums) {
            // Each sum adds the step's term, one step after the other.
            const std::size_t cells = w * (tap.y1 - tap.y0) * (tap.z1 - tap.z0);
            const Complex* phasors = tap.phasors + q * tap.phasor_stride;
            const auto add = [&](std::size_t from, std::size_t to) {
                if (from >= to) return;
                if (tap.planar)
                    add_planar_row_terms(reinterpret_cast<double*>(tap.sums) + 2 * place + from, w, 2 * cells,
                                         to - from, src + from, phasors, tap.frequencies);
                else
                    add_row_terms(reinterpret_cast<double*>(tap.sums + place + from), cells, to - from, src + from,
                                  phasors, tap.frequencies);
            };
            if (!r) {
                add(0, w);
                continue;
            }
            add(0, r->from - tap.x0);
            for (std::size_t j = 0; j < r->skipped; ++j) add(r->skip[j] - tap.x0, r->skip[j] - tap.x0 + 1);
            add(r->to - tap.x0, w);
            continue;
        }
        std::copy(src, src + w, c.capture.data() + q * c.per_step + p.offset + place);
    }
}

// Whether steps q and q + 1 inject into the same cells of row y (the same
// fields and components, in the same order): their row updates then leave
// out the same cells.
bool same_injections(const Context& c, std::size_t q, std::size_t y) {
    if (c.injected[y] == 0) return true;
    if (q + 1 >= c.injections.size()) return false;
    if (c.same_cells) return true;
    const auto of_row = [&](std::size_t s) {
        const std::span<const Injection> slice = c.injections[s];
        const auto lo = std::lower_bound(slice.begin(), slice.end(), y,
                                         [](const Injection& j, std::size_t r) { return j.row < r; });
        const auto hi =
            std::upper_bound(lo, slice.end(), y, [](std::size_t r, const Injection& j) { return r < j.row; });
        return std::span<const Injection>(lo, hi);
    };
    const std::span<const Injection> a = of_row(q), b = of_row(q + 1);
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Injection& i, const Injection& j) {
        return i.cell == j.cell && i.field == j.field && i.component == j.component;
    });
}

// The H slabs along x of row y that lie before `a` (`low`) or from `b` on.
void h_x_slabs(const Context& c, std::size_t y, bool low, std::size_t a, std::size_t b) {
    const std::size_t t = y * c.nx;
    for (const SlabRows* slab : c.stepped_slabs[1]) {
        const SlabRows& s = *slab;
        if (s.axis != 0 || (low ? s.start + s.count > a : s.start < b)) continue;
        const double* er = c.f.curl[s.component].data() + t;
        if (c.f.shared) er = c.f.shared->coefficient(s.component, y, er);
        slab_x_row<true>(s, c.x_runs[static_cast<std::size_t>(slab - c.slabs.data())], c.f.stencils[1].offsets[0],
                         s.psi.data() + y * s.count, c.f.h[s.component].data() + t, c.f.e[s.partner].data() + t, er,
                         c.f.dt);
    }
}

// The cells of row y at step q that `pair_row` may update in one pass: the
// flat runs of both stencils' x coefficients and of the stepped E
// components' shared masks and factors, between the H slabs along x and a
// cell clear of the row's ends, less the cells of H injections (on their
// longer side). Fewer than 8 cells: no pass.
[[gnu::always_inline]] inline Run paired_run(const Context& c, std::size_t q, std::size_t y) {
    const std::size_t nx = c.nx;
    Run run = c.flat_cx;
    const auto narrow = [&run](Run other) {
        run.from = run.from > other.from ? run.from : other.from;
        run.to = run.to < other.to ? run.to : other.to;
    };
    narrow(c.flat_h);
    for (std::size_t k = 0; k < 3; ++k) {
        if (!steps_component(c.f.polarization, Field::E, k)) continue;
        narrow(c.f.shared->mask_run(k, y));
        narrow(c.f.shared->coefficient_run(k, y));
    }
    narrow({c.h_low > 1 ? c.h_low : 1, c.h_high < nx - 1 ? c.h_high : nx - 1});
    // The run leaves out the cells of H injections (on their longer side).
    if (q < c.injections.size() && (c.injected[y] & 2) != 0) {
        const std::span<const Injection> slice = c.injections[q];
        auto it = std::lower_bound(slice.begin(), slice.end(), y,
                                   [](const Injection& j, std::size_t r) { return j.row < r; });
        for (; it != slice.end() && it->row == y; ++it) {
            const std::size_t x = it->cell - y * nx;
            if (it->field != Field::H || x < run.from || x >= run.to) continue;
            if (x - run.from > run.to - x - 1)
                run.to = x;
            else
                run.from = x + 1;
        }
    }
    return run;
}

// Narrows the E terms of `fusion` to the cells of `run`; a component with
// none there adds no terms in the pass.
[[gnu::always_inline]] inline void narrow_fusion(RowFusion& fusion, const Run& run) {
    for (std::size_t k = 0; k < 3; ++k) {
        if (!fusion.taps[k]) continue;
        RowTerms& r = fusion.terms[k];
        const std::size_t from = std::max(r.from, run.from), to = std::min(r.to, run.to);
        if (from >= to) {
            fusion.taps[k] = nullptr;
            continue;
        }
        r.sums += from - r.from;
        if (r.planar) r.planar += from - r.from;
        r.from = from;
        r.to = to;
        std::size_t kept = 0;
        for (std::size_t j = 0; j < r.skipped; ++j)
            if (r.skip[j] >= from && r.skip[j] < to) r.skip[kept++] = r.skip[j];
        r.skipped = kept;
    }
}

// Both halves of row y of a one-plane grid at step q in one pass where the
// row allows it (see `Context::pairs`; no H slab along y, a flat run of
// cells inside the H slabs along x and without H injections): the H and E
// cells before the run, with the H slabs and injections there; the run's
// cells, H then E; the H cells after it, their H slabs and injections, then
// the E cells; then as `half_row` the E slabs, the E injections and the
// captures. The run's cells add the terms of the E update's transforms (see
// `fuse_row`), the captures the others. Every value gets the inputs of the H
// half followed by the E half. With `defer` the run's cells leave their
// terms of this step to the row's next step, which adds them (`before`)
// from the old values it reads, ahead of its own: see `run_task`. False:
// nothing done.
bool pair_row(const Context& c, const Work& w, std::size_t q, std::size_t y, bool defer, bool before) {
    if (!c.pairs || c.h_slabbed[y] != 0) return false;
    const std::size_t nx = c.nx;
    const Run run = paired_run(c, q, y);
    const bool in_plane = c.f.polarization == Polarization::InPlane;
    if (run.to < run.from + 8) return false;
    const Stencil& se = c.f.stencils[0];
    const Stencil& sh = c.f.stencils[1];
    TAV_ASSERT(y >= w.lo && y < w.hi, "a row inside its task");
    const Offset& oh = sh.offsets[1][y];
    const Offset& oe = se.offsets[1][y];
    if (oh && *oh != 0) TAV_ASSERT(y + 1 < w.hi, "a neighbour row inside its task");
    if (oe && *oe != 0) TAV_ASSERT(y > w.lo, "a neighbour row inside its task");
    const std::size_t t = y * nx;
    const auto row = [t](std::vector<double>& v) { return v.data() + t; };
    const bool media = c.f.media && c.f.media->holds(y);
    if (media) c.f.media->before(y, q, c.f.e);
    // The neighbour rows: of E for the H update (y + 1), of H for the E update (y − 1).
    const std::size_t eh = in_plane ? 0 : 2, he = in_plane ? 2 : 0;
    const double* e_y = oh ? c.f.e[eh].data() + (static_cast<std::ptrdiff_t>(t) + *oh) : sh.zero_row.data();
    const double* h_y = oe ? c.f.h[he].data() + (static_cast<std::ptrdiff_t>(t) + *oe) : se.zero_row.data();
    const double cy_h = sh.coefficients[1][y];
    const double cz_h = sh.coefficients[2][0];
    const double cy_e = se.coefficients[1][y];
    const double cz_e = se.coefficients[2][0];
    const double* cx_h = sh.coefficients[0].data();
    const double* cx_e = se.coefficients[0].data();
    std::array<const double*, 3> m{}, e{};
    FlatRun flat;
    flat.from = run.from;
    flat.to = run.to;
    flat.cx = cx_e[run.from];
    for (std::size_t k = 0; k < 3; ++k) {
        if (!steps_component(c.f.polarization, Field::E, k)) continue;
        m[k] = c.f.shared->mask(k, y, c.f.decay[k].data() + t);
        e[k] = c.f.shared->coefficient(k, y, c.f.curl[k].data() + t);
        flat.masks[k] = m[k][run.from];
        flat.e_coefficients[k] = e[k][run.from];
    }
    // The terms the E update adds, narrowed to the run: the pass adds them, the
    // captures the rest.
    RowFusion fusion;
    if (c.fuses) fuse_row(c, q, y, 0, fusion);
    narrow_fusion(fusion, run);
    // Two steps' terms at once: the transforms of one frequency only (so
    // for both steps alike: the row's taps do not change between them).
    bool one = true;
    for (std::size_t k = 0; k < 3; ++k) one = one && (!fusion.taps[k] || fusion.terms[k].frequencies == 1);
    if (one && before)
        for (std::size_t k = 0; k < 3; ++k)
            if (fusion.taps[k]) {
                TAV_ASSERT(q > 0, "a step before in the call");
                fusion.terms[k].before = fusion.taps[k]->tap.phasors + (q - 1) * fusion.taps[k]->tap.phasor_stride;
            }
    const bool later = one && defer;
    const auto terms = [&fusion, later](std::size_t k) {
        return fusion.taps[k] && !later ? &fusion.terms[k] : nullptr;
    };
    const double dt = c.f.dt;
    if (in_plane) {
        double* ex = row(c.f.e[0]);
        double* ey = row(c.f.e[1]);
        double* hz = row(c.f.h[2]);
        h_cells_in_plane(hz, ex, ey, e_y, cx_h, cy_h, nx, dt, 0, run.from);
        h_x_slabs(c, y, true, run.from, run.to);
        inject_row<true>(c, q, y, 0, 0, run.from);
        e_cells_in_plane(ex, ey, hz, h_y, cx_e, cy_e, cz_e, m[0], m[1], e[0], e[1], 0, run.from);
        he_cells_in_plane(hz, ex, ey, e_y, h_y, cx_h[run.from], cy_h, cy_e, cz_e, dt, flat, run.from, run.to, terms(0),
                          terms(1));
        h_cells_in_plane(hz, ex, ey, e_y, cx_h, cy_h, nx, dt, run.to, nx);
        h_x_slabs(c, y, false, run.from, run.to);
        inject_row<true>(c, q, y, 0, run.to, nx);
        e_cells_in_plane(ex, ey, hz, h_y, cx_e, cy_e, cz_e, m[0], m[1], e[0], e[1], run.to, nx);
    } else {
        double* hx = row(c.f.h[0]);
        double* hy = row(c.f.h[1]);
        double* ez = row(c.f.e[2]);
        h_cells_out_of_plane(hx, hy, ez, e_y, cx_h, cy_h, cz_h, nx, dt, 0, run.from);
        h_x_slabs(c, y, true, run.from, run.to);
        inject_row<true>(c, q, y, 0, 0, run.from);
        e_cells_out_of_plane(ez, hx, hy, h_y, cx_e, cy_e, m[2], e[2], 0, run.from);
        he_cells_out_of_plane(hx, hy, ez, e_y, h_y, cx_h[run.from], cy_h, cz_h, cy_e, dt, flat, run.from, run.to,
                              terms(2));
        h_cells_out_of_plane(hx, hy, ez, e_y, cx_h, cy_h, cz_h, nx, dt, run.to, nx);
        h_x_slabs(c, y, false, run.from, run.to);
        inject_row<true>(c, q, y, 0, run.to, nx);
        e_cells_out_of_plane(ez, hx, hy, h_y, cx_e, cy_e, m[2], e[2], run.to, nx);
    }
    slabs_of_row<false>(c, y, 0);
    inject_row<false>(c, q, y, 0);
    if (media) c.f.media->after(y, q, c.f.e, c.f.dt);
    if (c.row_from[y] < c.row_from[y + 1]) {
        capture_row(c, Field::H, q, y, 0, nullptr);
        capture_row(c, Field::E, q, y, 0, &fusion);
    }
    return true;
}

template <bool Forward>
void half_row(const Context& c, const Work& w, std::size_t q, std::size_t y, std::size_t z) {
    // The rows the half reads along y stay inside the task's range.
    TAV_ASSERT(y >= w.lo && y < w.hi, "a row inside its task");
    const Offset& oy = c.f.stencils[Forward ? 1 : 0].offsets[1][y];
    if (oy && *oy != 0) TAV_ASSERT(Forward ? y + 1 < w.hi : y > w.lo, "a neighbour row inside its task");
    RowFusion fusion;
    const bool fused = !Forward && c.fuses;
    if (fused) fuse_row(c, q, y, z, fusion);
    const bool media = !Forward && c.f.media && c.f.media->holds(y + c.ny * z);
    if (media) c.f.media->before(y + c.ny * z, q, c.f.e);
    curl_row<Forward>(c, y, z, fused ? &fusion : nullptr);
    slabs_of_row<Forward>(c, y, z);
    inject_row<Forward>(c, q, y, z);
    if (media) c.f.media->after(y + c.ny * z, q, c.f.e, c.f.dt);
    if (c.row_from[y] < c.row_from[y + 1]) capture_row(c, Forward ? Field::H : Field::E, q, y, z, fused ? &fusion : nullptr);
}

// One task: the wavefront over (step, plane) of its segments.
void run_task(const Context& c, const Work& w) {
    std::size_t v = 0;
    for (const Segment& s : w.segments) v += steps_of(s).count;
    if (v == 0) return;
    const std::size_t first = steps_of(w.segments.front()).first;
    const std::size_t nz = c.nz;
    if (nz == 1) {
        // One plane: each segment in waves, so that a row's fields and the
        // sums it adds to stay in cache from one of its steps to the next.
        // Asked before the task's first row half, then each
        // kRowsPerQuestion row halves run.
        halt::LocalMeter rows([&c] { return abandon(c); }, static_cast<double>(kRowsPerQuestion));
        bool begun = false;
        for (const Segment& segment : w.segments) {
            const std::size_t q0 = steps_of(segment).first;
            const std::size_t count = steps_of(segment).count;
            // Whether the segment runs both halves of row y at step offset d.
            const auto both = [&](std::size_t y, std::size_t d) {
                if (d >= count) return false;
                const Rows hr = kernel::blocked::rows(segment, d, false, c.ny);
                const Rows er = kernel::blocked::rows(segment, d, true, c.ny);
                return y >= hr.start && y < hr.end && y >= er.start && y < er.end;
            };
            // The E half of (y, d) already run with its H half.
            std::size_t paired = SIZE_MAX, paired_d = 0;
            for_each_row_in_waves(segment, c.ny, [&](std::size_t y, std::size_t d, bool e_half) {
                if (begun ? rows.add(1) : rows.ask()) return;
                begun = true;
                if (e_half) {
                    if (y != paired || d != paired_d) half_row<false>(c, w, q0 + d, y, 0);
                    return;
                }
                // The waves run E row y of step d right after its H row when
                // the segment updates it.
                const Rows er = kernel::blocked::rows(segment, d, true, c.ny);
                // A row pairs its steps 2m and 2m + 1 of the segment when
                // both run here in one pass and inject into the same cells:
                // the fused terms then cover the same cells in both, and
                // nothing writes those cells' E between them, so the second
                // reads the first's E as that step left it, and adds both
                // steps' terms while their sums are loaded once.
                const bool defer = c.fuses && d % 2 == 0 && both(y, d + 1) && same_injections(c, q0 + d, y);
                const bool before = c.fuses && d % 2 == 1 && both(y, d - 1) && same_injections(c, q0 + d - 1, y);
                if (c.pairs && y >= er.start && y < er.end && pair_row(c, w, q0 + d, y, defer, before)) {
                    paired = y;
                    paired_d = d;
                    return;
                }
                half_row<true>(c, w, q0 + d, y, 0);
            });
        }
        return;
    }
    for (std::size_t i = 1; i < v + nz; ++i) {
        if (abandon(c)) return;
        const std::size_t j_end = std::min(i, v);
        const std::size_t j_begin = i > nz ? i - nz : 0;
        std::size_t seg = 0;
        for (std::size_t j = j_begin; j < j_end; ++j) {
            const std::size_t z = i - 1 - j;
            const std::size_t q = first + j;
            while (steps_of(w.segments[seg]).end() <= q) ++seg;
            const Segment& segment = w.segments[seg];
            const std::size_t d = q - steps_of(segment).first;
            // Both halves of the plane, row by row while the rows are in cache.
            for_each_row(segment, d, c.ny, [&](std::size_t y, bool e_half) {
                if (e_half)
                    half_row<false>(c, w, q, y, z);
                else
                    half_row<true>(c, w, q, y, z);
            });
        }
    }
}

// The call's lists against the grid: every field and coefficient list of
// its size, stencils that do not wrap along y or z and tables of the axes'
// sizes, shared rows found for these lists, one set stepped only on a
// one-cell periodic z axis.
void check_fields(const FieldSet& fields) {
    const fdfd::three::Grid3d& g = fields.grid;
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz;
    TAV_ASSERT(nx > 0 && ny > 0 && nz > 0, "a grid with cells");
    const std::size_t n = nx * ny * nz;
    for (std::size_t k = 0; k < 3; ++k)
        TAV_ASSERT(fields.e[k].size() == n && fields.h[k].size() == n && fields.decay[k].size() == n &&
                       fields.curl[k].size() == n,
                   "field lists of the grid's size");
    TAV_ASSERT(blockable(g, fields.stencils[0], fields.stencils[1]), "a grid whose y and z do not wrap");
    TAV_ASSERT(!fields.shared || fields.shared->fits(fields.decay, fields.curl),
               "shared rows found for these coefficient lists");
    if (fields.polarization != Polarization::Both)
        for (const Stencil& s : fields.stencils)
            TAV_ASSERT(nz == 1 && s.offsets[2][0] == Offset{0}, "one set stepped on a one-cell periodic z axis");
    for (const Stencil& s : fields.stencils) {
        TAV_ASSERT(s.zero_row.size() >= nx, "a zero row of nx values");
        for (std::size_t a = 0; a < 3; ++a)
            TAV_ASSERT(s.offsets[a].size() == g.count(fdfd::three::axis_of(a)) &&
                           s.coefficients[a].size() == s.offsets[a].size(),
                       "stencil tables of the axes' sizes");
    }
}

// Places the taps in tap order, each captured one at its offset in a step's
// values, indexes the rows by the taps they meet (counted, then filled in
// tap order), and notes whether some tap's E terms may be fused into the
// row updates.
void place_taps(Context& c, const Feeds& feeds) {
    const std::size_t nx = c.nx, ny = c.ny, nz = c.nz;
    const std::size_t n = nx * ny * nz;
    for (const auto& slice : feeds.injections)
        for (const Injection& j : slice)
            TAV_ASSERT(j.component < 3 && j.cell < n && j.row == j.cell / nx, "an injection inside the grid");
    for (const Tap& tap : feeds.taps) {
        const auto cells = tap.cells();
        TAV_ASSERT(cells.has_value() && tap.component < 3, "a countable tap");
        if (*cells == 0) continue;   // an empty box captures nothing
        TAV_ASSERT(tap.x1 <= nx && tap.y1 <= ny && tap.z1 <= nz, "a tap inside the grid");
        TAV_ASSERT(!tap.sums || (tap.phasors && tap.phasor_stride >= tap.frequencies), "a transform tap's phasors");
        c.taps.push_back(PlacedTap{tap, c.per_step});
        if (!tap.sums) c.per_step += *cells;
    }
    c.row_from.assign(ny + 1, 0);
    for (const PlacedTap& p : c.taps)
        for (std::size_t y = p.tap.y0; y < p.tap.y1; ++y) ++c.row_from[y + 1];
    for (std::size_t y = 0; y < ny; ++y) c.row_from[y + 1] += c.row_from[y];
    c.on_row.resize(c.row_from[ny]);
    {
        std::vector<std::size_t> next(c.row_from.begin(), c.row_from.end() - 1);
        for (const PlacedTap& p : c.taps)
            for (std::size_t y = p.tap.y0; y < p.tap.y1; ++y) c.on_row[next[y]++] = &p;
    }
    // Terms of E values that dispersive media correct after the row update
    // are left to the captures.
    for (const PlacedTap& p : c.taps)
        c.fuses = c.fuses || (p.tap.sums && p.tap.field == Field::E && c.f.polarization != Polarization::Both &&
                              !c.f.media);
}

// The slabs' rows, the runs of those along x, and, when taps fuse, the
// cells of the E slabs and what of each tap's fusion holds for every row.
void place_slabs(Context& c) {
    const FieldSet& fields = c.f;
    const fdfd::three::Grid3d& g = fields.grid;
    for (Slab& slab : fields.slabs) {
        TAV_ASSERT(slab.psi.size() == slab.box_cells(g) && slab.start + slab.count <= g.count(slab.axis),
                   "a slab inside the grid");
        c.slabs.push_back(slab.rows(g));
    }
    for (const SlabRows& s : c.slabs)
        c.x_runs.push_back(s.axis == 0 ? x_runs(s, fields.stencils[s.field == static_cast<std::uint8_t>(Field::H) ? 1 : 0].offsets[0],
                                                s.field == static_cast<std::uint8_t>(Field::H))
                                       : std::vector<XRun>{});
    if (c.fuses) {
        for (const SlabRows& s : c.slabs)
            if (s.field == static_cast<std::uint8_t>(Field::E))
                c.e_slabs[s.component].push_back({s.axis, s.start, s.start + s.count});
        for (const PlacedTap& p : c.taps) c.tap_fusion.push_back(tap_fusion(c, p.tap));
    }
}

// Under one set: the flat run of the E stencil's x coefficients, and
// whether rows may run their H and E halves in one pass (`pair_row`), with
// what that pass needs to know of the H stencil and slabs.
void plan_pairs(Context& c) {
    const FieldSet& fields = c.f;
    const std::size_t nx = c.nx, ny = c.ny;
    if (fields.polarization != Polarization::Both)
        c.flat_cx = longest_flat_run(fields.stencils[0].coefficients[0].data(), nx);
    if (fields.polarization != Polarization::Both && fields.shared && !fields.stencils[0].offsets[0][0] &&
        !fields.stencils[1].offsets[0][nx - 1] && nx >= 16) {
        c.pairs = true;
        c.flat_h = longest_flat_run(fields.stencils[1].coefficients[0].data(), nx);
        c.h_low = 0;
        c.h_high = nx;
        c.h_slabbed.assign(ny, 0);
        for (const SlabRows& s : c.slabs) {
            if (s.field != static_cast<std::uint8_t>(Field::H) || !steps_component(fields.polarization, Field::H, s.component))
                continue;
            if (s.axis == 1) {
                for (std::size_t y = s.start; y < s.start + s.count; ++y) c.h_slabbed[y] = 1;
            } else if (s.axis == 0 && s.start + s.count <= nx / 2) {
                c.h_low = std::max(c.h_low, s.start + s.count);
            } else if (s.axis == 0) {
                c.h_high = std::min(c.h_high, s.start);
            }
        }
    }
}

// The rows some step injects into (E, H), whether every step injects into
// the same cells, and per half the slabs of the components it steps.
void note_injections_and_slabs(Context& c, const Feeds& feeds) {
    c.injected.assign(c.ny * c.nz, 0);
    for (const auto& slice : feeds.injections)
        for (const Injection& j : slice) c.injected[j.row] |= j.field == Field::E ? 1 : 2;
    c.same_cells = std::all_of(feeds.injections.begin(), feeds.injections.end(), [&](std::span<const Injection> slice) {
        return std::equal(slice.begin(), slice.end(), feeds.injections.front().begin(), feeds.injections.front().end(),
                          [](const Injection& i, const Injection& j) {
                              return i.cell == j.cell && i.field == j.field && i.component == j.component;
                          });
    });
    for (const SlabRows& s : c.slabs)
        for (const Field kind : {Field::E, Field::H})
            if (s.field == static_cast<std::uint8_t>(kind) && steps_component(c.f.polarization, kind, s.component))
                c.stepped_slabs[kind == Field::H ? 1 : 0].push_back(&s);
}

}  // namespace

bool step_blocked(const FieldSet& fields, const Blocking& blocking, std::size_t steps, const Feeds& feeds) {
    if (steps == 0) return true;
    check_fields(fields);
    const fdfd::three::Grid3d& g = fields.grid;
    const std::size_t nx = g.nx, ny = g.ny, nz = g.nz;

    halt::Meter stop(feeds.until, 1);
    Context c{fields, nx, ny, nz, feeds.injections, {}, {}, {}, 0, feeds.capture, {}, {}, {}, false, &stop,
              {}, {}, {}, false, {}, 0, 0, {}, false, {}};
    place_taps(c, feeds);
    const auto total = checked::mul<std::size_t>(c.per_step, steps);
    TAV_ASSERT(total && *total == feeds.capture.size(), "a capture buffer of steps × tap cells");
    place_slabs(c);
    plan_pairs(c);
    note_injections_and_slabs(c, feeds);

    for_each_phase(ny, blocking, steps, [&](const Phase& phase) {
        if (abandon(c)) return;
        std::size_t previous = 0;
        for (const Work& w : phase.tasks) {
            TAV_ASSERT(w.lo >= previous && w.lo < w.hi && w.hi <= ny, "task ranges ascending and disjoint");
            previous = w.hi;
        }
        pool::for_each_index(phase.tasks.size(), [&](std::size_t i) {
            const kernel::FlushSubnormals flush;
            run_task(c, phase.tasks[i]);
        });
    });
    return !stop.stopped();
}

}  // namespace fdtd::kernel::blocked
