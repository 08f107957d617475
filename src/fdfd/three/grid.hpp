// src/fdfd/three/grid.hpp — the vocabulary of every three-dimensional
// computation: the axis, the uniform Yee grid with its cell and field-vector
// numbering, the boundary description of a frequency-domain problem and the
// subpixel permittivity average seen by one electric-field component.
//
// Numbering. Cell (i, j, k) is i + nx·(j + ny·k), x fastest. A three-component
// field vector holds 3N entries (N = nx·ny·nz), component-major: component c
// of cell (i, j, k) is at i + nx·(j + ny·(k + nz·c)).
//
// Yee positions. E_c sits at the cell's low corner moved half a step along c;
// H_c at the corner moved half a step along both other axes; a scalar node
// (where a divergence lives) at the corner itself. All lengths are µm.
#pragma once

#include <array>
#include <bit>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/error.hpp"
#include "fdfd/boundary.hpp"

namespace fdfd::three {

using Complex = std::complex<double>;

// A coordinate axis; its text form is the capital letter.
enum class Axis : std::uint8_t { X = 0, Y = 1, Z = 2 };

inline constexpr std::array<Axis, 3> axes{Axis::X, Axis::Y, Axis::Z};

// 0, 1 or 2.
constexpr std::size_t index(Axis a) { return static_cast<std::size_t>(a); }
// The axis of number 0, 1 or 2 (taken modulo 3).
constexpr Axis axis_of(std::size_t i) { return static_cast<Axis>(i % 3); }
// The two other axes in cyclic order: (a + 1) mod 3, then (a + 2) mod 3.
constexpr std::pair<Axis, Axis> others(Axis a) { return {axis_of(index(a) + 1), axis_of(index(a) + 2)}; }
// "X", "Y" or "Z".
std::string_view name(Axis a);

// A cell (i, j, k).
using Cell = std::array<std::size_t, 3>;

// A uniform rectilinear grid: cell counts, steps (µm) and the low corner (µm).
struct Grid3d {
    std::size_t nx = 0;
    std::size_t ny = 0;
    std::size_t nz = 0;
    double dx = 0;
    double dy = 0;
    double dz = 0;
    double x0 = 0;
    double y0 = 0;
    double z0 = 0;

    // Succeeds when the grid is usable: at least one cell, finite positive
    // steps, a finite corner, and a size whose field vectors (3N complex
    // values) can be counted and addressed without overflow. Errors are
    // `InvalidValue` "fdfd grid".
    error::Result<void> check() const;

    // N = nx·ny·nz when N, 3N and the bytes of a vector of 3N complex values
    // fit a signed 64-bit count (the largest size an allocation can have);
    // nothing when any product overflows, and 0 for an empty grid.
    std::optional<std::size_t> checked_cells() const;

    // N = nx·ny·nz, unchecked: only for a grid that passed `check`.
    std::size_t cells() const { return nx * ny * nz; }
    // 3N, unchecked.
    std::size_t entries() const { return 3 * cells(); }

    std::size_t count(Axis a) const { return a == Axis::X ? nx : a == Axis::Y ? ny : nz; }
    double step(Axis a) const { return a == Axis::X ? dx : a == Axis::Y ? dy : dz; }
    double corner(Axis a) const { return a == Axis::X ? x0 : a == Axis::Y ? y0 : z0; }
    std::array<double, 3> steps() const { return {dx, dy, dz}; }

    // Cell index of (i, j, k).
    std::size_t cell_index(const Cell& c) const { return c[0] + nx * (c[1] + ny * c[2]); }
    // Flat index of component `c` at `cell` in a three-component vector.
    std::size_t flat(Axis c, const Cell& cell) const { return cell_index(cell) + cells() * index(c); }

    // Splits a flat index of a three-component vector into its component and
    // cell. The index must be below 3N and the grid non-empty (an internal
    // invariant: a failure is an assertion).
    std::pair<Axis, Cell> at(std::size_t flat_index) const;

