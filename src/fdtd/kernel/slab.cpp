// src/fdtd/kernel/slab.cpp — the convolutional PML's ψ boxes and their one-step recursion.
#include "fdtd/kernel/slab.hpp"
#include "fdtd/kernel/flush.hpp"

#include "fdtd/kernel/shared_rows.hpp"

#include "pool/pool.hpp"

namespace fdtd::kernel {

namespace {

// The box of a slab: first cell and extent along each axis.
struct Box {
    std::size_t first[3];
    std::size_t extent[3];
};

// The two axes other than `axis` keep the whole grid. On a grid of 100 × 80 × 60 cells, axis 2
// with start 50 and count 10 gives first {0, 0, 50} and extent {100, 80, 10}.
Box box_of(const fdfd::three::Grid3d& grid, std::size_t axis, std::size_t start, std::size_t count) {
    Box b{{0, 0, 0}, {grid.nx, grid.ny, grid.nz}};
    b.first[axis] = start;
    b.extent[axis] = count;
    return b;
}

}  // namespace

// This is the length `psi` must have before a pass: `slab_pass` asserts the same product, so a
// list sized for another grid or another `count` stops there.
std::size_t Slab::box_cells(const fdfd::three::Grid3d& grid) const {
    const Box b = box_of(grid, fdfd::three::index(axis), start, count);
    return b.extent[0] * b.extent[1] * b.extent[2];
}

// The result views the slab's own `b`, `a` and `psi` and copies none of them. It must not outlive
// the slab or a resize of those lists, and since the kernels write ψ through it, the method cannot
// be const.
SlabRows Slab::rows(const fdfd::three::Grid3d& grid) {
    const unsigned c = static_cast<unsigned>(fdfd::three::index(component));
    const unsigned u = static_cast<unsigned>(fdfd::three::index(axis));
    SlabRows r;
    r.b = b;
    r.a = a;
    r.component = c;
    r.start = start;
    r.count = count;
    // For component 0 along axis 1 the partner is 2 and the sign +1; along axis 2 the partner is 1
    // and the sign −1.
    r.partner = slab_partner(c, u);
    r.sign = slab_sign(c, u);
    r.step = grid.step(axis);
    r.axis = static_cast<std::uint8_t>(u);
    r.field = static_cast<std::uint8_t>(field);
    r.psi = psi;
    return r;
}

// The runs cover 0 … count − 1 without gaps or overlaps, counted from the slab's start and not
// from the grid's. With start 90, count 10 and forward offsets of 1 except at cell 99, they are
// [0, 9) plain and [9, 10) single.
std::vector<XRun> x_runs(const SlabRows& s, const OffsetTable& offsets, bool forward) {
    const std::int64_t plain = forward ? 1 : -1;
    std::vector<XRun> runs;
    std::size_t i = 0;
    while (i < s.count) {
        std::size_t j = i;
        while (j < s.count && offsets[s.start + j] == plain) ++j;
        if (j > i) {
            runs.push_back({i, j, true});
            i = j;
        } else {
            // Advancing by one cell here keeps the loop moving when no plain run starts at i; two
            // such neighbours in a row give two runs.
            runs.push_back({i, i + 1, false});
            ++i;
        }
    }
    return runs;
}

namespace {

// ψ ← (D/d)·a + b·ψ and the field's correction over `count` cells; the gain
// and decay are one layer's (scalars) or each cell's own (lists).
inline double at(double v, std::size_t) { return v; }
inline double at(const double* __restrict v, std::size_t i) { return v[i]; }

// Inlining is forced so that the loop is compiled inside each clone of the callers below and takes
// that clone's instruction set; as a separate function it would be built for the baseline only.
template <bool Forward, class Layer>
[[gnu::always_inline]] inline void slab_body(double* __restrict psi, double* __restrict fr,
                                             const double* __restrict gr, const double* __restrict nb,
                                             const double* __restrict er, Layer a, Layer b, std::size_t count,
                                             double d, double sign, double dt) {
    for (std::size_t i = 0; i < count; ++i) {
        const double diff = Forward ? nb[i] - gr[i] : gr[i] - nb[i];
        // The field below takes the new ψ, not the old one. With diff 2, d 0.5, a 0.25, b 0.5 and
        // ψ 4, v is 4 · 0.25 + 0.5 · 4 = 3. `slab_x_row` repeats this order of operations for its
        // single cells, so a change here belongs there too.
        const double v = (diff / d) * at(a, i) + at(b, i) * psi[i];
        psi[i] = v;
        // H is scaled by `dt` and never reads `er`; E is scaled by `er` alone and never reads
        // `dt`.
        if constexpr (Forward)
            fr[i] = fr[i] - (sign * v) * dt;
        else
            fr[i] = (sign * v) * er[i] + fr[i];
    }
}

}  // namespace

// Out of line, with an AVX2 clone chosen at load time where the processor has
// it (the same operations on wider registers: the same bits).
[[gnu::target_clones("avx2", "default")]] void slab_row_h(
    double* __restrict psi, double* __restrict fr, const double* __restrict gr, const double* __restrict nb,
    const double* __restrict er, std::size_t nx, double d, double ak, double bk, double sign, double dt) {
    slab_body<true>(psi, fr, gr, nb, er, ak, bk, nx, d, sign, dt);
}

[[gnu::target_clones("avx2", "default")]] void slab_row_e(
    double* __restrict psi, double* __restrict fr, const double* __restrict gr, const double* __restrict nb,
    const double* __restrict er, std::size_t nx, double d, double ak, double bk, double sign, double dt) {
    slab_body<false>(psi, fr, gr, nb, er, ak, bk, nx, d, sign, dt);
}

[[gnu::target_clones("avx2", "default")]] void slab_x_h(
    double* __restrict psi, double* __restrict fr, const double* __restrict gr, const double* __restrict nb,
    const double* __restrict er, const double* __restrict a, const double* __restrict b, std::size_t count, double d,
    double sign, double dt) {
    slab_body<true>(psi, fr, gr, nb, er, a, b, count, d, sign, dt);
}

[[gnu::target_clones("avx2", "default")]] void slab_x_e(
    double* __restrict psi, double* __restrict fr, const double* __restrict gr, const double* __restrict nb,
    const double* __restrict er, const double* __restrict a, const double* __restrict b, std::size_t count, double d,
    double sign, double dt) {
    slab_body<false>(psi, fr, gr, nb, er, a, b, count, d, sign, dt);
}

namespace {

template <bool Forward>
void slab_pass(const fdfd::three::Grid3d& grid, SlabRows s, double* __restrict f, const double* __restrict g,
               const double* __restrict ec, const Stencil& stencil, double dt, const SharedRows* shared) {
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    const std::size_t u = s.axis;
    const Box box = box_of(grid, u, s.start, s.count);
    // An x slab has rows of `count` cells, the others rows of nx, so ψ is stepped by `width` while
    // the field lists are stepped by nx.
    const std::size_t width = box.extent[0];
    const std::size_t height = box.extent[1];
    const std::size_t box_rows = height * box.extent[2];
    TAV_ASSERT(s.psi.size() == width * box_rows, "psi of the box's size");
    TAV_ASSERT(s.b.size() == s.count && s.a.size() == s.count, "b and a per layer");
    TAV_ASSERT(s.start + s.count <= grid.count(fdfd::three::axis_of(u)), "a slab inside its axis");
    const double d = s.step;
    const double sign = s.sign;
    // Stands in for the neighbour row where the offset table has none, so the difference is taken
    // against zero without a branch in the inner loop.
    const double* zero = stencil.zero_row.data();
    const OffsetTable& offsets = stencil.offsets[u];
    double* psi_all = s.psi.data();
    const double* b = s.b.data();
    const double* a = s.a.data();
    // Built before the chunks start and only read by them; slabs along y and z leave it empty.
    const std::vector<XRun> runs = u == 0 ? x_runs(s, offsets, Forward) : std::vector<XRun>{};

    // Rows of the box in chunks of about 4096 cells; each cell of the box
    // belongs to exactly one chunk, so the split does not change the result.
    pool::for_chunks(box_rows, rows_per_chunk(width), [&](std::size_t first, std::size_t end) {
        // Held inside the chunk because a floating-point mode belongs to the thread that sets it,
        // and chunks may run on different threads.
        const kernel::FlushSubnormals flush;
        for (std::size_t q = first; q < end; ++q) {
            // Rows count y first, then z: with a height of 80, q = 170 is the box's y 10 and z 2.
            const std::size_t y = box.first[1] + q % height;
            const std::size_t z = box.first[2] + q / height;
            const std::size_t t = (y + ny * z) * nx;
            double* __restrict psi = psi_all + q * width;
            // The row's E coefficients (a shared copy where it has one).
            const double* er = ec + t;
            // `er` starts at x = 0 either way, so both branches below can index it like the field
            // row.
            if (shared) er = shared->coefficient(s.component, y + ny * z, er);
            if (u == 0) {
                slab_x_row<Forward>(s, runs, offsets, psi, f + t, g + t, er, dt);
            } else {
                const std::size_t p = u == 1 ? y : z;
                // `b` and `a` are indexed from the slab's first layer, whereas `offsets` takes the
                // grid position p.
                const std::size_t k = p - s.start;
                const double bk = b[k];
                const double ak = a[k];
                const Offset& o = offsets[p];
                // The offset counts values of the flat list, so it is added to t as a signed
                // number: it may be negative.
                const double* nb = o ? g + (static_cast<std::ptrdiff_t>(t) + *o) : zero;
                slab_row<Forward>(psi, f + t, g + t, nb, er, nx, d, ak, bk, sign, dt);
            }
        }
    });
}

}  // namespace

// Each call advances ψ by one step, so it must run exactly once per half step for each kind. Slabs
// are taken one after another and only the rows within one are split into chunks, so slabs that
// overlap in the same component add their corrections without racing.
void update_slabs(const fdfd::three::Grid3d& grid, std::vector<Slab>& slabs, Field kind, Vec3& target,
                  const Vec3& source, const Vec3& e_coefficients, const Stencil& stencil, double dt,
                  Polarization polarization, const SharedRows* shared) {
    const std::size_t n = grid.nx * grid.ny * grid.nz;
    for (Slab& slab : slabs) {
        if (slab.field != kind) continue;
        if (!steps_component(polarization, kind, fdfd::three::index(slab.component))) continue;
        const SlabRows s = slab.rows(grid);
        TAV_ASSERT(target[s.component].size() == n && source[s.partner].size() == n &&
                       e_coefficients[s.component].size() == n,
                   "field lists of the grid's size");
        // The H pass gets no shared rows, as its kernels never read the coefficients.
        if (kind == Field::H)
            slab_pass<true>(grid, s, target[s.component].data(), source[s.partner].data(),
                            e_coefficients[s.component].data(), stencil, dt, nullptr);
        else
            slab_pass<false>(grid, s, target[s.component].data(), source[s.partner].data(),
                             e_coefficients[s.component].data(), stencil, dt, shared);
    }
}

}  // namespace fdtd::kernel
