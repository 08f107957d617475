// src/fdfd/three/ports.cpp — the transverse eigenproblem of a port plane, the
// construction of its modes and their projection.
#include "fdfd/three/ports.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <tuple>

#include "checked/checked.hpp"
#include "eigen/krylov_schur.hpp"
#include "fdfd/three/chains.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "text/text.hpp"

namespace fdfd::three {

using ports::PortMode3d;
using ports::Window;

// Returns the inclusive cell ranges {u0, u1, v0, v1} that hold the mode's nonzero values, widened
// by one cell so that nodes coupled to a nonzero neighbour are kept. A mode whose lists don't
// match nu·nv cells, or that is zero throughout, gets the whole plane.
std::array<std::size_t, 4> ports::nonzero_reach(const PortMode3d& mode) {
    // With nu or nv zero the subtraction wraps to the largest size_t. `reciprocities` therefore
    // also bounds its loops by nu and nv, and an empty plane gives no iterations.
    const std::array<std::size_t, 4> whole{0, mode.nu - 1, 0, mode.nv - 1};
    const std::size_t cells = mode.nu * mode.nv;
    if (mode.nu == 0 || mode.nv == 0 || mode.e_normal.size() != cells || mode.e_transverse.size() != 2 * cells)
        return whole;
    // The bounds start inverted, so a0 > a1 after the loop holds exactly when no cell had a
    // nonzero value.
    std::size_t a0 = mode.nu, a1 = 0, b0 = mode.nv, b1 = 0;
    const Complex zero(0, 0);
    for (std::size_t b = 0; b < mode.nv; ++b)
        for (std::size_t a = 0; a < mode.nu; ++a) {
            const std::size_t at = a + mode.nu * b;
            if (mode.e_normal[at] == zero && mode.e_transverse[at] == zero && mode.e_transverse[cells + at] == zero)
                continue;
            a0 = std::min(a0, a), a1 = std::max(a1, a), b0 = std::min(b0, b), b1 = std::max(b1, b);
        }
    if (a0 > a1) return whole;
    // On 10 cells the range 3..5 becomes 2..6, while 0..5 becomes 0..9. A range touching an end
    // takes the whole axis, because its neighbour may lie across a periodic end and a single
    // interval can't describe a wrapped range.
    const auto widen = [](std::size_t lo, std::size_t hi, std::size_t n) {
        return lo == 0 || hi + 1 == n ? std::pair<std::size_t, std::size_t>{0, n - 1}
                                      : std::pair<std::size_t, std::size_t>{lo - 1, hi + 1};
    };
    const auto [u0, u1] = widen(a0, a1, mode.nu);
    const auto [v0, v1] = widen(b0, b1, mode.nv);
    return {u0, u1, v0, v1};
}


namespace {

// One sentinel with two uses: a place of the plane that carries no port node, and a reciprocity
// pass in which no field value was missing.
constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
const Complex I(0, 1);

// The cell on plane m along n at (a, b) along (u, v).
Cell plane_cell(Axis n, std::size_t m, std::size_t a, std::size_t b) {
    const auto [u, v] = others(n);
    Cell c{};
    c[index(n)] = m;
    c[index(u)] = a;
    c[index(v)] = b;
    return c;
}

// IEEE total order key of a double.
std::uint64_t total_order(double x) {
    // Negative numbers have all bits flipped, so larger moduli sort lower; the others get the top
    // bit set, which puts them above every negative one. So −1.0 maps to 0x400FFFFFFFFFFFFF and
    // 1.0 to 0xBFF0000000000000, and −0.0 comes directly before +0.0.
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

bool all_finite(const std::vector<Complex>& v) {
    return std::all_of(v.begin(), v.end(), [](Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); });
}

// The discrete reciprocity sums of a field against a mode's mirror image
// (mirror = backward) or the mode itself (mirror = forward): Σ over the
// plane's cells and the components u, v, n of volume × Σ c·(F(q)·M(P) −
// F(P)·M(q)), q over the curl-curl row of P restricted to the transverse
// nodes of plane t + 1. Besides the sum it gives the sum of the moduli of
// its terms (the scale against which a vanishing sum is judged). A value the
// field can't give ends the pass with that node's flat index.
struct Reciprocity {
    Complex sum;
    double scale = 0;
    // Once this is set the sums are partial and must not be used, so callers test it first.
    std::size_t missing = none;
};

// `mode.value_at(component, cell, backward)` on the planes t and t + 1
// around the mode's plane t, with the four phase factors taken once (the
// same values: each is the same exp of the same argument).
class PlanePair {
public:
    // The phases are fixed here, so the mode's beta and step must be set before construction. The
    // field lists are read at each call instead.
    PlanePair(const PortMode3d& mode, bool backward) : mode_(mode), backward_(backward) {
        const Complex ikd = I * mode.beta * mode.step;
        for (std::size_t m = 0; m < 2; ++m) {
            const double md = static_cast<double>(m);
            transverse_[m] = std::exp((backward ? -ikd : ikd) * md);
            // The stored normal value belongs half a cell past plane t. Mirrored about the plane,
            // the node at m + 1/2 takes the value from −(m + 1/2), which is m + 1 steps back from
            // where it is stored; hence m + 1 here and plain m for the transverse components.
            normal_[m] = backward ? std::exp(-ikd * (md + 1)) : std::exp(ikd * md);
        }
    }
    Complex operator()(Axis component, const Cell& cell) const {
        const Axis n = mode_.normal;
        const std::size_t along = cell[index(n)];
        // Planes other than t and t + 1 have no stored phase and go through the general formula,
        // so the subtraction below can't wrap.
        if (along != mode_.plane && along != mode_.plane + 1) return mode_.value_at(component, cell, backward_);
        const std::size_t m = along - mode_.plane;
        const auto [u, v] = others(n);
        const std::size_t a = cell[index(u)], b = cell[index(v)];
        TAV_ASSERT(a < mode_.nu && b < mode_.nv, "a cell outside the mode's plane");
        const std::size_t at = a + mode_.nu * b;
        if (component == n) {
            TAV_ASSERT(at < mode_.e_normal.size(), "a mode shorter than its plane");
            // Mirroring along n reverses the normal component and leaves the transverse ones their
            // sign.
            return backward_ ? -mode_.e_normal[at] * normal_[m] : mode_.e_normal[at] * normal_[m];
        }
        // e_transverse holds all u values, then all v values. With nu = 4 and nv = 3, the cell (1,
        // 2) has at = 9, its u value at 9 and its v value at 21.
        const std::size_t k = component == u ? at : mode_.nu * mode_.nv + at;
        TAV_ASSERT(k < mode_.e_transverse.size(), "a mode shorter than its plane");
        return mode_.e_transverse[k] * transverse_[m];
    }

private:
    // Held by reference: the mode must outlive this object.
    const PortMode3d& mode_;
    bool backward_;
    std::array<Complex, 2> transverse_, normal_;
};

// The reciprocity sums against the mode mirrored each way of `mirrors`, in
// one pass over the plane: each sum adds its terms in the order it would
// alone, and a value the field can't give ends them all. Only the cells
// within the mode's reach (`nonzero_reach`) are visited: the terms beyond
// are zeros, which leave the sums as they are (to the bit: a sum that is
// still zero is +0 either way), and the field there is not read.
template <std::size_t K, class Field>
std::array<Reciprocity, K> reciprocities(const Lattice& lattice, const PortMode3d& mode,
                                         const std::array<bool, K>& mirrors, const Field& field) {
    const Grid3d& g = lattice.grid;
    const Axis n = mode.normal;
    const auto [u, v] = others(n);
    const std::size_t t = mode.plane;
    // PlanePair has a reference member and no default constructor, so the array holds optionals
    // that are filled in place.
    std::array<std::optional<PlanePair>, K> mode_at;
    for (std::size_t k = 0; k < K; ++k) mode_at[k].emplace(mode, mirrors[k]);
    std::array<Reciprocity, K> r;
    // Marks every sum, not just one, so a caller may test whichever entry it likes.
    const auto missing = [&](std::size_t at) {
        for (Reciprocity& x : r) x.missing = at;
        return r;
    };
    const auto [a0, a1, b0, b1] = ports::nonzero_reach(mode);
    for (std::size_t b = b0; b <= b1 && b < mode.nv; ++b) {
        for (std::size_t a = a0; a <= a1 && a < mode.nu; ++a) {
            const Cell cell = plane_cell(n, t, a, b);
            for (Axis comp : {u, v, n}) {
                const CurlCurlRow row = lattice.curl_curl(comp, cell);
                std::array<Complex, K> sum;
                std::array<double, K> scale;
                std::array<Complex, K> mp;
                for (std::size_t k = 0; k < K; ++k) {
                    sum[k] = Complex(0, 0);
                    scale[k] = 0;
                    mp[k] = (*mode_at[k])(comp, cell);
                }
                // The field at P is read only once the row proves to have an entry on plane t + 1.
                // A reader that holds only the needed nodes is thus not asked for others, whose
                // absence would end the pass for nothing.
                std::optional<Complex> fp;
                for (const NodeEntry& e : row) {
                    const Axis qc = e.component;
                    const Cell& qcell = e.cell;
                    // Only the coupling from plane t to the transverse nodes of t + 1 counts; it
                    // is what carries the exchange between the two sides of the cut. Entries
                    // within plane t or towards t − 1 are dropped.
                    if (qc == n || qcell[index(n)] != t + 1) continue;
                    if (!fp) {
                        fp = field(comp, cell);
                        if (!fp) return missing(g.flat(comp, cell));
                    }
                    const auto fq = field(qc, qcell);
                    if (!fq) return missing(g.flat(qc, qcell));
                    for (std::size_t k = 0; k < K; ++k) {
                        const Complex mq = (*mode_at[k])(qc, qcell);
                        const Complex x = *fq * mp[k];
                        const Complex y = *fp * mq;
                        sum[k] += e.value * (x - y);
                        // Moduli are added before any cancellation, so |sum| can't exceed scale
                        // beyond rounding, and the ratio of the two tells how much of the sum
                        // cancelled.
                        scale[k] += std::abs(e.value) * (std::abs(x) + std::abs(y));
                    }
                }
                const Complex vol = lattice.volume(cell, comp);
                for (std::size_t k = 0; k < K; ++k) {
                    r[k].sum += vol * sum[k];
                    r[k].scale += std::abs(vol) * scale[k];
                }
            }
        }
    }
    return r;
}

}  // namespace

// Expects `plane` and the ranges in grid cells; a node off the plane is outside whatever its
// transverse position.
bool Window::contains(Axis component, const Cell& cell) const {
    if (cell[index(normal)] != plane) return false;
    const auto [ua, va] = others(normal);
    for (auto [axis, range] : {std::pair{ua, u}, std::pair{va, v}}) {
        // A Bloch axis has no window edge to respect: `check_port` accepts only the whole axis
        // there.
        if (lattice.boundaries.bloch(axis)) continue;
        const std::size_t p = cell[index(axis)];
        // A component along the axis sits half a cell in, so the first cell's node is inside the
        // window; the other components lie on the cell's lower edge, and the one at range[0] is on
        // the window's border, where the field is held at zero. For the range {2, 5} the first
        // kind keeps cells 2, 3 and 4, the second 3 and 4.
        const bool inside = component == axis ? (range[0] <= p && p < range[1]) : (range[0] < p && p < range[1]);
        if (!inside) return false;
    }
    return true;
}

bool Window::contains(std::size_t flat) const {
    const auto [c, cell] = lattice.grid.at(flat);
    return contains(c, cell);
}

Complex PortMode3d::value_at(Axis component, const Cell& cell, bool backward) const {
    const auto [u, v] = others(normal);
    const std::size_t a = cell[index(u)], b = cell[index(v)];
    TAV_ASSERT(a < nu && b < nv, "a cell outside the mode's plane");
    const std::size_t at = a + nu * b;
    // Taken in double because planes below the mode's own give a negative m, which an unsigned
    // difference would wrap.
    const double m = static_cast<double>(cell[index(normal)]) - static_cast<double>(plane);
    const Complex ikd = I * beta * step;
    if (component == normal) {
        TAV_ASSERT(at < e_normal.size(), "a mode shorter than its plane");
        if (!backward) return e_normal[at] * std::exp(ikd * m);
        // Same mirror rule as in `PlanePair`, which must be kept in step with this function: the
        // amplitudes use one and the power the other.
        return -e_normal[at] * std::exp(-ikd * (m + 1));
    }
    const std::size_t k = component == u ? at : nu * nv + at;
    TAV_ASSERT(k < e_transverse.size(), "a mode shorter than its plane");
    return e_transverse[k] * std::exp((backward ? -ikd : ikd) * m);
}

// Applies the curl row of H node h to the forward mode; entries on other planes along n get their
// phase from `value_at`. The result is the bare curl, and `build_mode` divides it by i·k0 to get
// H.
Complex Lattice::h_with(const PortMode3d& mode, std::size_t h) const {
    Complex sum(0, 0);
    for (const Entry& e : curl_e(h)) {
        const auto [c, cell] = grid.at(e.index);
        sum += e.value * mode.value_at(c, cell, false);
    }
    return sum;
}

// k0 and step are compared exactly, since a mode holds only for the very values it was built with.
// The test plane < count comes before plane + 1 < count so that the largest size_t can't wrap to 0
// and pass; plane + 1 must exist because the reciprocity sums read it.
bool Lattice::fits(const PortMode3d& mode) const {
    const auto [u, v] = others(mode.normal);
    const std::size_t plane_cells = mode.nu * mode.nv;
    return mode.nu == grid.count(u) && mode.nv == grid.count(v) && mode.k0 == k0 &&
           mode.step == grid.step(mode.normal) && mode.plane < grid.count(mode.normal) &&
           mode.plane + 1 < grid.count(mode.normal) && mode.e_normal.size() == plane_cells &&
           mode.e_transverse.size() == 2 * plane_cells;
}

namespace {

error::Result<std::pair<Complex, Complex>> amplitudes(const Lattice& lattice, const PortMode3d& mode,
                                                      const ports::Reader& field) {
    if (!lattice.fits(mode)) return error::invalid("fdfd port", "the mode must come from this problem's port_modes");
    // The pairing is crossed: the sum against the backward mirror image (f) picks out the forward
    // amplitude, and the sum against the mode itself (b) the backward one, as two waves running
    // the same way cancel in the reciprocity sum.
    const auto [f, b] = reciprocities<2>(lattice, mode, {true, false}, field);
    if (const std::size_t missing = f.missing; missing != none) {
        const auto [c, cell] = lattice.grid.at(missing);
        return error::invalid("fdfd port", text::fmt("the mode monitor's transforms hold no E{} at cell [{}, {}, {}]",
                                                     name(c), cell[0], cell[1], cell[2]));
    }
    const Grid3d& g = lattice.grid;
    const double volume = g.dx * g.dy * g.dz;
    // The same factor as the norm in `build_mode`, so a field equal to the normalised mode gives a
    // forward amplitude of 1. The backward sum has the opposite sign because its two waves swap
    // roles.
    const Complex forward = -I * volume * f.sum / (4 * lattice.k0);
    const Complex backward = I * volume * b.sum / (4 * lattice.k0);
    return std::pair{forward, backward};
}

}  // namespace

error::Result<std::pair<Complex, Complex>> Lattice::mode_amplitudes(
    const PortMode3d& mode, const std::function<Complex(Axis, const Cell&)>& field) const {
    // The wrapped function returns a value for every node, so the missing-value error can't arise
    // by this route.
    return amplitudes(*this, mode, [&](Axis c, const Cell& cell) -> std::optional<Complex> { return field(c, cell); });
}

error::Result<std::pair<Complex, Complex>> ports::mode_amplitudes_of(const Lattice& lattice, const PortMode3d& mode,
                                                                     const Reader& reader) {
    // Here the reader may return nothing for a node, which comes back as an error naming the
    // component and cell.
    return amplitudes(lattice, mode, reader);
}

namespace {

// The checks of a port request; the first failure is returned.
error::Result<void> check_port(const Lattice& lattice, Axis n, std::size_t t, const std::array<std::size_t, 4>& w) {
    const Grid3d& g = lattice.grid;
    const Pml* along = lattice.boundaries.pml(n);
    if (!along)
        return error::invalid("fdfd port", text::fmt("a port normal to {} needs PMLs along it, not Bloch-periodic ends",
                                                     name(n)));
    const std::size_t nn = g.count(n);
    // Checked sums keep huge PML thicknesses or plane numbers from wrapping past the test. With 10
    // PML cells at both ends of 60, t may run from 12 to 47, as 47 + 10 + 3 = 60.
    const auto low_clear = checked::add<std::size_t>(along->low, 2);
    const auto high_clear = checked::add<std::size_t>(t, along->high).and_then(
        [](std::size_t x) { return checked::add<std::size_t>(x, 3); });
    if (!low_clear || !high_clear || t < *low_clear || nn < *high_clear)
        return error::invalid(
            "fdfd port", text::fmt("plane {} must be two cells clear of the PMLs ({} and {} cells) and the ends of {} "
                                   "cells along {}",
                                   t, along->low, along->high, nn, name(n)));
    const auto [u, v] = others(n);
    // On an axis without Bloch ends, start < end is tested before the width, so end − start can't
    // wrap. On a Bloch axis, k is tested as !(k == 0), which also turns down a NaN.
    for (auto [axis, start, end] : {std::tuple{u, w[0], w[1]}, std::tuple{v, w[2], w[3]}}) {
        const std::size_t count = g.count(axis);
        if (const Bloch* b = lattice.boundaries.bloch(axis)) {
            if (!(b->k == 0) || start != 0 || end != count)
                return error::invalid("fdfd port", text::fmt("a Bloch-periodic {} must be periodic (k = 0) and the "
                                                             "window whole along it",
                                                             name(axis)));
        } else if (!(end <= count && start < end && end - start >= 3)) {
            return error::invalid("fdfd port", text::fmt("the window along {}, cells {} to {}, must have 3 cells or "
                                                         "more on the grid's {}",
                                                         name(axis), start, end, count));
        }
    }
    return {};
}

// The numbering of the unknowns on the port plane. `map` and `flats` are two directions of one
// numbering: port node j has the flat index flats[j], and the place of that node in `map` holds j.
// Places in `map` follow the layout of e_transverse, u first and then v.
struct Plane {
    Axis n, u, v;
    std::size_t t, nu, nv;
    std::vector<std::size_t> map;    // port-node number per e_transverse place, or none
    std::vector<std::size_t> flats;  // flat index per port node
};

// K from β: (2/d)·asin(β·d/2) with principal branches.
Complex lattice_wavenumber(Complex beta, double d) {
    // Inverts β = (2/d)·sin(K·d/2), the relation a centred difference gives for a wave exp(iKz),
    // using asin z = −i·log(iz + √(1 − z²)). With d = 1 and β = 1, z = 0.5 and K = π/3 ≈ 1.047
    // rather than 1.
    const Complex z = beta * d / 2.0;
    return (2.0 / d) * (-I) * std::log(I * z + std::sqrt(Complex(1, 0) - z * z));
}

// Builds a mode from β and the eigenvector, normalised and with its power;
// nothing when β vanishes or the norm vanishes or the fields come out not
// finite.
std::optional<PortMode3d> build_mode(const Lattice& lattice, std::span<const Complex> eps, const Window& window,
                                     const Plane& pl, const std::array<std::size_t, 4>& w, Complex beta,
                                     const std::vector<Complex>& x) {
    const Grid3d& g = lattice.grid;
    const double d = g.step(pl.n);
    // β divides the normal field below.
    if (beta == Complex(0, 0)) return std::nullopt;
    PortMode3d mode;
    const Complex k = lattice_wavenumber(beta, d);
    const std::size_t cells = pl.nu * pl.nv;
    mode.e_transverse.assign(2 * cells, Complex(0, 0));
    // Places without a port node, outside the window or on a wall, stay zero.
    for (std::size_t i = 0; i < pl.map.size(); ++i)
        if (pl.map[i] != none) mode.e_transverse[i] = x[pl.map[i]];
    mode.e_normal.assign(cells, Complex(0, 0));
    // Carries the normal component from plane t to its node half a cell further along n.
    const Complex q_half = std::exp(I * k * d / 2.0);
    for (std::size_t b = 0; b < pl.nv; ++b) {
        for (std::size_t a = 0; a < pl.nu; ++a) {
            const Cell cell = plane_cell(pl.n, pl.t, a, b);
            const std::size_t f = g.flat(pl.n, cell);
            if (!window.contains(pl.n, cell) || lattice.e_wall(pl.n, cell)) continue;
            Complex s(0, 0);
            for (const Entry& e : lattice.divergence(g.cell_index(cell))) {
                const auto [ec, ecell] = g.at(e.index);
                // Only the transverse part of the divergence at plane t is summed; the normal part
                // is the unknown being solved for.
                if (ec == pl.n || ecell[index(pl.n)] != pl.t) continue;
                const std::size_t place = ec == pl.u ? 0 : cells;
                const std::size_t q = pl.map[place + ecell[index(pl.u)] + pl.nu * ecell[index(pl.v)]];
                if (q == none) continue;
                s += e.value * eps[e.index] * x[q];
            }
            // Follows from ∇·(εE) = 0. The centred difference of exp(iKz) along n gives the factor
            // iβ, so iβ·ε·E_n + s = 0 and E_n = i·s/(β·ε), which q_half then moves to the node.
            mode.e_normal[a + pl.nu * b] = q_half * I * s / (beta * eps[f]);
        }
    }
    mode.plane = pl.t;
    mode.nu = pl.nu;
    mode.nv = pl.nv;
    mode.window = w;
    mode.k0 = lattice.k0;
    mode.step = d;
    // The mode keeps the lattice wavenumber K, not the β of the eigenvalue: the phase per cell in
    // `value_at` is exp(i·K·d).
    mode.beta = k;
    mode.normal = pl.n;
    mode.power = 0;

    // Unit reciprocity norm.
    const PlanePair forward_at(mode, false);
    const auto forward = [&](Axis c, const Cell& cell) -> std::optional<Complex> { return forward_at(c, cell); };
    const Reciprocity r = reciprocities<1>(lattice, mode, {true}, forward)[0];
    const Complex norm = -I * (g.dx * g.dy * g.dz) / (4 * lattice.k0) * r.sum;
    // The norm vanishes, relative to its terms, like sin(K·d): at K·d = 0
    // (β = 0) and K·d = π, where forward and backward are one standing wave.
    // Such a pair has no normalisable mode.
    if (!(std::abs(r.sum) > 1e-6 * r.scale) || !std::isfinite(std::abs(norm))) return std::nullopt;
    // The norm is quadratic in the field, with no conjugate, so dividing the field by √norm brings
    // it to 1. The root leaves the sign open, and the search below settles it.
    Complex scale = Complex(1, 0) / std::sqrt(norm);
    std::size_t largest = 0;
    double largest_modulus = -1;
    for (std::size_t i = 0; i < mode.e_transverse.size(); ++i) {
        const double m = std::abs(mode.e_transverse[i]);
        // With >= the last of several equal moduli wins. The sign is then chosen so that this
        // entry's real part is not negative, which makes the result independent of the sign the
        // eigenvector came with.
        if (m >= largest_modulus) {
            largest_modulus = m;
            largest = i;
        }
    }
    if ((mode.e_transverse[largest] * scale).real() < 0) scale = -scale;
    for (Complex& e : mode.e_transverse) e *= scale;
    for (Complex& e : mode.e_normal) e *= scale;

    // Power through the plane along +n.
    double uv = 0, vu = 0;
    const Complex ik0 = I * lattice.k0;
    for (std::size_t b = 0; b < pl.nv; ++b) {
        for (std::size_t a = 0; a < pl.nu; ++a) {
            const Cell here = plane_cell(pl.n, pl.t, a, b);
            const Cell next = plane_cell(pl.n, pl.t + 1, a, b);
            // Transverse H sits halfway between planes t and t + 1, so E is averaged over the two
            // to meet it there. E_u shares its transverse position with H_v, and E_v with H_u,
            // hence the two separate sums.
            const Complex eu = (mode.value_at(pl.u, here, false) + mode.value_at(pl.u, next, false)) / 2.0;
            const Complex ev = (mode.value_at(pl.v, here, false) + mode.value_at(pl.v, next, false)) / 2.0;
            const Complex hu = lattice.h_with(mode, g.flat(pl.u, here)) / ik0;
            const Complex hv = lattice.h_with(mode, g.flat(pl.v, here)) / ik0;
            uv += 0.5 * (eu * std::conj(hv)).real();
            vu += 0.5 * (ev * std::conj(hu)).real();
        }
    }
    // The normal part of ½·Re(E × H*), summed over the plane times the cell area. Its sign tells
    // `port_modes_until` which way the mode carries power.
    mode.power = (uv - vu) * g.step(pl.u) * g.step(pl.v);
    if (!all_finite(mode.e_transverse) || !all_finite(mode.e_normal) || !std::isfinite(mode.power) ||
        !std::isfinite(mode.beta.real()) || !std::isfinite(mode.beta.imag()))
        return std::nullopt;
    return mode;
}

}  // namespace

error::Result<std::vector<PortMode3d>> Lattice::port_modes(std::span<const Complex> eps, Axis n, std::size_t t,
                                                           std::array<std::size_t, 4> w, std::size_t count) const {
    // The ask never says stop, so the outcome is either modes or an error and can be unwrapped.
    return halt::unstopped(port_modes_until(eps, n, t, w, count, [] { return false; }));
}

halt::Outcome<std::vector<PortMode3d>> Lattice::port_modes_until(std::span<const Complex> eps, Axis n, std::size_t t,
                                                                 std::array<std::size_t, 4> w, std::size_t count,
                                                                 const halt::Ask& until) const {
    // The request is checked before anything is built; the later steps rely on plane t + 1
    // existing and on the window lying within the grid.
    TAV_TRY_VOID(check_port(*this, n, t, w));
    if (until()) return halt::stopped;
    TAV_ASSERT(eps.size() == grid.entries(), "a permittivity list of another length than the lattice's nodes");
    try {
        const auto [u, v] = others(n);
        const Window window{*this, t, {w[0], w[1]}, {w[2], w[3]}, n};
        Plane pl{n, u, v, t, grid.count(u), grid.count(v), {}, {}};
        const std::size_t cells = pl.nu * pl.nv;
        pl.map.assign(2 * cells, none);
        for (Axis comp : {u, v}) {
            const std::size_t place = comp == u ? 0 : cells;
            for (std::size_t b = 0; b < pl.nv; ++b) {
                for (std::size_t a = 0; a < pl.nu; ++a) {
                    const Cell cell = plane_cell(n, t, a, b);
                    // Nodes outside the window or on a wall get no number, which fixes their field
                    // at zero and keeps them out of the matrix.
                    if (!window.contains(comp, cell) || e_wall(comp, cell)) continue;
                    // The number is the list's length before the push, so `map` and `flats` stay
                    // inverse to each other.
                    pl.map[place + a + pl.nu * b] = pl.flats.size();
                    pl.flats.push_back(grid.flat(comp, cell));
                }
            }
        }
        // The port-node number of a flat index on the plane, or none.
        auto port_node = [&](std::size_t flat) {
            const auto [c, cell] = grid.at(flat);
            if (c == n || cell[index(n)] != t) return none;
            return pl.map[(c == u ? 0 : cells) + cell[index(u)] + pl.nu * cell[index(v)]];
        };

        // The transverse operator k0²·ε − ∇t×∇t× + ∇t(ε_n⁻¹·∇t·(ε·)).
        const std::size_t nodes = pl.flats.size();
        std::vector<eigen::Triplet> triplets;
        triplets.reserve(nodes * 17);
        const double k02 = k0 * k0;
        // Starting from 1 keeps sigma at k0² or above even when all real parts of ε on the port
        // are smaller.
        double largest = 1;
        // The stop is asked before a node each kPortNodesPerPoll nodes made.
        halt::LocalMeter made(until, static_cast<double>(kPortNodesPerPoll));
        for (std::size_t j = 0; j < nodes; ++j) {
            // The first node is skipped because the stop was asked just before the setup.
            if (j > 0 && made.add(1)) return halt::stopped;
            const std::size_t p = pl.flats[j];
            if (eps[p].real() > largest) largest = eps[p].real();
            // The terms below can hit the same (j, q) again, this diagonal included, so repeated
            // triplets stand for a sum.
            triplets.push_back({j, j, k02 * eps[p]});
            for (const Entry& h : curl_h(p)) {
                // Only H_n comes from the transverse derivatives of the transverse field, so
                // keeping it alone turns the curl-curl into ∇t×∇t×.
                if (grid.at(h.index).first != n) continue;
                for (const Entry& e : curl_e(h.index))
                    if (const std::size_t q = port_node(e.index); q != none) triplets.push_back({j, q, -h.value * e.value});
            }
            for (const Entry& gr : gradient(p)) {
                // The gradient's entries number cells; the normal node of that cell gives the ε_n
                // of the term. A cell whose normal node is outside the window has no normal field
                // and adds nothing.
                const std::size_t f = grid.flat(n, grid.at(gr.index).second);
                if (!window.contains(f)) continue;
                const Complex wn = Complex(1, 0) / eps[f];
                for (const Entry& e : divergence(gr.index))
                    if (const std::size_t q = port_node(e.index); q != none)
                        triplets.push_back({j, q, gr.value * wn * e.value * eps[e.index]});
            }
        }
        // The eigenvalues are β², and guided modes lie below k0² times the largest ε. A shift at
        // that bound puts the modes of largest β nearest to it.
        const Complex sigma(k02 * largest, 0);
        // A plane whose operator falls into chains (one line of cells on a
        // grid that does not vary along its third axis) is solved as
        // tridiagonal problems; any other by shift-invert Krylov-Schur.
        std::optional<std::vector<eigen::Pair>> pairs = chain_pairs(nodes, triplets, sigma, count);
        if (!pairs) {
            TAV_TRY(found, eigen::krylov_schur(nodes, triplets, count, std::nullopt, sigma, 1e-10, until));
            pairs = std::move(found->pairs);
        }
        // Swapping with an empty vector gives the storage back before the modes are built; clear()
        // would keep it.
        std::vector<eigen::Triplet>().swap(triplets);
        std::vector<PortMode3d> modes;
        for (const eigen::Pair& pair : *pairs) {
            // The root's sign is free, so a direction is chosen: propagating modes get Re β ≥ 0,
            // the others Im β ≥ 0, so that exp(iβz) decays along +n. An eigenvalue of 4 gives β =
            // 2, and −4 gives 2i.
            Complex beta = std::sqrt(pair.value);
            const bool propagating = std::abs(beta.imag()) < std::abs(beta.real());
            if (propagating ? beta.real() < 0 : beta.imag() < 0) beta = -beta;
            auto mode = build_mode(*this, eps, window, pl, w, beta, pair.vector);
            // A mode can carry power against its phase. It is then rebuilt with −β rather than
            // flipped, because the normal field, the norm and K all depend on β. Evanescent modes
            // keep the sign set by their decay.
            if (mode && propagating && mode->power < 0) mode = build_mode(*this, eps, window, pl, w, -beta, pair.vector);
            // Pairs without a normalisable mode are dropped, so fewer than `count` modes may come
            // back.
            if (mode) modes.push_back(std::move(*mode));
        }
        // Propagating modes come first, then larger |Re K|, then smaller Im K, which among
        // evanescent modes of equal |Re K| puts the slowest decay first. The comparisons are
        // exact, as a tolerance would break the ordering the sort needs; full ties keep the
        // solver's order.
        std::stable_sort(modes.begin(), modes.end(), [](const PortMode3d& a, const PortMode3d& b) {
            const bool pa = std::abs(a.beta.real()) > std::abs(a.beta.imag());
            const bool pb = std::abs(b.beta.real()) > std::abs(b.beta.imag());
            if (pa != pb) return pa;
            const double ra = std::abs(a.beta.real()), rb = std::abs(b.beta.real());
            if (ra != rb) return ra > rb;
            return total_order(a.beta.imag()) < total_order(b.beta.imag());
        });
        return modes;
    } catch (const std::bad_alloc&) {
        // Running out of memory anywhere in the block is reported as an ordinary error; the
        // vectors built so far are released as the exception leaves it.
        return error::invalid("fdfd port", text::fmt("the modes of plane {} along {} need more memory than is free", t,
                                                     name(n)));
    }
}

}  // namespace fdfd::three