    // Coordinate of the whole position i along `a` (x0 + i·dx) and of the
    // half position i + ½.
    double whole(Axis a, std::size_t i) const { return corner(a) + static_cast<double>(i) * step(a); }
    double half(Axis a, std::size_t i) const { return corner(a) + (static_cast<double>(i) + 0.5) * step(a); }
    // Yee position of E_c at the cell.
    std::array<double, 3> e_position(Axis c, const Cell& cell) const;

    // Text form: Grid3d { nx: 10, ny: 12, nz: 1, dx: 0.05, dy: 0.05, dz: 0.1,
    // x0: -0.25, y0: 0.0, z0: 0.0 }.
    std::string to_text() const;
};

// One axis's ends: `Pml` (tag 0) or `Bloch` (tag 1), the same records as the
// two-dimensional solver's.
using Pml = fdfd::Pml;
using Bloch = fdfd::Bloch;
using AxisBoundary3d = fdfd::AxisBoundary;

// The ends of the three axes of a frequency-domain problem and the PML
// grading they share.
struct Boundaries3d {
    std::array<AxisBoundary3d, 3> axes{Pml{}, Pml{}, Pml{}};  // X, Y, Z
    // The PMLs' target reflection R (0 < R < 1), order m ≥ 0 and real
    // stretch kr ≥ 0 (always given: 0 for none).
    Grading grading{1e-8, 3, 0.0};

    const AxisBoundary3d& along(Axis a) const { return axes[index(a)]; }
    // The `Pml` ends of an axis, or nothing for a `Bloch` axis.
    const Pml* pml(Axis a) const { return pml_of(axes[index(a)]); }
    // The `Bloch` ends of an axis, or nothing for a `Pml` axis.
    const Bloch* bloch(Axis a) const { return bloch_of(axes[index(a)]); }

    // Succeeds when the boundaries suit the grid; errors are `InvalidValue`
    // "fdfd boundaries".
    error::Result<void> check(const Grid3d& grid) const;
};

// A permittivity callback (x, y, z in µm) → real relative permittivity;
// callable from several threads at once.
using Permittivity = std::function<double(double, double, double)>;

// Coordinate of sample s of n along an axis of a box of size `step` centred
// on `centre`: the midpoint of the s-th of n equal slices. Increases with s
// and with the centre.
inline double sub_cell_sample(double centre, double step, std::size_t s, std::size_t n) {
    return centre + ((static_cast<double>(s) + 0.5) / static_cast<double>(n) - 0.5) * step;
}

// Visits the n³ sub-cell sample points of the box of size `steps` centred
// on `centre` (n per axis at the midpoints of n equal slices) line by line:
// for each of the n² lines along `axis` calls point(x, y, z) at its n
// samples, then line_end(). A point answering false ends the visit, which
// then answers false.
template <class Point, class LineEnd>
bool sub_cell_lines(const std::array<double, 3>& centre, const std::array<double, 3>& steps, Axis axis,
                    std::size_t n, Point&& point, LineEnd&& line_end) {
    TAV_ASSERT(n >= 1, "the average takes one sample or more per axis");
    const std::size_t a = index(axis);
    const std::size_t b = (a + 1) % 3;
    const std::size_t c = (a + 2) % 3;
    auto sample = [&](std::size_t q, std::size_t s) { return sub_cell_sample(centre[q], steps[q], s, n); };
    std::array<double, 3> p{};
    for (std::size_t sb = 0; sb < n; ++sb) {
        p[b] = sample(b, sb);
        for (std::size_t sc = 0; sc < n; ++sc) {
            p[c] = sample(c, sc);
            for (std::size_t sa = 0; sa < n; ++sa) {
                p[a] = sample(a, sa);
                if (!point(p[0], p[1], p[2])) return false;
            }
            line_end();
        }
    }
    return true;
}

// The permittivity seen by the E component along `axis` in the box of size
// `steps` centred on `centre`: with n samples per axis at the midpoints of n
// equal slices, the harmonic mean along `axis` of each line of n samples,
// then the arithmetic mean of the n² lines. n must be at least 1. Calls `eps`
// n³ times and allocates nothing.
template <class F>
    requires std::invocable<const F&, double, double, double>
Complex averaged(const F& eps, const std::array<double, 3>& centre, const std::array<double, 3>& steps, Axis axis,
                 std::size_t n) {
    const double nd = static_cast<double>(n);
    Complex total(0, 0), sum(0, 0);
    sub_cell_lines(
        centre, steps, axis, n,
        [&](double x, double y, double z) {
            sum += Complex(1, 0) / Complex(static_cast<double>(eps(x, y, z)), 0);
            return true;
        },
        [&] {
            total += Complex(nd, 0) / sum;
            sum = Complex(0, 0);
        });
    return total / Complex(nd * nd, 0);
}

// Whether a real sample takes the real path of `averaged_real`: a normal
// positive number far from both ends of the range, where every complex
// quotient of `averaged` with zero imaginary parts is the real quotient.
inline bool plain_sample(double e) { return e >= 0x1p-500 && e <= 0x1p500; }

// The real part of `averaged` of eps in its call order, its first `taken`
// samples answered from `seen` (the ones a real pass took before it left
// the real path) and the rest asked of eps.
template <class F>
double replayed(const F& eps, const std::array<double, 512>& seen, std::size_t taken,
                const std::array<double, 3>& centre, const std::array<double, 3>& steps, Axis axis, std::size_t n) {
    std::size_t next = 0;
    const auto replay = [&](double x, double y, double z) {
        return next < taken ? seen[next++] : (++next, static_cast<double>(eps(x, y, z)));
    };
    return averaged(replay, centre, steps, axis, n).real();
}

// The line average n / Σ 1/v of n samples that all equal v.
inline double uniform_line(double v, std::size_t n) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) sum += 1 / v;
    return static_cast<double>(n) / sum;
}

