// src/fdtd/kernel/stencil.hpp — the leapfrog curl update of one field from
// the other, in parallel chunks of whole rows.
//
//   H ← H − dt·(∇×E)                      forward differences
//   E ← masks·E + e_coefficients·(∇×H)    backward differences
//
// A stencil holds, per axis and position, the offset to the neighbour that a
// difference reads (periodic wraps and walls are in the offsets: an absent
// offset reads zero) and the derivative coefficient (1/κ)/d, so that the
// inner loops only subtract and multiply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/profile.hpp"

namespace fdtd {

// Three component lists (x, y, z) of nx·ny·nz doubles each, x fastest.
using Vec3 = std::array<std::vector<double>, 3>;

namespace kernel {

struct Stencil {
    std::array<OffsetTable, 3> offsets;                 // per axis and position
    std::array<std::vector<double>, 3> coefficients;    // per axis and position: (1/κ)/d
    std::vector<double> zero_row;                       // nx zeros, read for an absent neighbour row
    Field field = Field::E;                             // E: backward, H: forward differences

    static Stencil make(const fdfd::three::Grid3d& grid, Field field, std::array<OffsetTable, 3> offsets,
                        std::array<std::vector<double>, 3> coefficients);
};

// The components an update steps. On a one-cell periodic z axis (offset 0,
// so every z difference is exactly zero) the fields split into two sets that
// never meet: Ex, Ey, Hz (`InPlane`) and Ez, Hx, Hy (`OutOfPlane`). A set
// that holds only zeros and that nothing drives stays zero, so it need not be
// stepped; the other set's updates then read it as zero, giving the same bits
// as stepping all six.
enum class Polarization : std::uint8_t { Both, InPlane, OutOfPlane };

// Whether the update of component c of `field` runs under p.
constexpr bool steps_component(Polarization p, Field field, std::size_t c) {
    if (p == Polarization::Both) return true;
    const bool in_plane = (field == Field::E) == (c < 2);
    return in_plane == (p == Polarization::InPlane);
}

// Rows per chunk of the curl update: ceil(4096 / nx), at least 1.
std::size_t rows_per_chunk(std::size_t nx);

class SharedRows;

// The per-cell E coefficients: the factor of the old value and of the curl,
// and optionally the table of their rows kept once (found for these lists).
struct CellCoefficients {
    const Vec3& masks;
    const Vec3& e_coefficients;
    const SharedRows* shared = nullptr;
};

// Updates `target` from the curl of `source`. The H update passes no cell
// coefficients, the E update (masks, e_coefficients). Under a polarization
// other than `Both` the grid has one cell along z, whose offset is 0.
void curl_update(const fdfd::three::Grid3d& grid, Vec3& target, const Vec3& source, const Stencil& stencil,
                 const CellCoefficients* cells, double dt, Polarization polarization = Polarization::Both);
// The same for the rows [first, end) of the ny·nz rows only (y fastest): the
// rows of a whole update, each with the same bits.
void curl_update_rows(const fdfd::three::Grid3d& grid, Vec3& target, const Vec3& source, const Stencil& stencil,
                      const CellCoefficients* cells, double dt, Polarization polarization, std::size_t first,
                      std::size_t end);

// The terms of a running transform that an E row update adds as it writes
// the new values, while they are in registers: the new value v of every cell
// i of [from, to) not listed in `skip` adds v·phasors[k] to
// sums[k·volume + i − from] for k < frequencies (the step's phasors, 1 or 2
// of them), the real product and then the imaginary one, as the transform's
// own loop adds a step's term. The caller leaves out the cells that a later
// correction of the same half step changes (slabs, injections).
struct RowTerms {
    static constexpr std::size_t most_frequencies = 2;
    Complex* sums = nullptr;
    std::size_t volume = 0;
    const Complex* phasors = nullptr;
    std::size_t frequencies = 0;
    std::size_t from = 0, to = 0;
    static constexpr std::size_t most_skipped = 4;
    std::array<std::size_t, most_skipped> skip{};   // ascending
    std::size_t skipped = 0;
    // The one-pass row update of both halves (`he_cells_*`) only: the
    // phasor of the step before (one frequency), whose term each cell's old
    // value adds first, then its new value its own, the two steps' terms in
    // step order. The pass reads the old value as the step before left it;
    // null: none.
    const Complex* before = nullptr;
    // Sums in a series' planar layout (one frequency only): cell i's real
    // part at planar[i − from], its imaginary part `width` further on (the
    // box's row width); `sums` is then unused. Null: the plain layout.
    double* planar = nullptr;
    std::size_t width = 0;

