// src/fdfd/fdfd.cpp — grid and boundary checks, permittivity averaging, the
// five-point operator, the solver's construction, solves and residuals.
#include "fdfd/fdfd.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace fdfd {

namespace {

constexpr double kTwoPi = 6.283185307179586;

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// Cells of the grid and entries of the operator that can be held, or an
// error.
error::Result<std::size_t> checked_cells(const Grid2d& grid) {
    // The larger face list has n + max(nx, ny) entries: 100 x 50 cells make 5000 cells and 100 ·
    // 51 = 5100 faces along y. Five triplets for each of that many bounds the operator too. An
    // overflow in any step leaves `bytes` empty and is refused like a size over the limit.
    auto n = checked::mul(grid.nx, grid.ny);
    auto faces = n ? checked::add(*n, std::max(grid.nx, grid.ny)) : std::nullopt;
    auto bytes = faces ? checked::mul<std::size_t>(*faces, 5 * sizeof(Triplet)) : std::nullopt;
    if (!bytes || *bytes > (std::size_t{1} << 46))
        return error::invalid("fdfd grid", text::fmt("{} x {} cells are more than can be held", grid.nx, grid.ny));
    return *n;
}

// The three lists are indexed by the cell along one axis. The stretch depends on that coordinate
// alone, so assemble() can reuse one set for each row or column of the grid.
struct AxisStretch {
    std::vector<Complex> centre, low, high;  // at the cell centre and its two faces
};

AxisStretch axis_stretch(const AxisBoundary2d& axis, std::size_t n, double d, double corner, double k0,
                         const Boundaries2d& b) {
    AxisStretch s;
    s.centre.resize(n);
    s.low.resize(n);
    s.high.resize(n);
    // high[i] and low[i + 1] belong to the same face, shared by two neighbouring cells.
    for (std::size_t i = 0; i < n; ++i) {
        const double c = corner + (static_cast<double>(i) + 0.5) * d;
        s.centre[i] = stretch(axis, n, d, corner, c, k0, b);
        s.low[i] = stretch(axis, n, d, corner, c - d / 2, k0, b);
        s.high[i] = stretch(axis, n, d, corner, c + d / 2, k0, b);
    }
    return s;
}

double norm2(std::span<const Complex> v) {
    double s = 0.0;
    for (const Complex& z : v) s += z.real() * z.real() + z.imag() * z.imag();
    return std::sqrt(s);
}

}  // namespace

// Guards the arithmetic of the functions below, which divide by the steps and turn cell counts
// into lengths without testing them again.
error::Result<void> check(const Grid2d& grid, const Boundaries2d& boundaries) {
    const bool steps = std::isfinite(grid.dx) && grid.dx > 0 && std::isfinite(grid.dy) && grid.dy > 0;
    if (grid.nx == 0 || grid.ny == 0 || !steps)
        return error::invalid("fdfd grid", text::fmt("needs cells and positive steps, got {} x {} cells of {} x {} um",
                                                     grid.nx, grid.ny, grid.dx, grid.dy));
    if (!std::isfinite(grid.x0) || !std::isfinite(grid.y0))
        return error::invalid("fdfd grid", "its corner must be finite");
    // The grading is checked even when both axes are Bloch and no layer makes use of it.
    TAV_TRY_VOID(check_grading(boundaries.grading));
    TAV_TRY_VOID(check_axis(boundaries.x, grid.nx));
    TAV_TRY_VOID(check_axis(boundaries.y, grid.ny));
    return {};
}

// Turns layer thicknesses from cells into µm for pml_stretch(). Bloch ends have no layers, so
// their factor is 1 everywhere. With 100 cells of 0.02 µm and 10 low cells, the axis is 2 µm long
// and the low layer 0.2 µm thick.
Complex stretch(const AxisBoundary2d& axis, std::size_t cells, double step, double corner, double x, double k0,
                const Boundaries2d& boundaries) {
    const Pml* p = pml_of(axis);
    if (p == nullptr) return Complex(1.0, 0.0);
    const double l_lo = static_cast<double>(p->low) * step, l_hi = static_cast<double>(p->high) * step;
    const double hi = corner + static_cast<double>(cells) * step;
    return pml_stretch(x, corner, hi, l_lo, l_hi, boundaries.grading, k0);
}