// The real part of `averaged` for a real callback, the same bits, in real
// arithmetic; a value with a sample outside `plain_sample` is averaged in
// complex arithmetic as `averaged` does (for n ≤ 8 without calling the callback again
// for the samples already taken).
template <class F>
    requires std::invocable<const F&, double, double, double>
double averaged_real(const F& eps, const std::array<double, 3>& centre, const std::array<double, 3>& steps, Axis axis,
                     std::size_t n) {
    const double nd = static_cast<double>(n);
    constexpr std::size_t kept = 512;
    std::array<double, kept> seen;
    std::size_t taken = 0;
    const bool keep = n <= 8;
    double total = 0, sum = 0;
    const bool plain = sub_cell_lines(
        centre, steps, axis, n,
        [&](double x, double y, double z) {
            const double e = static_cast<double>(eps(x, y, z));
            if (keep) seen[taken++] = e;
            if (!plain_sample(e)) return false;
            sum += 1 / e;
            return true;
        },
        [&] {
            total += nd / sum;
            sum = 0;
        });
    if (plain) return total / (nd * nd);
    if (!keep) return averaged(eps, centre, steps, axis, n).real();
    return replayed(eps, seen, taken, centre, steps, axis, n);
}

// Adds a line's harmonic mean n / Σ 1/e of the samples sample(0) … sample(n −
// 1), asked in order, to `total` (as `averaged_real` adds it); false, adding
// nothing, at the first sample off the real path.
template <class Sample>
bool add_line(std::size_t n, double& total, Sample&& sample) {
    double sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const double e = sample(k);
        if (!plain_sample(e)) return false;
        sum += 1 / e;
    }
    total += static_cast<double>(n) / sum;
    return true;
}

// `averaged_real` for a callback whose value does not depend on z: each
// (x, y) of the n² sample columns is asked once, at the lowest sample height,
// and stands for the n samples above it; the average is formed from the
// same values in the same order (the same bits as `averaged_real`). n ≤ 8.
template <class F>
    requires std::invocable<const F&, double, double, double>