    // Whether cell i adds its term.
    bool adds(std::size_t i) const;
    // The first cell after i where `adds` may change (SIZE_MAX past the end).
    std::size_t next_change(std::size_t i) const;
};

// A run of cells [from, to) of a row whose x coefficient and whose E
// coefficients are each one value along the run, bit for bit (a row inside
// one material): the E update reads them as those values instead of as
// per-cell lists, with the same bits. `to` ≤ `from`: no such run.
struct FlatRun {
    std::size_t from = 0, to = 0;
    double cx = 0;
    std::array<double, 3> masks{}, e_coefficients{};
};

// The longest run [from, to) of n values that are all equal bit for bit
// (the first such run on ties; empty when n is 0).
struct Run {
    std::size_t from = 0, to = 0;
};
Run longest_flat_run(const double* v, std::size_t n);

// What the curl update of a row reads and writes: the updated field `f`,
// the other field `g`, and for the E update the cell coefficients (left null
// for the H update) with their shared rows, if any, and per component the
// terms the update adds (one-cell periodic z axis only; null: none).
struct CurlFields {
    std::array<double*, 3> f{};
    std::array<const double*, 3> g{};
    std::array<const double*, 3> masks{};
    std::array<const double*, 3> e_coefficients{};
    const SharedRows* shared = nullptr;
    std::array<const RowTerms*, 3> terms{};
    // The longest flat run of the E stencil's x coefficients (E update of one
    // set only; empty: the rows read every cell's coefficients).
    Run flat_cx;
};

// The curl update of row (y, z) of an nx × ny × nz grid: its neighbour rows
// and coefficients looked up in the stencil, then `h_row` or `e_row` as the
// stencil's field says.
void curl_row(const Stencil& stencil, const CurlFields& fields, std::size_t y, std::size_t z, std::size_t nx,
              std::size_t ny, double dt, Polarization polarization = Polarization::Both);

// One row of the H update (forward differences) and of the E update
// (backward differences): `f*` the updated row, `g*` the other field's row,
// `g*_y` / `g*_z` its neighbour rows along y and z (the zero row when
// absent), `cx` the x coefficients, `cy` / `cz` those of the row, `x_end` the
// x offset at the row's end cell (last for H, first for E).
inline namespace rows {
void h_row(double* __restrict fx, double* __restrict fy, double* __restrict fz, const double* __restrict gx,
           const double* __restrict gy, const double* __restrict gz, const double* __restrict gx_y,
           const double* __restrict gz_y, const double* __restrict gx_z, const double* __restrict gy_z,
           const double* __restrict cx, double cy, double cz, std::size_t nx, double dt, Offset x_end);
void e_row(double* __restrict fx, double* __restrict fy, double* __restrict fz, const double* __restrict gx,
           const double* __restrict gy, const double* __restrict gz, const double* __restrict gx_y,
           const double* __restrict gz_y, const double* __restrict gx_z, const double* __restrict gy_z,
           const double* __restrict cx, double cy, double cz, std::size_t nx, const double* __restrict mx,
           const double* __restrict my, const double* __restrict mz, const double* __restrict ex,
           const double* __restrict ey, const double* __restrict ez, Offset x_end);
// The same rows for one set of a one-cell z axis, the other set read as zero:
// H of Hz from Ex, Ey; E of Ex, Ey from Hz; H of Hx, Hy from Ez; E of Ez from
// Hx, Hy. `cz` enters only where the full row multiplies a zero difference by
// it. The E rows add the terms `tx`, `ty`, `tz` of their components, when
// given, and read the coefficients of the cells of `flat` (inside [1, nx))
// as its values.
void h_row_in_plane(double* __restrict fz, const double* __restrict gx, const double* __restrict gy,
                    const double* __restrict gx_y, const double* __restrict cx, double cy, std::size_t nx, double dt,
                    Offset x_end);
void e_row_in_plane(double* __restrict fx, double* __restrict fy, const double* __restrict gz,
                    const double* __restrict gz_y, const double* __restrict cx, double cy, double cz, std::size_t nx,
                    const double* __restrict mx, const double* __restrict my, const double* __restrict ex,
                    const double* __restrict ey, Offset x_end, const RowTerms* tx = nullptr,
                    const RowTerms* ty = nullptr, const FlatRun* flat = nullptr);
void h_row_out_of_plane(double* __restrict fx, double* __restrict fy, const double* __restrict gz,
                        const double* __restrict gz_y, const double* __restrict cx, double cy, double cz,
                        std::size_t nx, double dt, Offset x_end);
void e_row_out_of_plane(double* __restrict fz, const double* __restrict gx, const double* __restrict gy,
                        const double* __restrict gx_y, const double* __restrict cx, double cy, std::size_t nx,
                        const double* __restrict mz, const double* __restrict ez, Offset x_end,
                        const RowTerms* tz = nullptr, const FlatRun* flat = nullptr);

// The H row of Hz and then the E row of Ex, Ey of one row of a one-cell z
// axis in one pass, for a row whose x ends are walls (no x offset at either
// end), over parts of the row: `h_cells_in_plane` and `e_cells_in_plane` the
// cells [from, to) of one half with every cell's coefficients (the last H
// cell and the first E cell with the wall's zero), `he_cells_in_plane` the
// cells [from, to) (0 < from, to < nx) of both halves, each cell's H and
// then its E, with the flat values `flat` (its run holding [from, to)) and
// `cx_h` (the H stencil's x coefficient there). The E update of a cell reads
// the new H of the cell and of the one before it, the H update the old E of
// the cell and of the one after it, so the pass gives each cell the values
// of the two row functions called one after the other. The pass adds the
// terms `tx`, `ty`, `tz` (inside [from, to)) as the E rows do.
void h_cells_in_plane(double* __restrict fz, const double* __restrict gx, const double* __restrict gy,
                      const double* __restrict gx_y, const double* __restrict cx, double cy, std::size_t nx,
                      double dt, std::size_t from, std::size_t to);
void e_cells_in_plane(double* __restrict fx, double* __restrict fy, const double* __restrict gz,
                      const double* __restrict gz_y, const double* __restrict cx, double cy, double cz,
                      const double* __restrict mx, const double* __restrict my, const double* __restrict ex,
                      const double* __restrict ey, std::size_t from, std::size_t to);
void he_cells_in_plane(double* __restrict hz, double* __restrict ex, double* __restrict ey,
                       const double* __restrict ex_y, const double* __restrict hz_y, double cx_h, double cy_h,
                       double cy_e, double cz_e, double dt, const FlatRun& flat, std::size_t from, std::size_t to,
                       const RowTerms* tx = nullptr, const RowTerms* ty = nullptr);
// The same for Ez, Hx, Hy: H of Hx, Hy then E of Ez (`ez_y` the Ez row that
// the H update reads as its y neighbour, `hx_y` the Hx row the E update
// reads).
void h_cells_out_of_plane(double* __restrict fx, double* __restrict fy, const double* __restrict gz,
                          const double* __restrict gz_y, const double* __restrict cx, double cy, double cz,
                          std::size_t nx, double dt, std::size_t from, std::size_t to);
void e_cells_out_of_plane(double* __restrict fz, const double* __restrict gx, const double* __restrict gy,
                          const double* __restrict gx_y, const double* __restrict cx, double cy,
                          const double* __restrict mz, const double* __restrict ez, std::size_t from, std::size_t to);
void he_cells_out_of_plane(double* __restrict hx, double* __restrict hy, double* __restrict ez,
                           const double* __restrict ez_y, const double* __restrict hx_y, double cx_h, double cy_h,
                           double cz_h, double cy_e, double dt, const FlatRun& flat, std::size_t from,
                           std::size_t to, const RowTerms* tz = nullptr);
}  // namespace rows

}  // namespace kernel
}  // namespace fdtd
