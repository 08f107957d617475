// src/fdfd/fdfd.hpp — the two-dimensional frequency-domain solver: a grid of
// cells in the x-y plane with one complex field value per cell (E or H along
// z), stretched-coordinate PMLs or Bloch-periodic ends per axis, averaged
// permittivity and the five-point operator, factorized once per wavelength;
// port modes, mode sources, solves, residuals and the S-matrix.
//
// Time dependence exp(−iωt), c = 1, lengths in µm, k0 = 2π/λ.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "backend/choice.hpp"
#include "error/error.hpp"
#include "fdfd/boundary.hpp"
#include "fdfd/direct.hpp"
#include "fdfd/krylov.hpp"
#include "fdfd/ports.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"

namespace fdfd {

// Cell (ix, iy) spans [x0 + ix·dx, x0 + (ix + 1)·dx] × [y0 + iy·dy, …]; it is
// unknown k = ix + nx·iy.
struct Grid2d {
    std::size_t nx = 0;
    std::size_t ny = 0;
    double dx = 0.0;
    double dy = 0.0;
    double x0 = 0.0;
    double y0 = 0.0;
    std::size_t cells() const { return nx * ny; }  // valid once `check` passed
};

struct Boundaries2d {
    AxisBoundary2d x = Pml{};
    AxisBoundary2d y = Pml{};
    Grading grading;  // the PMLs' target reflection R and order m (no real stretch)
};

// The relative permittivity at (x, y) in µm.
using Permittivity = std::function<double(double, double)>;

// The grid and boundaries' checks.
error::Result<void> check(const Grid2d& grid, const Boundaries2d& boundaries);

// The stretch factor s = 1 + iσ along one axis at coordinate x.
Complex stretch(const AxisBoundary2d& axis, std::size_t cells, double step, double corner, double x, double k0,
                const Boundaries2d& boundaries);

struct Averaged {
    std::vector<Complex> cells;    // E along z: one per cell
    std::vector<Complex> x_faces;  // H along z: (nx + 1)·ny, face (i, iy) at iy·(nx + 1) + i
    std::vector<Complex> y_faces;  // H along z: nx·(ny + 1), face (ix, j) at j·nx + ix
};

// Sub-cell averages of the permittivity (8 × 8 samples per box): arithmetic
// per cell with E along z; per face, harmonic across the face and arithmetic
// along it, with H along z. The grid must have passed `check`.
Averaged averaged(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon);
// The same, asking `until` once per row of cells or faces: stopped once it
// says yes.
halt::Outcome<Averaged> averaged_until(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon,
                                       const halt::Ask& until);

// The five-point operator as triplets, in cell order (west, east, south,
// north, diagonal per row).
std::vector<Triplet> assemble(const Grid2d& grid, bool h_along_z, std::span<const Complex> cells,
                              std::span<const Complex> x_faces, std::span<const Complex> y_faces, double k0,
                              const Boundaries2d& boundaries);

// A solved field.
struct Field2d {
    std::vector<Complex> values;  // one per cell
    std::vector<Complex> x_faces;
    std::vector<Complex> y_faces;
    Grid2d grid;
    double k0 = 0.0;
    bool h_along_z = false;

    // Forward and backward amplitudes (A, B) of the mode at its port line:
    // the field there is A + B, one cell further A·e + B/e, e = exp(iβdx).
    // The mode must lie on this field's grid (asserted).
    std::pair<Complex, Complex> mode_amplitudes(const ports::PortMode& mode) const;
};

// The same amplitudes read from a field's values alone (one per cell of the
// grid).
std::pair<Complex, Complex> mode_amplitudes(std::span<const Complex> values, const Grid2d& grid,
                                            const ports::PortMode& mode);

class Solver2d {
public:
    Solver2d(Solver2d&&) noexcept = default;
    Solver2d& operator=(Solver2d&&) noexcept = default;
    // After a stop, the factors and the operator go to the thread's deferred
    // releases (see reclaim::Releases).
    ~Solver2d();