double averaged_real_planar(const F& eps, const std::array<double, 3>& centre, const std::array<double, 3>& steps,
                            Axis axis, std::size_t n) {
    TAV_ASSERT(n >= 1 && n <= 8, "a planar average takes 1 to 8 samples per axis");
    std::array<std::array<double, 8>, 8> column{};
    const double z = sub_cell_sample(centre[2], steps[2], 0, n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            column[i][j] = static_cast<double>(
                eps(sub_cell_sample(centre[0], steps[0], i, n), sub_cell_sample(centre[1], steps[1], j, n), z));
    // The samples in the order `sub_cell_lines` visits them.
    std::array<double, 512> seen;
    std::size_t taken = 0;
    const std::size_t a = index(axis), b = (a + 1) % 3, c = (a + 2) % 3;
    std::array<std::size_t, 3> at{};
    for (at[b] = 0; at[b] < n; ++at[b])
        for (at[c] = 0; at[c] < n; ++at[c])
            for (at[a] = 0; at[a] < n; ++at[a]) seen[taken++] = column[at[0]][at[1]];
    const double nd = static_cast<double>(n);
    double total = 0;
    bool plain = true;
    for (std::size_t line = 0; line < n * n && plain; ++line)
        plain = add_line(n, total, [&](std::size_t k) { return seen[line * n + k]; });
    if (plain) return total / (nd * nd);
    return replayed(eps, seen, taken, centre, steps, axis, n);
}

// `averaged_real` of a callback that answers `value` at every sample,
// without calling one.
inline double averaged_uniform(double value, std::size_t n) {
    TAV_ASSERT(n >= 1, "the average takes one sample or more per axis");
    if (!plain_sample(value))
        return averaged([value](double, double, double) { return value; }, {0, 0, 0}, {1, 1, 1}, Axis::X, n).real();
    const double nd = static_cast<double>(n);
    const double line = uniform_line(value, n);
    double total = 0;
    for (std::size_t l = 0; l < n * n; ++l) total += line;
    return total / (nd * nd);
}

// A box query: the one value a permittivity callback gives at every point of
// the closed box from `low` to `high`, or nothing when it can't tell at once
// (never a value that some point of the box doesn't have). Called from
// several threads at once.
using BoxQuery = std::function<std::optional<double>(const std::array<double, 3>& low,
                                                     const std::array<double, 3>& high)>;

// `averaged_real` of a cut cell with a box query: each line of samples is
// first asked of the query as a segment, and a line it answers with a plain
// value takes that value's line average unsampled (the same bits). The first
// line it can't answer ends the asking for the cell (its lines then cross an
// interface, as the others likely do). n ≤ 8.
template <class F>
    requires std::invocable<const F&, double, double, double>
double averaged_real_lines(const F& eps, const BoxQuery& uniform, const std::array<double, 3>& centre,
                           const std::array<double, 3>& steps, Axis axis, std::size_t n) {
    TAV_ASSERT(n >= 1 && n <= 8, "a line-queried average takes 1 to 8 samples per axis");
    const std::size_t a = index(axis), b = (a + 1) % 3, c = (a + 2) % 3;
    const double nd = static_cast<double>(n);
    std::array<double, 512> seen;
    std::size_t taken = 0;
    double total = 0;
    bool ask = true, plain = true;
    double known = 0, known_line = 0;
    bool have = false;
    std::array<double, 3> p{};
    for (std::size_t sb = 0; sb < n && plain; ++sb) {
        p[b] = sub_cell_sample(centre[b], steps[b], sb, n);
        for (std::size_t sc = 0; sc < n && plain; ++sc) {
            p[c] = sub_cell_sample(centre[c], steps[c], sc, n);
            if (ask) {
                std::array<double, 3> low = p, high = p;
                low[a] = sub_cell_sample(centre[a], steps[a], 0, n);
                high[a] = sub_cell_sample(centre[a], steps[a], n - 1, n);
                const std::optional<double> v = uniform(low, high);
                if (v && plain_sample(*v)) {
                    if (!have || std::bit_cast<std::uint64_t>(*v) != std::bit_cast<std::uint64_t>(known)) {
                        known = *v;
                        known_line = uniform_line(*v, n);
                        have = true;
                    }
                    for (std::size_t k = 0; k < n; ++k) seen[taken++] = *v;
                    total += known_line;
                    continue;
                }
                ask = false;
            }
            plain = add_line(n, total, [&](std::size_t sa) {
                p[a] = sub_cell_sample(centre[a], steps[a], sa, n);
                return seen[taken++] = static_cast<double>(eps(p[0], p[1], p[2]));
            });
        }
    }
    if (plain) return total / (nd * nd);
    return replayed(eps, seen, taken, centre, steps, axis, n);
}

// `averaged_uniform(v, 8)` of the last value asked, kept: the nodes of a
// region in one medium ask the same value over and over.
class UniformAverages {
public:
    double operator()(double value) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
        if (!known_ || bits != bits_) {
            average_ = averaged_uniform(value, 8);
            bits_ = bits;
            known_ = true;
        }
        return average_;
    }

private:
    bool known_ = false;
    std::uint64_t bits_ = 0;
    double average_ = 0;
};

