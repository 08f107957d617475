// src/fdfd/three/lattice.cpp — stretch factors, neighbours, operator rows and
// the assembled operator of the Yee lattice.
#include "fdfd/three/lattice.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "checked/checked.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdfd::three {

// Builds the curl, gradient and divergence rows of the stretched lattice and composes them into
// one sparse operator. The per-axis tables filled by make supply each difference weight, and step
// decides whether a move off the grid becomes a phase or a missing entry; the row builders get
// their neighbours through it. Assembly combines those rows with a permittivity list, which
// setup_until samples after checking its inputs. The row methods are const and only read the
// tables, so the pool's chunks can call them concurrently.
void merged(Row& row) {
    std::sort(row.begin(), row.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    std::size_t out = 0;
    // The write position never passes the read position, so compacting in place loses nothing.
    // Indices 5, 2, 5 with values a, b, c sort to 2, 5, 5 and leave (2, b), (5, a + c).
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (out > 0 && row[out - 1].index == row[i].index) {
            row[out - 1].value += row[i].value;
        } else {
            row[out++] = row[i];
        }
    }
    row.truncate(out);
}

Lattice Lattice::make(const Grid3d& grid, const Boundaries3d& boundaries, double k0) {
    Lattice l;
    l.boundaries = boundaries;
    l.grid = grid;
    l.k0 = k0;
    for (Axis a : axes) {
        const std::size_t q = index(a);
        const std::size_t n = grid.count(a);
        const double d = grid.step(a);
        const double x_lo = grid.corner(a);
        const double x_hi = x_lo + static_cast<double>(n) * d;
        const Grading& grading = boundaries.grading;
        // Both thicknesses stay zero on an axis without Pml ends.
        double l_lo = 0, l_hi = 0;
        if (const Pml* p = boundaries.pml(a)) {
            l_lo = static_cast<double>(p->low) * d;
            l_hi = static_cast<double>(p->high) * d;
        }
        l.whole[q].resize(n);
        l.half[q].resize(n);
        l.whole_weight[q].resize(n);
        l.half_weight[q].resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double xi = static_cast<double>(i);
            // Whole positions are the low cell faces and half positions the cell centres. With
            // corner 0, step 0.5 and four cells, whole runs 0 to 1.5, half runs 0.25 to 1.75, and
            // x_hi is 2.
            l.whole[q][i] = pml_stretch(x_lo + xi * d, x_lo, x_hi, l_lo, l_hi, grading, k0);
            l.half[q][i] = pml_stretch(x_lo + (xi + 0.5) * d, x_lo, x_hi, l_lo, l_hi, grading, k0);
            l.whole_weight[q][i] = Complex(1, 0) / (d * l.whole[q][i]);
            l.half_weight[q][i] = Complex(1, 0) / (d * l.half[q][i]);
        }
    }
    return l;
}

// The direction must be +1 or -1. A move inside the grid returns before the boundaries are looked
// at, so only a step across an end depends on them.
std::optional<Complex> Lattice::step(Cell& cell, Axis a, int direction) const {
    const std::size_t q = index(a);
    const std::size_t n = grid.count(a);
    if (direction > 0 && cell[q] + 1 < n) {
        ++cell[q];
        return Complex(1, 0);
    }
    if (direction < 0 && cell[q] > 0) {
        --cell[q];
        return Complex(1, 0);
    }
    const Bloch* b = boundaries.bloch(a);
    if (!b) return std::nullopt;
    // The phase spans the full period, cell count times step, not a single cell. On a periodic
    // axis of one cell, a step in either direction lands on the same cell and still picks up this
    // phase.
    const double kl = b->k * (static_cast<double>(n) * grid.step(a));
    if (direction > 0) {
        cell[q] = 0;
        return std::exp(Complex(0, kl));
    }
    cell[q] = n - 1;
    return std::exp(Complex(0, -kl));
}

std::optional<Neighbour> Lattice::neighbour(Axis c, Cell& cell, Axis a, int direction) const {
    // The step has to come first: it moves the cell in place, and the flat index below is taken
    // from the moved coordinates.
    const auto phase = step(cell, a, direction);
    if (!phase) return std::nullopt;
    return Neighbour{grid.flat(c, cell), *phase};
}

