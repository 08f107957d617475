// src/fdtd/kernel/stencil.cpp — the leapfrog curl update of one field from the other.
#include "fdtd/kernel/stencil.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>

#include "fdtd/kernel/shared_rows.hpp"
#include "fdtd/kernel/flush.hpp"
#include "pool/pool.hpp"
#include "sparse/unaligned.hpp"

namespace fdtd::kernel {

Stencil Stencil::make(const fdfd::three::Grid3d& grid, Field field, std::array<OffsetTable, 3> offsets,
                      std::array<std::vector<double>, 3> coefficients) {
    Stencil s;
    s.offsets = std::move(offsets);
    s.coefficients = std::move(coefficients);
    s.zero_row.assign(grid.nx, 0.0);
    s.field = field;
    return s;
}

bool RowTerms::adds(std::size_t i) const {
    if (i < from || i >= to) return false;
    for (std::size_t j = 0; j < skipped; ++j)
        if (skip[j] == i) return false;
    return true;
}

std::size_t RowTerms::next_change(std::size_t i) const {
    if (i < from) return from;
    if (i >= to) return SIZE_MAX;
    std::size_t next = to;
    for (std::size_t j = 0; j < skipped; ++j) {
        if (skip[j] == i) return i + 1;
        if (skip[j] > i && skip[j] < next) next = skip[j];
    }
    return next;
}

Run longest_flat_run(const double* v, std::size_t n) {
    Run best;
    for (std::size_t i = 0; i < n;) {
        const auto bits = std::bit_cast<std::uint64_t>(v[i]);
        std::size_t j = i + 1;
        while (j < n && std::bit_cast<std::uint64_t>(v[j]) == bits) ++j;
        if (j - i > best.to - best.from) best = {i, j};
        i = j;
    }
    return best;
}

std::size_t rows_per_chunk(std::size_t nx) {
    const std::size_t r = (4096 + nx - 1) / (nx == 0 ? 1 : nx);
    return r == 0 ? 1 : r;
}

// The row functions are shared with the time-blocked kernel.
inline namespace rows {

// H ← H − dt·curl E over one row, forward differences. The neighbour rows
// along y and z (`_y`, `_z`) are the zero row when absent; `x_end` is the x
// offset at the row's last cell. Every pointer is a function parameter
// marked restrict (and the function, picked at load time, is never inlined)
// so that the loop vectorises without run-time alias checks. Each row function has an AVX2
// clone that the loader picks where the processor has it: the same
// operations on wider registers, so the same bits.
[[gnu::target_clones("avx2", "default")]] void h_row(double* __restrict fx, double* __restrict fy, double* __restrict fz,
                             const double* __restrict gx, const double* __restrict gy, const double* __restrict gz,
                             const double* __restrict gx_y, const double* __restrict gz_y,
                             const double* __restrict gx_z, const double* __restrict gy_z,
                             const double* __restrict cx, double cy, double cz, std::size_t nx, double dt,
                             Offset x_end) {
    const std::size_t last = nx - 1;
    for (std::size_t i = 0; i < last; ++i) {
        fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - (gy_z[i] - gy[i]) * cz);
        fy[i] = fy[i] - dt * ((gx_z[i] - gx[i]) * cz - (gz[i + 1] - gz[i]) * cx[i]);
        fz[i] = fz[i] - dt * ((gy[i + 1] - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
    }
    const std::size_t i = last;
    const double gz_x = x_end ? gz[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
    const double gy_x = x_end ? gy[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
    fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - (gy_z[i] - gy[i]) * cz);
    fy[i] = fy[i] - dt * ((gx_z[i] - gx[i]) * cz - (gz_x - gz[i]) * cx[i]);
    fz[i] = fz[i] - dt * ((gy_x - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
}

// E ← masks·E + e_coefficients·curl H over one row, backward differences.
[[gnu::target_clones("avx2", "default")]] void e_row(double* __restrict fx, double* __restrict fy, double* __restrict fz,
                             const double* __restrict gx, const double* __restrict gy, const double* __restrict gz,
                             const double* __restrict gx_y, const double* __restrict gz_y,
                             const double* __restrict gx_z, const double* __restrict gy_z,
                             const double* __restrict cx, double cy, double cz, std::size_t nx,
                             const double* __restrict mx, const double* __restrict my, const double* __restrict mz,
                             const double* __restrict ex, const double* __restrict ey, const double* __restrict ez,
                             Offset x_end) {
    {
        const std::size_t i = 0;
        const double gz_x = x_end ? gz[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
        const double gy_x = x_end ? gy[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
        fx[i] = mx[i] * fx[i] + ex[i] * ((gz[i] - gz_y[i]) * cy - (gy[i] - gy_z[i]) * cz);
        fy[i] = my[i] * fy[i] + ey[i] * ((gx[i] - gx_z[i]) * cz - (gz[i] - gz_x) * cx[i]);
        fz[i] = mz[i] * fz[i] + ez[i] * ((gy[i] - gy_x) * cx[i] - (gx[i] - gx_y[i]) * cy);
    }
    for (std::size_t i = 1; i < nx; ++i) {
        fx[i] = mx[i] * fx[i] + ex[i] * ((gz[i] - gz_y[i]) * cy - (gy[i] - gy_z[i]) * cz);
        fy[i] = my[i] * fy[i] + ey[i] * ((gx[i] - gx_z[i]) * cz - (gz[i] - gz[i - 1]) * cx[i]);
        fz[i] = mz[i] * fz[i] + ez[i] * ((gy[i] - gy[i - 1]) * cx[i] - (gx[i] - gx_y[i]) * cy);
    }
}

// The rows of one set on a one-cell z axis. Each line is the full row's line
// with the other set's values replaced by zero: a z difference of that set is
// (0 − 0)·cz, which is kept (as `zz`) so that the sums round exactly as in
// the full rows.
[[gnu::target_clones("avx2", "default")]] void h_row_in_plane(double* __restrict fz, const double* __restrict gx,
                                      const double* __restrict gy, const double* __restrict gx_y,
                                      const double* __restrict cx, double cy, std::size_t nx, double dt,
                                      Offset x_end) {
    const std::size_t last = nx - 1;
    for (std::size_t i = 0; i < last; ++i) fz[i] = fz[i] - dt * ((gy[i + 1] - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
    const std::size_t i = last;
    const double gy_x = x_end ? gy[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
    fz[i] = fz[i] - dt * ((gy_x - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
}

[[gnu::target_clones("avx2", "default")]] void h_row_out_of_plane(double* __restrict fx, double* __restrict fy, const double* __restrict gz,
                                          const double* __restrict gz_y, const double* __restrict cx, double cy,
                                          double cz, std::size_t nx, double dt, Offset x_end) {
    const double zz = (0.0 - 0.0) * cz;
    const std::size_t last = nx - 1;
    for (std::size_t i = 0; i < last; ++i) {
        fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - zz);
        fy[i] = fy[i] - dt * (zz - (gz[i + 1] - gz[i]) * cx[i]);
    }
    const std::size_t i = last;
    const double gz_x = x_end ? gz[static_cast<std::ptrdiff_t>(i) + *x_end] : 0.0;
    fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - zz);
    fy[i] = fy[i] - dt * (zz - (gz_x - gz[i]) * cx[i]);
}

namespace {

// Four doubles, loaded and stored at any 8-byte boundary.
using V4 = sparse::unaligned::Four;

// The values of cells i … i + lanes − 1 of a row as T (double or V4), and
// their store. (Vectors pass by reference: the default clone has no AVX
// registers to pass them in.)
template <class T>
[[gnu::always_inline]] inline void load(T& v, const double* p, std::size_t i) {
    if constexpr (std::is_same_v<T, double>)
        v = p[i];
    else
        v = *reinterpret_cast<const V4*>(p + i);
}
template <class T>
[[gnu::always_inline]] inline void put(double* p, std::size_t i, const T& v) {
    if constexpr (std::is_same_v<T, double>)
        p[i] = v;
    else
        *reinterpret_cast<V4*>(p + i) = v;
}

// A flat run's values in each of `Lanes` lanes (1 or 4), made once per run
// so that the loop keeps them in registers.
using V4r = double __attribute__((vector_size(32)));
template <std::size_t Lanes>
struct Flats;
template <>
struct Flats<1> {
    double cx, m[3], e[3];
    explicit Flats(const FlatRun& k)
        : cx(k.cx), m{k.masks[0], k.masks[1], k.masks[2]},
          e{k.e_coefficients[0], k.e_coefficients[1], k.e_coefficients[2]} {}
    Flats() : Flats(FlatRun{}) {}
};
template <>
struct Flats<4> {
    V4r cx, m[3], e[3];
    explicit Flats(const FlatRun& k)
        : cx{k.cx, k.cx, k.cx, k.cx},
          m{{k.masks[0], k.masks[0], k.masks[0], k.masks[0]}, {k.masks[1], k.masks[1], k.masks[1], k.masks[1]},
            {k.masks[2], k.masks[2], k.masks[2], k.masks[2]}},
          e{{k.e_coefficients[0], k.e_coefficients[0], k.e_coefficients[0], k.e_coefficients[0]},
            {k.e_coefficients[1], k.e_coefficients[1], k.e_coefficients[1], k.e_coefficients[1]},
            {k.e_coefficients[2], k.e_coefficients[2], k.e_coefficients[2], k.e_coefficients[2]}} {}
    Flats() : Flats(FlatRun{}) {}
};
template <class T>
using FlatsOf = Flats<std::is_same_v<T, double> ? 1 : 4>;

// A coefficient of cells i … of a row: the list's values, or (`Flat`) the
// run's one value.
template <bool Flat, class T, class U>
[[gnu::always_inline]] inline void coefficient(T& v, const double* p, const U& flat, std::size_t i) {
    if constexpr (Flat)
        v = flat;
    else
        load(v, p, i);
}

// A transform's terms as a run of cells adds them, copied out of its
// RowTerms so that the loop keeps them in registers (the vector stores may
// alias anything, the locals nothing): cell i's sum of frequency k at
// s[k][2(i − from)], the phasor's parts pr[k], pi[k].
struct Sink {
    std::array<double*, RowTerms::most_frequencies> s{};
    std::array<double, RowTerms::most_frequencies> pr{}, pi{};
    std::size_t from = 0, frequencies = 0;
    double br = 0, bi = 0;   // the step before's phasor (RowTerms::before)
    // The planar layout (RowTerms::planar): cell i's real part at
    // re[i − from], its imaginary part at im[i − from].
    double* re = nullptr;
    double* im = nullptr;
};

inline Sink sink(const RowTerms* t) {
    Sink k;
    if (!t) return k;
    k.from = t->from;
    k.frequencies = t->frequencies;
    for (std::size_t q = 0; q < t->frequencies; ++q) {
        k.s[q] = reinterpret_cast<double*>(t->sums + q * t->volume);
        k.pr[q] = t->phasors[q].real();
        k.pi[q] = t->phasors[q].imag();
    }
    if (t->before) {
        k.br = t->before->real();
        k.bi = t->before->imag();
    }
    if (t->planar) {
        k.re = t->planar;
        k.im = t->planar + t->width;
    }
    return k;
}

// `add_terms_at` and `add_two_terms_at` (without or with `old`) for sums in
// the planar layout, one frequency: the real parts add v·Re p, the
// imaginary parts v·Im p, each cell's as in the plain layout.
template <class T>
[[gnu::always_inline]] inline void add_planar_terms_at(const Sink& t, std::size_t i, const T& v) {
    const std::size_t j = i - t.from;
    T re, im;
    load(re, t.re, j), load(im, t.im, j);
    put(t.re, j, re + v * t.pr[0]);
    put(t.im, j, im + v * t.pi[0]);
}
template <class T>
[[gnu::always_inline]] inline void add_two_planar_terms_at(const Sink& t, std::size_t i, const T& old, const T& v) {
    const std::size_t j = i - t.from;
    T re, im;
    load(re, t.re, j), load(im, t.im, j);
    put(t.re, j, (re + old * t.br) + v * t.pr[0]);
    put(t.im, j, (im + old * t.bi) + v * t.pi[0]);
}

// Adds the terms of the new values v of cells i … to their sums; `One`:
// the sink has one frequency.
template <class T, bool One>
[[gnu::always_inline]] inline void add_terms_at(const Sink& t, std::size_t i, const T& v) {
    const std::size_t j = 2 * (i - t.from);
    for (std::size_t q = 0; q < (One ? 1 : RowTerms::most_frequencies); ++q) {
        if (!One && q == t.frequencies) break;
        double* s = t.s[q] + j;
        if constexpr (std::is_same_v<T, double>) {
            s[0] = s[0] + v * t.pr[q];
            s[1] = s[1] + v * t.pi[q];
        } else {
            const V4 w = {t.pr[q], t.pi[q], t.pr[q], t.pi[q]};
            V4* a = reinterpret_cast<V4*>(s);
            a[0] = a[0] + __builtin_shufflevector(v, v, 0, 0, 1, 1) * w;
            a[1] = a[1] + __builtin_shufflevector(v, v, 2, 2, 3, 3) * w;
        }
    }
}

// The same for one frequency, first the terms of the old values `old` (the
// step before's, its phasor `br`, `bi`), then those of v: each sum is read
// and written once for two steps, with the bits of adding them step by step.
template <class T>
[[gnu::always_inline]] inline void add_two_terms_at(const Sink& t, std::size_t i, const T& old, const T& v) {
    double* s = t.s[0] + 2 * (i - t.from);
    if constexpr (std::is_same_v<T, double>) {
        s[0] = (s[0] + old * t.br) + v * t.pr[0];
        s[1] = (s[1] + old * t.bi) + v * t.pi[0];
    } else {
        const V4 b = {t.br, t.bi, t.br, t.bi};
        const V4 w = {t.pr[0], t.pi[0], t.pr[0], t.pi[0]};
        V4* a = reinterpret_cast<V4*>(s);
        a[0] = (a[0] + __builtin_shufflevector(old, old, 0, 0, 1, 1) * b) +
               __builtin_shufflevector(v, v, 0, 0, 1, 1) * w;
        a[1] = (a[1] + __builtin_shufflevector(old, old, 2, 2, 3, 3) * b) +
               __builtin_shufflevector(v, v, 2, 2, 3, 3) * w;
    }
}

// The run of cells from i (before nx) where every component's `adds` stays
// the same: its end, and in `adds` bit c for terms[c] adding there.
template <std::size_t N>
std::size_t run_of_terms(const std::array<const RowTerms*, N>& terms, std::size_t i, std::size_t nx,
                         unsigned& adds) {
    std::size_t end = nx;
    adds = 0;
    for (std::size_t c = 0; c < N; ++c) {
        if (!terms[c]) continue;
        if (terms[c]->adds(i)) adds |= 1u << c;
        const std::size_t next = terms[c]->next_change(i);
        end = next < end ? next : end;
    }
    return end;
}

// E of Ex, Ey from Hz at cells i … (T lanes), `gz_x` the Hz values one cell
// back; adds the terms of the components in `Adds` (bits 0 and 1; bit 2 clear
// when each adding sink has one frequency).
template <class T, unsigned Adds, bool Flat = false>
[[gnu::always_inline]] inline void e_in_plane_at(double* __restrict fx, double* __restrict fy,
                                                 const double* __restrict gz, const double* __restrict gz_y,
                                                 const double* __restrict cx, double cy, double zz,
                                                 const double* __restrict mx, const double* __restrict my,
                                                 const double* __restrict ex, const double* __restrict ey,
                                                 const Sink& tx, const Sink& ty, std::size_t i, const T& gz_x,
                                                 const FlatsOf<T>& k = {}) {
    T g, g_y, m_x, f_x, e_x, m_y, f_y, e_y, c;
    load(g, gz, i), load(g_y, gz_y, i), coefficient<Flat>(c, cx, k.cx, i);
    coefficient<Flat>(m_x, mx, k.m[0], i), load(f_x, fx, i), coefficient<Flat>(e_x, ex, k.e[0], i);
    coefficient<Flat>(m_y, my, k.m[1], i), load(f_y, fy, i), coefficient<Flat>(e_y, ey, k.e[1], i);
    const T x = m_x * f_x + e_x * ((g - g_y) * cy - zz);
    const T y = m_y * f_y + e_y * (zz - (g - gz_x) * c);
    put(fx, i, x);
    put(fy, i, y);
    if constexpr ((Adds & 16) != 0) {
        if constexpr ((Adds & 1) != 0) add_planar_terms_at<T>(tx, i, x);
        if constexpr ((Adds & 2) != 0) add_planar_terms_at<T>(ty, i, y);
    } else {
        if constexpr ((Adds & 1) != 0) add_terms_at<T, (Adds & 4) == 0>(tx, i, x);
        if constexpr ((Adds & 2) != 0) add_terms_at<T, (Adds & 4) == 0>(ty, i, y);
    }
}

template <unsigned Adds, bool Flat>
[[gnu::always_inline]] inline void e_in_plane_run(double* __restrict fx, double* __restrict fy,
                                                  const double* __restrict gz, const double* __restrict gz_y,
                                                  const double* __restrict cx, double cy, double zz,
                                                  const double* __restrict mx, const double* __restrict my,
                                                  const double* __restrict ex, const double* __restrict ey,
                                                  const Sink& tx, const Sink& ty, std::size_t i,
                                                  std::size_t end, const FlatRun& k) {
    const Flats<4> k4(k);
    for (; i + 4 <= end; i += 4) {
        V4 back;
        load(back, gz, i - 1);
        e_in_plane_at<V4, Adds, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, tx, ty, i, back, k4);
    }
    const Flats<1> k1(k);
    for (; i < end; ++i)
        e_in_plane_at<double, Adds, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, tx, ty, i, gz[i - 1], k1);
}

// The run of cells [i, end) by its terms' bits `code` (`run_of_terms` with
// bit 2 for many frequencies).
template <bool Flat>
[[gnu::always_inline]] inline void e_in_plane_runs(unsigned code, double* __restrict fx, double* __restrict fy,
                                                   const double* __restrict gz, const double* __restrict gz_y,
                                                   const double* __restrict cx, double cy, double zz,
                                                   const double* __restrict mx, const double* __restrict my,
                                                   const double* __restrict ex, const double* __restrict ey,
                                                   const Sink& sx, const Sink& sy, std::size_t i, std::size_t end,
                                                   const FlatRun& k) {
    switch (code) {
        case 0: case 4: e_in_plane_run<0, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 1: e_in_plane_run<1, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 2: e_in_plane_run<2, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 3: e_in_plane_run<3, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 5: e_in_plane_run<5, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 6: e_in_plane_run<6, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 7: e_in_plane_run<7, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 17: e_in_plane_run<17, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        case 18: e_in_plane_run<18, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
        default: e_in_plane_run<19, Flat>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k); break;
    }
}

// Cuts the run [i, end) at the flat run's ends: whether it lies inside it.
[[gnu::always_inline]] inline bool cut_at_flat(const FlatRun* flat, std::size_t i, std::size_t& end) {
    if (!flat || flat->to <= flat->from || i >= flat->to) return false;
    if (i < flat->from) {
        end = end < flat->from ? end : flat->from;
        return false;
    }
    end = end < flat->to ? end : flat->to;
    return true;
}

// E of Ez from Hx, Hy at cells i … (T lanes), `gy_x` the Hy values one cell
// back.
template <class T, unsigned Adds, bool Flat = false>
[[gnu::always_inline]] inline void e_out_of_plane_at(double* __restrict fz, const double* __restrict gx,
                                                     const double* __restrict gy, const double* __restrict gx_y,
                                                     const double* __restrict cx, double cy,
                                                     const double* __restrict mz, const double* __restrict ez,
                                                     const Sink& tz, std::size_t i, const T& gy_x,
                                                     const FlatsOf<T>& k = {}) {
    T m, f, e, a, b, b_y, c;
    coefficient<Flat>(m, mz, k.m[2], i), load(f, fz, i), coefficient<Flat>(e, ez, k.e[2], i);
    load(a, gy, i), load(b, gx, i), load(b_y, gx_y, i), coefficient<Flat>(c, cx, k.cx, i);
    const T z = m * f + e * ((a - gy_x) * c - (b - b_y) * cy);
    put(fz, i, z);
    if constexpr ((Adds & 17) == 17)
        add_planar_terms_at<T>(tz, i, z);
    else if constexpr ((Adds & 1) != 0)
        add_terms_at<T, (Adds & 4) == 0>(tz, i, z);
}

template <unsigned Adds, bool Flat>
[[gnu::always_inline]] inline void e_out_of_plane_run(double* __restrict fz, const double* __restrict gx,
                                                      const double* __restrict gy, const double* __restrict gx_y,
                                                      const double* __restrict cx, double cy,
                                                      const double* __restrict mz, const double* __restrict ez,
                                                      const Sink& tz, std::size_t i, std::size_t end,
                                                      const FlatRun& k) {
    const Flats<4> k4(k);
    for (; i + 4 <= end; i += 4) {
        V4 back;
        load(back, gy, i - 1);
        e_out_of_plane_at<V4, Adds, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, tz, i, back, k4);
    }
    const Flats<1> k1(k);
    for (; i < end; ++i)
        e_out_of_plane_at<double, Adds, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, tz, i, gy[i - 1], k1);
}

template <bool Flat>
[[gnu::always_inline]] inline void e_out_of_plane_runs(unsigned adds, std::size_t frequencies, double* __restrict fz,
                                                       const double* __restrict gx, const double* __restrict gy,
                                                       const double* __restrict gx_y, const double* __restrict cx,
                                                       double cy, const double* __restrict mz,
                                                       const double* __restrict ez, const Sink& sz, std::size_t i,
                                                       std::size_t end, const FlatRun& k) {
    if (adds == 0)
        e_out_of_plane_run<0, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
    else if (sz.re)
        e_out_of_plane_run<17, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
    else if (frequencies == 1)
        e_out_of_plane_run<1, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
    else
        e_out_of_plane_run<5, Flat>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
}

}  // namespace

// The E rows of one set compute each cell's expression on vectors of four
// cells (the same operations as one cell at a time, so the same bits), in
// runs of cells that add the same components' terms. These rows and the
// one-pass rows below have a third clone for processors with AVX-512 (its
// VL part): the same four-lane vectors, but 32 registers in place of 16, so
// that a row's constants (coefficients, phasors) stay in registers while it
// adds terms instead of being reloaded from the stack in every iteration.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void e_row_in_plane(
    double* __restrict fx, double* __restrict fy, const double* __restrict gz, const double* __restrict gz_y,
    const double* __restrict cx, double cy, double cz, std::size_t nx, const double* __restrict mx,
    const double* __restrict my, const double* __restrict ex, const double* __restrict ey, Offset x_end,
    const RowTerms* tx, const RowTerms* ty, const FlatRun* flat) {
    const double zz = (0.0 - 0.0) * cz;
    const double gz_x = x_end ? gz[*x_end] : 0.0;
    const Sink sx = sink(tx), sy = sink(ty);
    const unsigned first = (tx && tx->adds(0) ? 1u : 0u) | (ty && ty->adds(0) ? 2u : 0u);
    const unsigned many = (tx && tx->frequencies > 1) || (ty && ty->frequencies > 1) ? 4u : 0u;
    // Sums in the planar layout: every adding component's, at one frequency.
    const unsigned planar = (tx && tx->planar) || (ty && ty->planar) ? 16u : 0u;
    TAV_ASSERT(!planar || (!many && (!tx || tx->planar) && (!ty || ty->planar)),
               "planar sums for every component, at one frequency");
    // The first cell as any number of frequencies.
    switch (first != 0 ? first | planar : 0u) {
        case 17: e_in_plane_at<double, 17>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        case 18: e_in_plane_at<double, 18>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        case 19: e_in_plane_at<double, 19>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        case 0: e_in_plane_at<double, 4>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        case 1: e_in_plane_at<double, 5>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        case 2: e_in_plane_at<double, 6>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
        default: e_in_plane_at<double, 7>(fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, 0, gz_x); break;
    }
    // The runs of cells [1, nx), cut at the flat run's ends (no lambda here:
    // it would not be compiled for this clone's target).
    const FlatRun k = flat ? *flat : FlatRun{};
    for (std::size_t i = 1, end = 0; i < nx; i = end) {
        unsigned adds = 0;
        end = run_of_terms<2>({tx, ty}, i, nx, adds);
        const unsigned code = adds | many | (adds != 0 ? planar : 0u);
        if (cut_at_flat(flat, i, end))
            e_in_plane_runs<true>(code, fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k);
        else
            e_in_plane_runs<false>(code, fx, fy, gz, gz_y, cx, cy, zz, mx, my, ex, ey, sx, sy, i, end, k);
    }
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void e_row_out_of_plane(
    double* __restrict fz, const double* __restrict gx, const double* __restrict gy, const double* __restrict gx_y,
    const double* __restrict cx, double cy, std::size_t nx, const double* __restrict mz, const double* __restrict ez,
    Offset x_end, const RowTerms* tz, const FlatRun* flat) {
    const double gy_x = x_end ? gy[*x_end] : 0.0;
    const Sink sz = sink(tz);
    if (tz && tz->adds(0) && tz->planar)
        e_out_of_plane_at<double, 17>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, 0, gy_x);
    else if (tz && tz->adds(0))
        e_out_of_plane_at<double, 5>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, 0, gy_x);
    else
        e_out_of_plane_at<double, 0>(fz, gx, gy, gx_y, cx, cy, mz, ez, sz, 0, gy_x);
    const FlatRun k = flat ? *flat : FlatRun{};
    const std::size_t frequencies = tz ? tz->frequencies : 0;
    for (std::size_t i = 1, end = 0; i < nx; i = end) {
        unsigned adds = 0;
        end = run_of_terms<1>({tz}, i, nx, adds);
        if (cut_at_flat(flat, i, end))
            e_out_of_plane_runs<true>(adds, frequencies, fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
        else
            e_out_of_plane_runs<false>(adds, frequencies, fz, gx, gy, gx_y, cx, cy, mz, ez, sz, i, end, k);
    }
}

// The cells' loops run over plain bounds (the row's end cells apart), so
// that they vectorise: the cells at a row's ends (its slabs) and before a
// source's column take them.
[[gnu::target_clones("avx2", "default")]] void h_cells_in_plane(
    double* __restrict fz, const double* __restrict gx, const double* __restrict gy, const double* __restrict gx_y,
    const double* __restrict cx, double cy, std::size_t nx, double dt, std::size_t from, std::size_t to) {
    const std::size_t last = nx - 1;
    const std::size_t end = to < last ? to : last;
    for (std::size_t i = from; i < end; ++i)
        fz[i] = fz[i] - dt * ((gy[i + 1] - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
    if (to == nx) {
        const std::size_t i = last;
        fz[i] = fz[i] - dt * ((0.0 - gy[i]) * cx[i] - (gx_y[i] - gx[i]) * cy);
    }
}

[[gnu::target_clones("avx2", "default")]] void e_cells_in_plane(
    double* __restrict fx, double* __restrict fy, const double* __restrict gz, const double* __restrict gz_y,
    const double* __restrict cx, double cy, double cz, const double* __restrict mx, const double* __restrict my,
    const double* __restrict ex, const double* __restrict ey, std::size_t from, std::size_t to) {
    const double zz = (0.0 - 0.0) * cz;
    if (from == 0 && to > 0) {
        fx[0] = mx[0] * fx[0] + ex[0] * ((gz[0] - gz_y[0]) * cy - zz);
        fy[0] = my[0] * fy[0] + ey[0] * (zz - (gz[0] - 0.0) * cx[0]);
        from = 1;
    }
    for (std::size_t i = from; i < to; ++i) {
        fx[i] = mx[i] * fx[i] + ex[i] * ((gz[i] - gz_y[i]) * cy - zz);
        fy[i] = my[i] * fy[i] + ey[i] * (zz - (gz[i] - gz[i - 1]) * cx[i]);
    }
}

namespace {

// In `out` the new values of cells i − 1 … (T lanes) from `back`, which holds
// cell i − 1's in its last lane, and `g`, those of cells i …; `back` then
// takes `g`.
template <class T>
[[gnu::always_inline]] inline void one_back(T& out, T& back, const T& g) {
    if constexpr (std::is_same_v<T, double>)
        out = back;
    else
        out = __builtin_shufflevector(back, g, 3, 4, 5, 6);
    back = g;
}

// H then E of the cells i … (T lanes) of a row; `back` as in `one_back`;
// adds the terms of `Adds` as `e_in_plane_at`.
template <class T, unsigned Adds>
[[gnu::always_inline]] inline void he_at(double* __restrict hz, double* __restrict ex, double* __restrict ey,
                                         const double* __restrict ex_y, const double* __restrict hz_y,
                                         const FlatsOf<T>& k, const FlatsOf<T>& h, double cy_h, double cy_e,
                                         double zz, double dt, const Sink& tx, const Sink& ty, std::size_t i,
                                         T& back) {
    T a, a1, b, b_y, f, f_y;
    load(a, ey, i), load(a1, ey, i + 1), load(b, ex, i), load(b_y, ex_y, i), load(f, hz, i), load(f_y, hz_y, i);
    const T g = f - dt * ((a1 - a) * h.cx - (b_y - b) * cy_h);
    put(hz, i, g);
    T g_x;
    one_back(g_x, back, g);
    const T x = k.m[0] * b + k.e[0] * ((g - f_y) * cy_e - zz);
    const T y = k.m[1] * a + k.e[1] * (zz - (g - g_x) * k.cx);
    put(ex, i, x);
    put(ey, i, y);
    if constexpr ((Adds & 24) == 24) {
        if constexpr ((Adds & 1) != 0) add_two_planar_terms_at<T>(tx, i, b, x);
        if constexpr ((Adds & 2) != 0) add_two_planar_terms_at<T>(ty, i, a, y);
    } else if constexpr ((Adds & 16) != 0) {
        if constexpr ((Adds & 1) != 0) add_planar_terms_at<T>(tx, i, x);
        if constexpr ((Adds & 2) != 0) add_planar_terms_at<T>(ty, i, y);
    } else if constexpr ((Adds & 8) != 0) {
        if constexpr ((Adds & 1) != 0) add_two_terms_at<T>(tx, i, b, x);
        if constexpr ((Adds & 2) != 0) add_two_terms_at<T>(ty, i, a, y);
    } else {
        if constexpr ((Adds & 1) != 0) add_terms_at<T, (Adds & 4) == 0>(tx, i, x);
        if constexpr ((Adds & 2) != 0) add_terms_at<T, (Adds & 4) == 0>(ty, i, y);
    }
}

}  // namespace

[[gnu::target_clones("avx2", "default")]] void h_cells_out_of_plane(
    double* __restrict fx, double* __restrict fy, const double* __restrict gz, const double* __restrict gz_y,
    const double* __restrict cx, double cy, double cz, std::size_t nx, double dt, std::size_t from, std::size_t to) {
    const double zz = (0.0 - 0.0) * cz;
    const std::size_t last = nx - 1;
    const std::size_t end = to < last ? to : last;
    for (std::size_t i = from; i < end; ++i) {
        fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - zz);
        fy[i] = fy[i] - dt * (zz - (gz[i + 1] - gz[i]) * cx[i]);
    }
    if (to == nx) {
        const std::size_t i = last;
        fx[i] = fx[i] - dt * ((gz_y[i] - gz[i]) * cy - zz);
        fy[i] = fy[i] - dt * (zz - (0.0 - gz[i]) * cx[i]);
    }
}

[[gnu::target_clones("avx2", "default")]] void e_cells_out_of_plane(
    double* __restrict fz, const double* __restrict gx, const double* __restrict gy, const double* __restrict gx_y,
    const double* __restrict cx, double cy, const double* __restrict mz, const double* __restrict ez, std::size_t from,
    std::size_t to) {
    if (from == 0 && to > 0) {
        fz[0] = mz[0] * fz[0] + ez[0] * ((gy[0] - 0.0) * cx[0] - (gx[0] - gx_y[0]) * cy);
        from = 1;
    }
    for (std::size_t i = from; i < to; ++i)
        fz[i] = mz[i] * fz[i] + ez[i] * ((gy[i] - gy[i - 1]) * cx[i] - (gx[i] - gx_y[i]) * cy);
}

namespace {

template <class T, unsigned Adds>
[[gnu::always_inline]] inline void he_out_at(double* __restrict hx, double* __restrict hy, double* __restrict ez,
                                             const double* __restrict ez_y, const double* __restrict hx_y,
                                             const FlatsOf<T>& k, const FlatsOf<T>& h, double cy_h, double cy_e,
                                             double zz, double dt, const Sink& tz, const Sink&, std::size_t i,
                                             T& back) {
    T g, g1, g_y, a, b, f, b_y;
    load(g, ez, i), load(g1, ez, i + 1), load(g_y, ez_y, i), load(b, hx, i), load(a, hy, i), load(b_y, hx_y, i);
    const T x = b - dt * ((g_y - g) * cy_h - zz);
    const T y = a - dt * (zz - (g1 - g) * h.cx);
    put(hx, i, x);
    put(hy, i, y);
    T y_x;
    one_back(y_x, back, y);
    f = k.m[2] * g + k.e[2] * ((y - y_x) * k.cx - (x - b_y) * cy_e);
    put(ez, i, f);
    if constexpr ((Adds & 25) == 25)
        add_two_planar_terms_at<T>(tz, i, g, f);
    else if constexpr ((Adds & 17) == 17)
        add_planar_terms_at<T>(tz, i, f);
    else if constexpr ((Adds & 9) == 9)
        add_two_terms_at<T>(tz, i, g, f);
    else if constexpr ((Adds & 1) != 0)
        add_terms_at<T, (Adds & 4) == 0>(tz, i, f);
}

// The cells [i, end) of both halves of a row of one set (`InPlane`: f = Hz,
// Ex, Ey, else Hx, Hy, Ez), four at a time and then one by one, adding the
// terms of `Adds`; the H component differenced along x by the E update (Hz,
// Hy) starts from its new value at cell i − 1.
template <bool InPlane, unsigned Adds>
[[gnu::always_inline]] inline void he_run(double* __restrict f0, double* __restrict f1, double* __restrict f2,
                                          const double* __restrict e_y, const double* __restrict h_y,
                                          const Flats<4>& k4, const Flats<4>& h4, const Flats<1>& k1,
                                          const Flats<1>& h1, double cy_h, double cy_e, double zz, double dt,
                                          const Sink& s0, const Sink& s1, std::size_t i, std::size_t end) {
    const double* h = InPlane ? f0 : f1;
    // The first cells one by one up to a 32-byte boundary of the updated
    // rows, so that the four-cell loads and stores of the rows (which share
    // their place in a line) do not straddle lines.
    const double* at = f0 + i;
    if constexpr ((Adds & 16) != 0) at = (Adds & 1) != 0 ? s0.re + (i - s0.from) : s1.re + (i - s1.from);
    const std::size_t lead = ((32 - (reinterpret_cast<std::uintptr_t>(at) & 31)) & 31) / sizeof(double);
    if (i + lead + 4 <= end)
        for (const std::size_t stop = i + lead; i < stop; ++i) {
            double back = h[i - 1];
            if constexpr (InPlane)
                he_at<double, Adds>(f0, f1, f2, e_y, h_y, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, back);
            else
                he_out_at<double, Adds>(f0, f1, f2, e_y, h_y, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, back);
        }
    if (i + 4 <= end) {
        V4 back{0.0, 0.0, 0.0, h[i - 1]};
        for (; i + 4 <= end; i += 4) {
            if constexpr (InPlane)
                he_at<V4, Adds>(f0, f1, f2, e_y, h_y, k4, h4, cy_h, cy_e, zz, dt, s0, s1, i, back);
            else
                he_out_at<V4, Adds>(f0, f1, f2, e_y, h_y, k4, h4, cy_h, cy_e, zz, dt, s0, s1, i, back);
        }
    }
    for (; i < end; ++i) {
        double back = h[i - 1];
        if constexpr (InPlane)
            he_at<double, Adds>(f0, f1, f2, e_y, h_y, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, back);
        else
            he_out_at<double, Adds>(f0, f1, f2, e_y, h_y, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, back);
    }
}

// The cells [from, to) of both halves, in runs of cells that add the same
// components' terms (`t0`, `t1`: those of Ex, Ey, or of Ez).
template <bool InPlane>
[[gnu::always_inline]] inline void he_cells(double* __restrict f0, double* __restrict f1, double* __restrict f2,
                                            const double* __restrict e_y, const double* __restrict h_y, double cx_h,
                                            double cy_h, double cy_e, double zz, double dt, const FlatRun& flat,
                                            const RowTerms* t0, const RowTerms* t1, std::size_t from,
                                            std::size_t to) {
    FlatRun hk;
    hk.cx = cx_h;
    const Flats<4> k4(flat), h4(hk);
    const Flats<1> k1(flat), h1(hk);
    if (!t0 && !t1) {
        // No terms: one run, without sorting the cells into runs.
        const Sink none;
        if (from < to) he_run<InPlane, 0>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, none, none, from, to);
        return;
    }
    const Sink s0 = sink(t0), s1 = sink(t1);
    const unsigned many = (t0 && t0->frequencies > 1) || (t1 && t1->frequencies > 1) ? 4u : 0u;
    // Two steps' terms: one frequency, and every adding component with the
    // step before's phasor.
    const unsigned two = (t0 && t0->before) || (t1 && t1->before) ? 8u : 0u;
    TAV_ASSERT(!two || (!many && (!t0 || t0->before) && (!t1 || t1->before)),
               "two steps' terms for every component, at one frequency");
    // Sums in the planar layout: every adding component's, at one frequency.
    const unsigned planar = (t0 && t0->planar) || (t1 && t1->planar) ? 16u : 0u;
    TAV_ASSERT(!planar || (!many && (!t0 || t0->planar) && (!t1 || t1->planar)),
               "planar sums for every component, at one frequency");
    for (std::size_t i = from, end = 0; i < to; i = end) {
        unsigned adds = 0;
        end = run_of_terms<2>({t0, t1}, i, to, adds);
        switch (adds | many | (adds != 0 ? two | planar : 0u)) {
            case 0: case 4: he_run<InPlane, 0>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 1: he_run<InPlane, 1>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 2: he_run<InPlane, 2>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 3: he_run<InPlane, 3>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 5: he_run<InPlane, 5>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 6: he_run<InPlane, 6>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 7: he_run<InPlane, 7>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 9: he_run<InPlane, 9>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 10: he_run<InPlane, 10>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 11: he_run<InPlane, 11>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 17: he_run<InPlane, 17>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 18: he_run<InPlane, 18>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 19: he_run<InPlane, 19>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 25: he_run<InPlane, 25>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            case 26: he_run<InPlane, 26>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
            default: he_run<InPlane, 27>(f0, f1, f2, e_y, h_y, k4, h4, k1, h1, cy_h, cy_e, zz, dt, s0, s1, i, end); break;
        }
    }
}

}  // namespace

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void he_cells_in_plane(
    double* __restrict hz, double* __restrict ex, double* __restrict ey, const double* __restrict ex_y,
    const double* __restrict hz_y, double cx_h, double cy_h, double cy_e, double cz_e, double dt, const FlatRun& flat,
    std::size_t from, std::size_t to, const RowTerms* tx, const RowTerms* ty) {
    he_cells<true>(hz, ex, ey, ex_y, hz_y, cx_h, cy_h, cy_e, (0.0 - 0.0) * cz_e, dt, flat, tx, ty, from, to);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void he_cells_out_of_plane(
    double* __restrict hx, double* __restrict hy, double* __restrict ez, const double* __restrict ez_y,
    const double* __restrict hx_y, double cx_h, double cy_h, double cz_h, double cy_e, double dt, const FlatRun& flat,
    std::size_t from, std::size_t to, const RowTerms* tz) {
    he_cells<false>(hx, hy, ez, ez_y, hx_y, cx_h, cy_h, cy_e, (0.0 - 0.0) * cz_h, dt, flat, tz, nullptr, from, to);
}

}  // namespace rows

void curl_update(const fdfd::three::Grid3d& grid, Vec3& target, const Vec3& source, const Stencil& stencil,
                 const CellCoefficients* cells, double dt, Polarization polarization) {
    curl_update_rows(grid, target, source, stencil, cells, dt, polarization, 0, grid.ny * grid.nz);
}

void curl_update_rows(const fdfd::three::Grid3d& grid, Vec3& target, const Vec3& source, const Stencil& stencil,
                      const CellCoefficients* cells, double dt, Polarization polarization, std::size_t first_row,
                      std::size_t end_row) {
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    const std::size_t nz = grid.nz;
    const std::size_t n = nx * ny * nz;
    TAV_ASSERT(nx > 0 && ny > 0 && nz > 0, "the curl update needs cells along every axis");
    for (std::size_t c = 0; c < 3; ++c) {
        TAV_ASSERT(target[c].size() == n && source[c].size() == n, "field lists of the grid's size");
        TAV_ASSERT(stencil.offsets[c].size() == grid.count(fdfd::three::axis_of(c)) &&
                       stencil.coefficients[c].size() == stencil.offsets[c].size(),
                   "stencil tables of the axes' sizes");
        if (cells)
            TAV_ASSERT(cells->masks[c].size() == n && cells->e_coefficients[c].size() == n,
                       "cell coefficients of the grid's size");
    }
    TAV_ASSERT(stencil.zero_row.size() >= nx, "a zero row of nx values");
    const bool forward = stencil.field == Field::H;
    TAV_ASSERT(forward == (cells == nullptr), "cell coefficients exactly for the E update");
    if (polarization != Polarization::Both)
        TAV_ASSERT(nz == 1 && stencil.offsets[2][0] == Offset{0}, "one set stepped on a one-cell periodic z axis");

    CurlFields fields;
    for (std::size_t c = 0; c < 3; ++c) {
        fields.f[c] = target[c].data();
        fields.g[c] = source[c].data();
        if (cells) {
            fields.masks[c] = cells->masks[c].data();
            fields.e_coefficients[c] = cells->e_coefficients[c].data();
        }
    }
    if (cells) {
        TAV_ASSERT(!cells->shared || cells->shared->fits(cells->masks, cells->e_coefficients),
                   "shared rows found for these coefficient lists");
        fields.shared = cells->shared;
        if (polarization != Polarization::Both)
            fields.flat_cx = longest_flat_run(stencil.coefficients[0].data(), nx);
    }
    TAV_ASSERT(first_row <= end_row && end_row <= ny * nz, "rows of the grid");
    pool::for_chunks(end_row - first_row, rows_per_chunk(nx), [&](std::size_t first, std::size_t end) {
        const kernel::FlushSubnormals flush;
        for (std::size_t row = first_row + first; row < first_row + end; ++row)
            curl_row(stencil, fields, row % ny, row / ny, nx, ny, dt, polarization);
    });
}

namespace {
// Flat runs shorter than this are read as lists.
constexpr std::size_t kShortestFlatRun = 8;
}  // namespace

void curl_row(const Stencil& stencil, const CurlFields& fields, std::size_t y, std::size_t z, std::size_t nx,
              std::size_t ny, double dt, Polarization polarization) {
    const bool forward = stencil.field == Field::H;
    const std::size_t t = (y + ny * z) * nx;
    const auto& g = fields.g;
    const auto& f = fields.f;
    const double* zero = stencil.zero_row.data();
    const Offset& oy = stencil.offsets[1][y];
    const Offset& oz = stencil.offsets[2][z];
    const double* gx_y = oy ? g[0] + (static_cast<std::ptrdiff_t>(t) + *oy) : zero;
    const double* gz_y = oy ? g[2] + (static_cast<std::ptrdiff_t>(t) + *oy) : zero;
    const double* gx_z = oz ? g[0] + (static_cast<std::ptrdiff_t>(t) + *oz) : zero;
    const double* gy_z = oz ? g[1] + (static_cast<std::ptrdiff_t>(t) + *oz) : zero;
    const double* cx = stencil.coefficients[0].data();
    const double cy = stencil.coefficients[1][y];
    const double cz = stencil.coefficients[2][z];
    const Offset x_end = stencil.offsets[0][forward ? nx - 1 : 0];
    // The E coefficients of the row: a shared copy where the row has one.
    std::array<const double*, 3> m{};
    std::array<const double*, 3> e{};
    if (!forward) {
        const std::size_t r = y + ny * z;
        for (std::size_t c = 0; c < 3; ++c) {
            m[c] = fields.masks[c] + t;
            e[c] = fields.e_coefficients[c] + t;
            if (fields.shared) {
                m[c] = fields.shared->mask(c, r, m[c]);
                e[c] = fields.shared->coefficient(c, r, e[c]);
            }
        }
    }
    TAV_ASSERT((!forward && polarization != Polarization::Both) ||
                   (!fields.terms[0] && !fields.terms[1] && !fields.terms[2]),
               "terms added by the E rows of one set only");
    // The E rows of one set read a run where the row's shared copies and the
    // x coefficients are flat as its values.
    FlatRun flat;
    const FlatRun* flat_run = nullptr;
    if (!forward && polarization != Polarization::Both && fields.shared) {
        const std::size_t r = y + ny * z;
        Run run = fields.flat_cx;
        const auto narrow = [&run](Run other) {
            run.from = run.from > other.from ? run.from : other.from;
            run.to = run.to < other.to ? run.to : other.to;
        };
        for (std::size_t c = 0; c < 3; ++c) {
            if (!steps_component(polarization, Field::E, c)) continue;
            narrow(fields.shared->mask_run(c, r));
            narrow(fields.shared->coefficient_run(c, r));
        }
        if (run.to >= run.from + kShortestFlatRun) {
            flat.from = run.from;
            flat.to = run.to;
            flat.cx = cx[run.from];
            for (std::size_t c = 0; c < 3; ++c) {
                if (!steps_component(polarization, Field::E, c)) continue;
                flat.masks[c] = m[c][run.from];
                flat.e_coefficients[c] = e[c][run.from];
            }
            flat_run = &flat;
        }
    }
    if (polarization == Polarization::InPlane) {
        if (forward)
            h_row_in_plane(f[2] + t, g[0] + t, g[1] + t, gx_y, cx, cy, nx, dt, x_end);
        else
            e_row_in_plane(f[0] + t, f[1] + t, g[2] + t, gz_y, cx, cy, cz, nx, m[0], m[1], e[0], e[1], x_end,
                           fields.terms[0], fields.terms[1], flat_run);
        return;
    }
    if (polarization == Polarization::OutOfPlane) {
        if (forward)
            h_row_out_of_plane(f[0] + t, f[1] + t, g[2] + t, gz_y, cx, cy, cz, nx, dt, x_end);
        else
            e_row_out_of_plane(f[2] + t, g[0] + t, g[1] + t, gx_y, cx, cy, nx, m[2], e[2], x_end, fields.terms[2],
                               flat_run);
        return;
    }
    if (forward) {
        h_row(f[0] + t, f[1] + t, f[2] + t, g[0] + t, g[1] + t, g[2] + t, gx_y, gz_y, gx_z, gy_z, cx, cy, cz, nx, dt,
              x_end);
    } else {
        e_row(f[0] + t, f[1] + t, f[2] + t, g[0] + t, g[1] + t, g[2] + t, gx_y, gz_y, gx_z, gy_z, cx, cy, cz, nx,
              m[0], m[1], m[2], e[0], e[1], e[2], x_end);
    }
}

}  // namespace fdtd::kernel