Averaged averaged(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon) {
    // The outcome is unwrapped without a test because averaged_until() returns either values or a
    // stop, and no stop is asked for here.
    return *halt::unstopped(averaged_until(grid, h_along_z, epsilon, {}));
}

// Samples epsilon on 8 × 8 points for each value. Without H along z it fills `cells` with plain
// means; with it, it fills the two face lists and leaves `cells` empty. finish() asserts exactly
// this split. The stop is asked once per grid row.
halt::Outcome<Averaged> averaged_until(const Grid2d& g, bool h_along_z, const Permittivity& epsilon,
                                       const halt::Ask& until) {
    constexpr int kSamples = 8;
    const auto halted = [&until] { return until(); };
    // Sample points are the midpoints of eight equal parts, from -0.4375 to 0.4375 of a step, so
    // none falls on the edge of the averaged square.
    auto offset = [](int a) { return (static_cast<double>(a) + 0.5) / kSamples - 0.5; };
    Averaged out;
    if (!h_along_z) {
        out.cells.reserve(g.nx * g.ny);
        for (std::size_t iy = 0; iy < g.ny; ++iy) {
            if (halted()) return halt::stopped;
            const double yc = g.y0 + (static_cast<double>(iy) + 0.5) * g.dy;
            for (std::size_t ix = 0; ix < g.nx; ++ix) {
                const double xc = g.x0 + (static_cast<double>(ix) + 0.5) * g.dx;
                double sum = 0.0;
                for (int a = 0; a < kSamples; ++a) {
                    const double x = xc + offset(a) * g.dx;
                    for (int b = 0; b < kSamples; ++b) sum += epsilon(x, yc + offset(b) * g.dy);
                }
                // The 64 is kSamples squared and has to change with it.
                out.cells.emplace_back(sum / 64.0, 0.0);
            }
        }
        return out;
    }
    // Harmonic mean along the slice direction, arithmetic across slices.
    auto face = [&](double xc, double yc, bool slices_along_x) {
        // `a` counts the slices and `b` runs along one. For a face half in 1 and half in 4, slices
        // that cross the interface each give 1 / ((1 + 0.25) / 2) = 1.6, and so does the face;
        // slices that lie on one side or the other give 1 and 4, and the face 2.5.
        double outer = 0.0;
        for (int a = 0; a < kSamples; ++a) {
            double inverse = 0.0;
            for (int b = 0; b < kSamples; ++b) {
                // `slices_along_x` means that the slices are set side by side along x, so each one
                // runs along y. It is true for the x faces, where the harmonic mean is therefore
                // taken along the face.
                const double x = xc + offset(slices_along_x ? a : b) * g.dx;
                const double y = yc + offset(slices_along_x ? b : a) * g.dy;
                inverse += 1.0 / epsilon(x, y);
            }
            outer += 1.0 / (inverse / kSamples);
        }
        return Complex(outer / kSamples, 0.0);
    };
    // Each row holds nx + 1 faces, both ends included, so face i of row iy lies at iy · (nx + 1) +
    // i; assemble() relies on this order. The squares around the end faces reach almost half a
    // step outside the grid, so epsilon must give values there too.
    out.x_faces.reserve((g.nx + 1) * g.ny);
    for (std::size_t iy = 0; iy < g.ny; ++iy) {
        if (halted()) return halt::stopped;
        const double yc = g.y0 + (static_cast<double>(iy) + 0.5) * g.dy;
        for (std::size_t i = 0; i <= g.nx; ++i) out.x_faces.push_back(face(g.x0 + static_cast<double>(i) * g.dx, yc, true));
    }
    // Here each row holds nx faces and there are ny + 1 rows, so face ix of row j lies at j · nx +
    // ix.
    out.y_faces.reserve(g.nx * (g.ny + 1));
    for (std::size_t j = 0; j <= g.ny; ++j) {
        if (halted()) return halt::stopped;
        const double yc = g.y0 + static_cast<double>(j) * g.dy;
        for (std::size_t ix = 0; ix < g.nx; ++ix)
            out.y_faces.push_back(face(g.x0 + (static_cast<double>(ix) + 0.5) * g.dx, yc, false));
    }
    return out;
}

