// src/fdtd/kernel/slab.hpp — the convolutional PML: auxiliary ψ arrays in
// thin boxes at the grid's ends, advanced by their one-step recursion and
// added into the field right after the curl update of the same half step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/kernel/stencil.hpp"

namespace fdtd::kernel {

// One slab: one field kind, corrected component, axis and end of a CPML. Its
// box spans `start` … `start + count − 1` along `axis` and the whole grid
// along the two other axes; `psi` holds one value per box cell, x fastest.
struct Slab {
    std::vector<double> b;      // recursion decay per layer
    std::vector<double> a;      // recursion gain per layer
    std::vector<double> psi;    // the convolution memory
    std::size_t start = 0;
    std::size_t count = 1;
    Field field = Field::E;
    fdfd::three::Axis component = fdfd::three::Axis::X;
    fdfd::three::Axis axis = fdfd::three::Axis::Y;

    // Cells of the box.
    std::size_t box_cells(const fdfd::three::Grid3d& grid) const;
    struct SlabRows rows(const fdfd::three::Grid3d& grid);
};

// A slab seen by a kernel: its lists and the derived partner, sign and step.
struct SlabRows {
    std::span<const double> b;
    std::span<const double> a;
    unsigned component = 0;
    std::size_t start = 0;
    std::size_t count = 1;
    unsigned partner = 0;     // the source component whose difference along the axis enters
    double sign = 1;          // +1 when axis = component + 1 (mod 3), else −1
    double step = 1;          // the grid step along the axis
    std::uint8_t axis = 0;
    std::uint8_t field = 0;
    std::span<double> psi;
};

// The partner component and the sign of a slab of component c along axis u.
inline unsigned slab_partner(unsigned c, unsigned u) { return u == (c + 1) % 3 ? (c + 2) % 3 : (c + 1) % 3; }
inline double slab_sign(unsigned c, unsigned u) { return u == (c + 1) % 3 ? 1.0 : -1.0; }

// One row of a slab along y or z: ψ ← (D/d)·a + b·ψ with D the raw
// difference against the neighbour row, then the field's correction. Shared
// by the row kernel and the time-blocked kernel; defined out of line with
// restrict parameters so that it vectorises.
void slab_row_h(double* __restrict psi, double* __restrict fr, const double* __restrict gr,
                const double* __restrict nb, const double* __restrict er, std::size_t nx, double d, double ak,
                double bk, double sign, double dt);
void slab_row_e(double* __restrict psi, double* __restrict fr, const double* __restrict gr,
                const double* __restrict nb, const double* __restrict er, std::size_t nx, double d, double ak,
                double bk, double sign, double dt);
template <bool Forward>
inline void slab_row(double* psi, double* fr, const double* gr, const double* nb, const double* er, std::size_t nx,
                     double d, double ak, double bk, double sign, double dt) {
    if constexpr (Forward)
        slab_row_h(psi, fr, gr, nb, er, nx, d, ak, bk, sign, dt);
    else
        slab_row_e(psi, fr, gr, nb, er, nx, d, ak, bk, sign, dt);
}

// A run of `count` cells of one row of a slab along x whose neighbours are
// the plain step (x + 1 for H, x − 1 for E): `nb` points at the neighbour of
// the run's first cell, `a` and `b` at its first cell's layer. The same
// operations as a slab row, with the gain and decay of each cell's layer.
void slab_x_h(double* __restrict psi, double* __restrict fr, const double* __restrict gr,
              const double* __restrict nb, const double* __restrict er, const double* __restrict a,
              const double* __restrict b, std::size_t count, double d, double sign, double dt);
void slab_x_e(double* __restrict psi, double* __restrict fr, const double* __restrict gr,
              const double* __restrict nb, const double* __restrict er, const double* __restrict a,
              const double* __restrict b, std::size_t count, double d, double sign, double dt);

// The cells 0 … count − 1 of a slab along x in order, as runs [from, to)
// whose neighbours are all the plain step (x + 1 for H, x − 1 for E), and
// single cells whose neighbour is not (at the grid's ends). Found once per
// pass: the offsets do not change from row to row.
struct XRun {
    std::size_t from = 0;
    std::size_t to = 0;
    bool plain = false;
};
std::vector<XRun> x_runs(const SlabRows& s, const OffsetTable& offsets, bool forward);

// One row of a slab along x (`s.axis` 0) by its runs: ψ of its cells, then
// the field's correction. `f`, `g` and `er` are the row's (cell x at [x]);
// the plain runs go through `slab_x_h` / `slab_x_e`, the other cells one by
// one.
template <bool Forward>
void slab_x_row(const SlabRows& s, std::span<const XRun> runs, const OffsetTable& offsets, double* psi, double* f,
                const double* g, const double* er, double dt) {
    const std::size_t x0 = s.start;
    for (const XRun& r : runs) {
        const std::size_t i = r.from;
        const std::size_t x = x0 + i;
        if (r.plain) {
            if constexpr (Forward)
                slab_x_h(psi + i, f + x, g + x, g + x + 1, er + x, s.a.data() + i, s.b.data() + i, r.to - i, s.step,
                         s.sign, dt);
            else
                slab_x_e(psi + i, f + x, g + x, g + x - 1, er + x, s.a.data() + i, s.b.data() + i, r.to - i, s.step,
                         s.sign, dt);
            continue;
        }
        const Offset& o = offsets[x];
        const double nb = o ? g[static_cast<std::ptrdiff_t>(x) + *o] : 0.0;
        const double diff = Forward ? nb - g[x] : g[x] - nb;
        psi[i] = (diff / s.step) * s.a[i] + s.b[i] * psi[i];
        if constexpr (Forward)
            f[x] = f[x] - (s.sign * psi[i]) * dt;
        else
            f[x] = (s.sign * psi[i]) * er[x] + f[x];
    }
}

// Advances ψ and corrects `target` for every slab of field `kind`, in list
// order. `stencil` is that kind's (its offsets and zero row are read). The
// slabs of components the polarization does not step are left alone: their
// partners are of the same set, so their ψ stays zero. `shared`, when given,
// holds the shared rows of `e_coefficients`.
void update_slabs(const fdfd::three::Grid3d& grid, std::vector<Slab>& slabs, Field kind, Vec3& target,
                  const Vec3& source, const Vec3& e_coefficients, const Stencil& stencil, double dt,
                  Polarization polarization = Polarization::Both, const SharedRows* shared = nullptr);

}  // namespace fdtd::kernel