// The node's own axis is skipped because the component normal to a wall is not held at zero. With
// Pml ends on x only, the y node of cell (0, 3, 2) is a wall node and the x node of the same cell
// is not.
bool Lattice::e_wall(Axis c, const Cell& cell) const {
    for (Axis a : axes)
        if (a != c && cell[index(a)] == 0 && boundaries.pml(a)) return true;
    return false;
}

bool Lattice::e_wall(std::size_t flat) const {
    const auto [c, cell] = grid.at(flat);
    return e_wall(c, cell);
}

bool Lattice::scalar_wall(const Cell& cell) const {
    for (Axis a : axes)
        if (cell[index(a)] == 0 && boundaries.pml(a)) return true;
    return false;
}

// Forms the derivative along e of component g minus the derivative along g of component e, both
// backward, hence the whole-position weights. Where step finds no neighbour the entry is left out,
// which equals a zero field there.
NodeRow Lattice::curl_h(Axis b, const Cell& c) const {
    const auto [e, g] = others(b);
    const Complex ze = whole_weight[index(e)][c[index(e)]];
    const Complex zg = whole_weight[index(g)][c[index(g)]];
    NodeRow row;
    row.push_back(g, c, ze);
    Cell m = c;
    if (auto phase = step(m, e, -1)) row.push_back(g, m, -ze * *phase);
    row.push_back(e, c, -zg);
    // The step above may have moved m along e, so it restarts from c before moving along g.
    m = c;
    if (auto phase = step(m, g, -1)) row.push_back(e, m, zg * *phase);
    return row;
}

// Mirror image of the H curl: forward differences with half-position weights. The node ahead gets
// the plus sign of each difference and the node itself the minus.
NodeRow Lattice::curl_e(Axis b, const Cell& c) const {
    const auto [e, g] = others(b);
    const Complex ze = half_weight[index(e)][c[index(e)]];
    const Complex zg = half_weight[index(g)][c[index(g)]];
    NodeRow row;
    Cell m = c;
    if (auto phase = step(m, e, +1)) row.push_back(g, m, ze * *phase);
    row.push_back(g, c, -ze);
    m = c;
    if (auto phase = step(m, g, +1)) row.push_back(e, m, -zg * *phase);
    row.push_back(e, c, zg);
    return row;
}

namespace {

Row flat_row(const Grid3d& grid, const NodeRow& nodes) {
    Row row;
    for (const NodeEntry& e : nodes) row.push_back(grid.flat(e.component, e.cell), e.value);
    return row;
}

}  // namespace

Row Lattice::curl_h(std::size_t e_index) const {
    const auto [b, c] = grid.at(e_index);
    return flat_row(grid, curl_h(b, c));
}

Row Lattice::curl_e(std::size_t h_index) const {
    const auto [b, c] = grid.at(h_index);
    return flat_row(grid, curl_e(b, c));
}

CurlCurlRow Lattice::curl_curl(Axis b, const Cell& c) const {
    CurlCurlRow row;
    curl_curl_each(b, c, [&](Axis a, const Cell& at, Complex v) { row.push_back(a, at, v); });
    return row;
}

// Appends without clearing or merging, so a caller can put its diagonal in first. An interior row
// repeats its own node four times, once per surrounding H node, until merged sums them.
void Lattice::curl_curl_into(std::size_t e_index, Row& row) const {
    const auto [b, c] = grid.at(e_index);
    curl_curl_each(b, c, [&](Axis a, const Cell& at, Complex v) { row.push_back(grid.flat(a, at), v); });
}

Row Lattice::gradient(std::size_t e_index) const {
    const auto [b, c] = grid.at(e_index);
    const std::size_t q = index(b);
    const Complex z = half_weight[q][c[q]];
    Row row;
    Cell m = c;
    // Scalar nodes share the numbering of the X component, hence Axis::X. The call moves m, so the
    // wall test after it looks at the neighbour, not at c.
    if (auto nb = neighbour(Axis::X, m, b, +1); nb && !scalar_wall(m)) row.push_back(nb->index, z * nb->phase);
    if (!scalar_wall(c)) row.push_back(grid.cell_index(c), -z);
    return row;
}