// Builds the five-point operator, the stretched second differences plus the k0² term, one row per
// cell with r = ix + nx · iy. The values must already be checked, as finish() does: the lists are
// indexed without bounds tests and the face values are divided by.
std::vector<Triplet> assemble(const Grid2d& g, bool h_along_z, std::span<const Complex> cells,
                              std::span<const Complex> x_faces, std::span<const Complex> y_faces, double k0,
                              const Boundaries2d& b) {
    const std::size_t nx = g.nx, ny = g.ny;
    const AxisStretch sx = axis_stretch(b.x, nx, g.dx, g.x0, k0, b);
    const AxisStretch sy = axis_stretch(b.y, ny, g.dy, g.y0, k0, b);
    const Bloch* bx = bloch_of(b.x);
    const Bloch* by = bloch_of(b.y);
    const double lx = static_cast<double>(nx) * g.dx, ly = static_cast<double>(ny) * g.dy;
    // A cell reached across the low end lies one period further down and takes exp(-ikL); one
    // across the high end takes exp(ikL). The zeros for PML axes aren't used, since the wrapping
    // entries are added only where a Bloch phase exists.
    const Complex down_x = bx ? std::exp(Complex(0, -bx->k * lx)) : Complex(0), up_x = bx ? std::exp(Complex(0, bx->k * lx)) : Complex(0);
    const Complex down_y = by ? std::exp(Complex(0, -by->k * ly)) : Complex(0), up_y = by ? std::exp(Complex(0, by->k * ly)) : Complex(0);
    const double dx2 = g.dx * g.dx, dy2 = g.dy * g.dy, k02 = k0 * k0;
    std::vector<Triplet> t;
    t.reserve(5 * nx * ny);
    for (std::size_t iy = 0; iy < ny; ++iy)
        for (std::size_t ix = 0; ix < nx; ++ix) {
            const std::size_t r = ix + nx * iy;
            // Without H along z the face factors stay 1, and the permittivity enters through the
            // diagonal instead.
            Complex pw(1), pe(1), ps(1), pn(1);
            if (h_along_z) {
                pw = x_faces[iy * (nx + 1) + ix];
                pe = x_faces[iy * (nx + 1) + ix + 1];
                ps = y_faces[iy * nx + ix];
                pn = y_faces[(iy + 1) * nx + ix];
            }
            // Each weight has the stretch at the cell's own centre and at the face it crosses. Two
            // neighbours share the face factor but not the centre factor, so the matrix isn't
            // symmetric inside a PML as it stands; the centre factors can be evened out by a
            // diagonal scaling.
            const Complex ww = 1.0 / (dx2 * sx.centre[ix] * sx.low[ix] * pw);
            const Complex we = 1.0 / (dx2 * sx.centre[ix] * sx.high[ix] * pe);
            const Complex ws = 1.0 / (dy2 * sy.centre[iy] * sy.low[iy] * ps);
            const Complex wn = 1.0 / (dy2 * sy.centre[iy] * sy.high[iy] * pn);
            // At a wall no entry is added, but the weight still counts in the diagonal below: that
            // is what sets the field beyond the wall to zero. On a Bloch axis of one cell the
            // neighbour is the cell itself, and of two cells both neighbours are the same one, so
            // a position can occur more than once and its values must be added, as apply() does.
            if (ix > 0) t.push_back({r, r - 1, ww});
            else if (bx) t.push_back({r, r + nx - 1, ww * down_x});
            // The wrapped column is written r + 1 - nx, in this order, so that the unsigned value
            // can't go below zero: with nx = 4, the last cell of the first row has r = 3 and gives
            // column 0.
            if (ix + 1 < nx) t.push_back({r, r + 1, we});
            else if (bx) t.push_back({r, r + 1 - nx, we * up_x});
            if (iy > 0) t.push_back({r, r - nx, ws});
            else if (by) t.push_back({r, r + nx * (ny - 1), ws * down_y});
            if (iy + 1 < ny) t.push_back({r, r + nx, wn});
            else if (by) t.push_back({r, r - nx * (ny - 1), wn * up_y});
            const Complex q = h_along_z ? Complex(k02) : k02 * cells[r];
            // The diagonal takes away the four weights, including those of neighbours that don't
            // exist.
            t.push_back({r, r, q - ww - we - ws - wn});
        }
    return t;
}