    // Chooses the backend for the problem, then `build`s. `until`, when
    // set, is asked as the factorization goes on (see `direct::Direct::make`);
    // once it answers true the call is stopped.
    static halt::Outcome<Solver2d> new_on(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon,
                                          const Boundaries2d& boundaries, const backend::Choice& choice,
                                          double wavelength_um, const halt::Ask& until = {});
    // Builds with a given plan (the next wavelength of a sweep reuses the
    // previous solver's `plan()`).
    static halt::Outcome<Solver2d> build(const Grid2d& grid, bool h_along_z, const Permittivity& epsilon,
                                         const Boundaries2d& boundaries, direct::Plan plan, double wavelength_um,
                                         const halt::Ask& until = {});
    // Checks the averaged values, assembles and factorizes.
    static halt::Outcome<Solver2d> finish(const Grid2d& grid, bool h_along_z, const Boundaries2d& boundaries,
                                          Averaged values, direct::Plan plan, double k0,
                                          const halt::Ask& until = {});

    // A·v from triplets; every index must be below v.size() (asserted).
    static std::vector<Complex> apply(std::span<const Triplet> triplets, std::span<const Complex> v);

    // Up to `count` modes of the port line in `column`, rows [first, end).
    error::Result<std::vector<ports::PortMode>> port_modes_within(std::size_t column, std::size_t first,
                                                                  std::size_t end, std::size_t count) const;
    // The source that launches the mode from its line in the direction.
    std::vector<Complex> mode_source(const ports::PortMode& mode, ports::Direction direction) const;
    // x with A x = b, after one step of refinement. `until`, when set, is
    // asked between the solve and its refinement; once it says yes the call
    // is stopped.
    halt::Outcome<Field2d> solve_system(std::span<const Complex> b, const halt::Ask& until = {}) const;
    // ‖b − A x‖₂ / ‖b‖₂ (the denominator at least 2^−1022).
    error::Result<double> residual(const Field2d& field, std::span<const Complex> b) const;
    // The power-normalised scattering matrix of the ports, by rows:
    // entry [q][p] is the outgoing wave at q for a unit incoming wave at p.
    // `until`, when set, is asked before each port's solve and its
    // refinement; once it says yes the call is stopped.
    halt::Outcome<std::vector<std::vector<Complex>>> s_matrix(std::span<const ports::Port> ports,
                                                              const halt::Ask& until = {}) const;

    const Grid2d& grid() const { return grid_; }
    const Boundaries2d& boundaries() const { return boundaries_; }
    bool h_along_z() const { return h_along_z_; }
    double k0() const { return k0_; }
    const std::vector<Complex>& cells() const { return cells_; }
    const std::vector<Complex>& x_faces() const { return x_faces_; }
    const std::vector<Complex>& y_faces() const { return y_faces_; }
    const std::vector<Triplet>& triplets() const { return triplets_; }
    const direct::Direct& factorization() const { return direct_; }
    // The plan for the next wavelength: same backend, analysis reused.
    direct::Plan plan() const { return direct_.plan(); }

private:
    Solver2d(direct::Direct d) : direct_(std::move(d)) {}
    // The values of `solve_system`, without the field's copies of the faces.
    halt::Outcome<std::vector<Complex>> solve_values(std::span<const Complex> b,
                                                     const halt::Ask& until = {}) const;

    Grid2d grid_;
    Boundaries2d boundaries_;
    bool h_along_z_ = false;
    double k0_ = 0.0;
    std::vector<Complex> cells_;
    std::vector<Complex> x_faces_;
    std::vector<Complex> y_faces_;
    std::vector<Triplet> triplets_;
    direct::Direct direct_;
};

// The grid positions of the unknowns handed to the backend: cell k at
// (k mod nx, k div nx, 0), in cells.
std::vector<direct::Point> positions(const Grid2d& grid);

}  // namespace fdfd