Row Lattice::divergence(std::size_t s) const {
    const auto [component, c] = grid.at(s);
    // Scalar indices run over the cells only, the X part of the flat numbering; a larger index
    // would decode to another component.
    TAV_ASSERT(component == Axis::X, "a scalar node past the grid");
    Row row;
    for (Axis a : axes) {
        const std::size_t q = index(a);
        const Complex w = whole_weight[q][c[q]];
        row.push_back(grid.flat(a, c), w);
        Cell m = c;
        if (auto nb = neighbour(a, m, a, -1)) row.push_back(nb->index, -w * nb->phase);
    }
    return row;
}

// Returns a zero count when every node of the row is a wall node, so the caller must guard its
// division.
std::pair<Complex, double> Lattice::node_eps(const Row& div, std::span<const Complex> eps) const {
    Complex sum(0, 0);
    double count = 0;
    for (const Entry& e : div) {
        if (e_wall(e.index)) continue;
        TAV_ASSERT(e.index < eps.size(), "a permittivity list shorter than the lattice's nodes");
        sum += eps[e.index];
        count += 1;
    }
    return {sum, count};
}

Complex Lattice::volume(const Cell& cell, Axis component) const {
    Complex v(1, 0);
    for (Axis a : axes) {
        const std::size_t q = index(a);
        // The node sits at a half position along its own component and at whole positions along
        // the other two. The product holds stretch factors only, without the cell's size.
        v *= a == component ? half[q][cell[q]] : whole[q][cell[q]];
    }
    return v;
}

std::vector<eigen::Triplet> Lattice::assemble_with(std::span<const Complex> eps, double alpha) const {
    const std::size_t m = grid.entries();
    TAV_ASSERT(eps.size() == m, "a permittivity list of another length than the lattice's nodes");
    // A NaN alpha keeps the grad-div term, so it shows in the values instead of passing for zero.
    const bool grad_div = alpha != 0 || std::isnan(alpha);
    // Distinct columns of an interior row: 16 curl-curl entries contain the node itself four
    // times, leaving 13, and the k0² term falls on that same node. Grad-div adds only the two
    // neighbours along the node's own component, giving 15.
    const std::size_t per_row = grad_div ? 15 : 13;
    const double k02 = k0 * k0;

    auto build_row = [&](std::size_t q, Row& row) {
        row.clear();
        // An identity row keeps the matrix square. Other rows drop wall columns, so the wall
        // unknowns couple to nothing.
        if (e_wall(q)) {
            row.push_back(q, Complex(1, 0));
            return;
        }
        row.push_back(q, k02 * eps[q]);
        curl_curl_into(q, row);
        if (grad_div) {
            for (const Entry& g : gradient(q)) {
                const Row d = divergence(g.index);
                const auto [sum, count] = node_eps(d, eps);
                // The fallback of 1 only avoids dividing by zero: with a zero count the loop below
                // skips every entry.
                const Complex mean = count > 0 ? sum / count : Complex(1, 0);
                for (const Entry& e : d) {
                    if (e_wall(e.index)) continue;
                    row.push_back(e.index, -alpha * g.value * e.value * eps[e.index] / mean);
                }
            }
        }
        merged(row);
    };

    // Rows in chunks fixed by size; chunk c writes its rows from slot
    // c·grain·per_row on (no merged row is longer than per_row), and the
    // chunks are then moved together in row order.
    constexpr std::size_t grain = kAssemblyRows;
    // Rounds up: 20000 rows at 8192 per chunk give 3 chunks, the last with 3616 rows.
    const std::size_t chunks = (m + grain - 1) / grain;
    std::vector<std::size_t> written(chunks, 0);
    const auto slots = checked::mul<std::size_t>(m, per_row);
    // An oversized request is reported as std::bad_alloc too, where the vector's constructor would
    // throw std::length_error.
    if (!slots || *slots > std::vector<eigen::Triplet>().max_size()) throw std::bad_alloc();
    std::vector<eigen::Triplet> out(*slots);
    pool::for_chunks(m, grain, [&](std::size_t begin, std::size_t end) {
        // Each chunk owns a separate stretch of slots and one element of written, so the threads
        // need no lock.
        eigen::Triplet* slot = out.data() + begin * per_row;
        std::size_t n = 0;
        Row row;
        for (std::size_t q = begin; q < end; ++q) {
            build_row(q, row);
            TAV_ASSERT(row.size() <= per_row, "a merged operator row longer than its reserve");
            for (const Entry& e : row) slot[n++] = {q, e.index, e.value};
        }
        written[begin / grain] = n;
    });
    std::size_t total = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const eigen::Triplet* from = out.data() + c * grain * per_row;
        // No chunk overfills its stretch, so data only moves towards the front and a forward move
        // is correct even when the ranges overlap. A chunk already in place, as the first always
        // is, is skipped because std::move must not target the start of its own source.
        if (from != out.data() + total) std::move(from, from + written[c], out.data() + total);
        total += written[c];
    }
    out.resize(total);
    return out;
}