// Positions are in cells, not µm, and must follow the numbering of assemble(): with nx = 4,
// unknown 6 lies at (2, 1). Their count also sets the size of the matrix in Direct::make().
std::vector<direct::Point> positions(const Grid2d& g) {
    std::vector<direct::Point> p(g.nx * g.ny);
    for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = {static_cast<double>(k % g.nx), static_cast<double>(k / g.nx), 0.0};
    return p;
}

Solver2d::~Solver2d() {
    // A solver whose lists have been moved out has nothing large left to hand over and skips this.
    if (!triplets_.empty() || !cells_.empty())
        reclaim::release_later([this] {
            return std::tuple(std::move(cells_), std::move(x_faces_), std::move(y_faces_), std::move(triplets_),
                              std::move(direct_));
        });
}

// Picks the backend before the grid is checked, since build() does the checking. A Bloch axis
// makes the operator unsymmetric, which the automatic choice is told.
halt::Outcome<Solver2d> Solver2d::new_on(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon,
                                         const Boundaries2d& boundaries, const backend::Choice& choice,
                                         double wavelength_um, const halt::Ask& until) {
    const auto n = checked::mul(grid.nx, grid.ny);
    const bool symmetric = !wraps(boundaries.x) && !wraps(boundaries.y);
    // A cell count that overflows is passed as the largest number; the grid itself is refused
    // later, in build().
    const std::size_t unknowns = n ? *n : std::numeric_limits<std::size_t>::max();
    TAV_TRY(plan, direct::Plan::for_problem(choice, backend::auto_choice::Problem{"fdfd2d", unknowns, symmetric}));
    return build(grid, h_along_z, epsilon, boundaries, std::move(*plan), wavelength_um, until);
}

halt::Outcome<Solver2d> Solver2d::build(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon,
                                        const Boundaries2d& boundaries, direct::Plan plan, double wavelength_um,
                                        const halt::Ask& until) try {
    // The grid is checked before epsilon is sampled, so that the list sizes computed in
    // averaged_until() can't overflow. finish() checks again because it takes values that needn't
    // have come from here.
    TAV_TRY_VOID(check(grid, boundaries));
    TAV_TRY_VOID(checked_cells(grid));
    // Written as a negated comparison so that a NaN is refused as well.
    if (!(wavelength_um > 0) || !std::isfinite(wavelength_um))
        return error::invalid("fdfd", text::fmt("the wavelength must be positive and finite, got {} um", wavelength_um));
    TAV_TRY(values, averaged_until(grid, h_along_z, epsilon, until));
    return finish(grid, h_along_z, boundaries, std::move(*values), std::move(plan), kTwoPi / wavelength_um, until);
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the problem needs more memory than is free");
}

// Goes from averaged values to a finished solver: check, assemble, factorize, then store. It takes
// k0 rather than a wavelength, and the values must be laid out as averaged_until() leaves them.
halt::Outcome<Solver2d> Solver2d::finish(const Grid2d& grid, bool h_along_z, const Boundaries2d& boundaries,
                                         Averaged values, direct::Plan plan, double k0,
                                         const halt::Ask& until) try {
    TAV_TRY_VOID(check(grid, boundaries));
    if (!(k0 > 0) || !std::isfinite(k0))
        return error::invalid("fdfd", text::fmt("the vacuum wavenumber must be positive and finite, got {}", k0));
    TAV_TRY(n, checked_cells(grid));
    // For 3 x 2 cells with H along z this asks for 4 · 2 = 8 x faces and 3 · 3 = 9 y faces;
    // without it, for 6 cells and no faces.
    TAV_ASSERT(h_along_z ? values.cells.empty() && values.x_faces.size() == (grid.nx + 1) * grid.ny &&
                               values.y_faces.size() == grid.nx * (grid.ny + 1)
                         : values.cells.size() == *n && values.x_faces.empty() && values.y_faces.empty(),
               "averaged values that don't fit the grid");
    for (const auto* list : {&values.cells, &values.x_faces, &values.y_faces})
        for (const Complex& z : *list)
            if (!finite(z)) return error::invalid("fdfd permittivity", "every value must be finite");
    // assemble() divides by the face values, so a zero there would put infinities into the matrix.
    // A cell value of 0 is allowed because it is only multiplied.
    for (const auto* list : {&values.x_faces, &values.y_faces})
        for (const Complex& z : *list)
            if (z == Complex(0.0, 0.0))
                return error::invalid("fdfd permittivity",
                                      "with H along z, the permittivity on a face between cells can't be 0");
    std::vector<Triplet> a = assemble(grid, h_along_z, values.cells, values.x_faces, values.y_faces, k0, boundaries);
    const std::vector<direct::Point> where = positions(grid);
    if (until()) return halt::stopped;
    TAV_TRY(d, direct::Direct::make(a, where, std::move(plan), until));
    Solver2d s(std::move(*d));
    s.grid_ = grid;
    s.boundaries_ = boundaries;
    s.h_along_z_ = h_along_z;
    s.k0_ = k0;
    s.cells_ = std::move(values.cells);
    s.x_faces_ = std::move(values.x_faces);
    s.y_faces_ = std::move(values.y_faces);
    // The triplets are moved only after the factorization has read them. They stay with the solver
    // because refinement and residuals need the operator itself, not its factors.
    s.triplets_ = std::move(a);
    return s;
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the problem needs more memory than is free");
}