// The averages (8 samples per axis) of the E component along `axis` of the
// nodes first ≤ i < end of one row along x, node i centred on centre(i): the
// centres share y and z and do not decrease along x. Each value goes to
// put(i, value). With a box query, a run of nodes whose samples' hull the
// query answers takes that value's average unsampled (the same bits as
// sampling it); an unanswered run is halved until one node is left, which
// is sampled. Without one, every node is sampled.
// With `planar` the callback's value must not depend on z; each node then
// asks it once per sample column (`averaged_real_planar`). Otherwise a
// sampled node with a box query asks it line by line
// (`averaged_real_lines`).
template <class Centre, class Put>
void averaged_row(const Permittivity& eps, const BoxQuery& uniform, bool planar, const std::array<double, 3>& steps,
                  Axis axis, std::size_t first, std::size_t end, UniformAverages& averages, const Centre& centre,
                  Put&& put) {
    constexpr std::size_t n = 8;
    const auto sampled = [&](std::size_t i) {
        put(i, planar    ? averaged_real_planar(eps, centre(i), steps, axis, n)
               : uniform ? averaged_real_lines(eps, uniform, centre(i), steps, axis, n)
                         : averaged_real(eps, centre(i), steps, axis, n));
    };
    if (!uniform) {
        for (std::size_t i = first; i < end; ++i) sampled(i);
        return;
    }
    const auto run = [&](const auto& self, std::size_t from, std::size_t to) -> void {
        const std::array<double, 3> low_centre = centre(from);
        const std::array<double, 3> high_centre = to - from == 1 ? low_centre : centre(to - 1);
        std::array<double, 3> low{}, high{};
        for (std::size_t a = 0; a < 3; ++a) {
            low[a] = sub_cell_sample(low_centre[a], steps[a], 0, n);
            high[a] = sub_cell_sample(high_centre[a], steps[a], n - 1, n);
        }
        if (const std::optional<double> v = uniform(low, high)) {
            const double average = averages(*v);
            for (std::size_t i = from; i < to; ++i) put(i, average);
            return;
        }
        if (to - from == 1) return sampled(from);
        const std::size_t mid = from + (to - from) / 2;
        self(self, from, mid);
        self(self, mid, to);
    };
    if (first < end) run(run, first, end);
}

// `averaged_row` over the nodes first ≤ f < end of a flat list of rows of
// nx nodes along x: a piece of row r (nodes i ≤ x < stop) takes the axis
// axis_of(r) and the centres centre(r, x), and puts value v of node x as
// put(r·nx + x, v).
template <class AxisOf, class Centre, class Put>
void averaged_rows(const Permittivity& eps, const BoxQuery& uniform, bool planar, const std::array<double, 3>& steps,
                   std::size_t nx, std::size_t first, std::size_t end, UniformAverages& averages,
                   const AxisOf& axis_of, const Centre& centre, Put&& put) {
    for (std::size_t f = first; f < end;) {
        const std::size_t row = f / nx, i = f % nx;
        const std::size_t stop = std::min(end - f, nx - i) + i;
        averaged_row(
            eps, uniform, planar, steps, axis_of(row), i, stop, averages,
            [&](std::size_t x) { return centre(row, x); }, [&](std::size_t x, double v) { put(row * nx + x, v); });
        f += stop - i;
    }
}

}  // namespace fdfd::three