error::Result<Solver3d> Solver3d::setup(const Grid3d& grid, const Permittivity& permittivity,
                                        const Boundaries3d& boundaries, double wavelength_um) {
    // The question always answers false, so the outcome cannot be a stop and unwraps to a plain
    // result.
    return halt::unstopped(setup_until(grid, permittivity, boundaries, wavelength_um, [] { return false; }));
}

halt::Outcome<Solver3d> Solver3d::setup_until(const Grid3d& grid, const Permittivity& permittivity,
                                              const Boundaries3d& boundaries, double wavelength_um,
                                              const halt::Ask& until, const Uniform& uniform, bool planar) {
    TAV_TRY_VOID(grid.check());
    // The grid is checked first because the boundaries are checked against it, and both must pass
    // before Lattice::make divides by the steps.
    TAV_TRY_VOID(boundaries.check(grid));
    if (!(std::isfinite(wavelength_um) && wavelength_um > 0))
        return error::invalid("fdfd", text::fmt("the wavelength must be positive and finite, got {} um", wavelength_um));
    // 2π over the wavelength: 1.55 um gives about 4.054 rad/um.
    const double k0 = 6.283185307179586 / wavelength_um;
    // Covers the lattice tables as well as the permittivity list, so running out of memory in
    // either becomes an error value.
    try {
        Solver3d s{Lattice::make(grid, boundaries, k0), {}};
        const std::size_t m = grid.entries();
        s.eps.resize(m);
        const auto steps = grid.steps();
        // The stop is asked before every chunk.
        halt::Meter chunks(until, 1);
        const auto filled = pool::for_chunks_until(m, 256, chunks, [&](std::size_t begin, std::size_t end) {
            // Row by row: a row's nodes share a component, y and z. A real
            // callback's average in real arithmetic: the bits of the complex
            // one, without its divisions.
            UniformAverages averages;
            const std::size_t nx = grid.nx;
            averaged_rows(
                permittivity, uniform, planar, steps, nx, begin, end, averages,
                [&](std::size_t row) { return grid.at(row * nx).first; },
                [&](std::size_t row, std::size_t i) {
                    // Decodes the row's first node for its component, y and z; x comes from i.
                    // With nx = 10, row 12 starts at flat index 120.
                    const auto [c, cell] = grid.at(row * nx);
                    return grid.e_position(c, {i, cell[1], cell[2]});
                },
                [&](std::size_t f, double v) { s.eps[f] = Complex(v, 0); });
        });
        // Returning here discards the solver, so a partly filled permittivity list never reaches
        // the caller.
        if (filled.stopped()) return halt::stopped;
        return s;
    } catch (const std::bad_alloc&) {
        return error::invalid("fdfd", text::fmt("the permittivities of {} need more memory than is free", grid));
    }
}

}  // namespace fdfd::three