// Multiplies straight from the triplet list, so repeated positions add up and the order of the
// entries doesn't matter beyond rounding. The output has the length of v, as the operator is
// square.
std::vector<Complex> Solver2d::apply(std::span<const Triplet> triplets, std::span<const Complex> v) {
    std::vector<Complex> out(v.size());
    for (const Triplet& t : triplets) {
        TAV_ASSERT(t.row < v.size() && t.column < v.size(), "an operator entry outside the vector");
        out[t.row] += t.value * v[t.column];
    }
    return out;
}

halt::Outcome<Field2d> Solver2d::solve_system(std::span<const Complex> b,
                                              const halt::Ask& until) const try {
    TAV_TRY(x, solve_values(b, until));
    // The face lists and the grid are copied into the field, so it can be used after the solver is
    // gone. Without H along z the face lists are empty.
    return Field2d{std::move(*x), x_faces_, y_faces_, grid_, k0_, h_along_z_};
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", text::fmt("the solved field of {} cells needs more memory than is free",
                                            grid_.cells()));
}

// Solves once and then refines once: the error left by the first solve is computed from the
// triplets, solved for and added. Both solves use the same factors, so the second costs no new
// factorization.
halt::Outcome<std::vector<Complex>> Solver2d::solve_values(std::span<const Complex> b,
                                                           const halt::Ask& until) const try {
    const std::size_t n = grid_.cells();
    // The length has to be tested here, because the loops below index b up to n.
    if (b.size() != n)
        return error::invalid("fdfd source", text::fmt("needs {} values, one per cell, got {}", n, b.size()));
    for (const Complex& z : b)
        if (!finite(z)) return error::invalid("fdfd source", "every value must be finite");
    TAV_TRY(x, direct_.solve(b, until));
    if (until()) return halt::stopped;
    // The product uses the unscaled operator, so the remainder also shows what scaling and
    // rounding in the factors have cost.
    std::vector<Complex> r = apply(triplets_, *x);
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
    TAV_TRY(d, direct_.solve(r, until));
    for (std::size_t i = 0; i < n; ++i) (*x)[i] += (*d)[i];
    return x;
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", text::fmt("the solve of {} cells needs more memory than is free", grid_.cells()));
}

// Gives the size of b - A x relative to that of b. The field must have one value per cell of this
// grid, but it needn't come from this solver.
error::Result<double> Solver2d::residual(const Field2d& field, std::span<const Complex> b) const try {
    const std::size_t n = grid_.cells();
    if (b.size() != n || field.values.size() != n)
        return error::invalid("fdfd residual", text::fmt("needs {} values, one per cell", n));
    std::vector<Complex> r = apply(triplets_, field.values);
    for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
    // The tiny floor keeps a zero b from dividing by zero: a zero field then gives 0 instead of
    // NaN, and a nonzero one a huge number.
    return norm2(r) / std::max(norm2(b), 2.2250738585072014e-308);
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the residual needs more memory than is free");
}

}  // namespace fdfd
