// src/mode/vector/operator.cpp — assembling the full-vector mode operator on a cross-section.
#include "mode/vector/operator.hpp"

#include <algorithm>
#include <new>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "mode/vector/memory.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace mode::vector {

namespace {

// Complex arithmetic written out, so that the stencil compiles to straight
// line code without library calls (no special handling of infinities is
// needed: every input is finite and every divisor non-zero).
struct Z {
    double re, im;
    Z() : re(0), im(0) {}
    Z(double r) : re(r), im(0) {}
    Z(double r, double i) : re(r), im(i) {}
    Z(Complex c) : re(c.real()), im(c.imag()) {}
    operator Complex() const { return {re, im}; }
};
inline Z operator+(Z a, Z b) { return {a.re + b.re, a.im + b.im}; }
inline Z operator-(Z a, Z b) { return {a.re - b.re, a.im - b.im}; }
inline Z operator-(Z a) { return {-a.re, -a.im}; }
inline Z operator*(Z a, Z b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline Z operator*(double a, Z b) { return {a * b.re, a * b.im}; }
// Smith's division: no overflow of the intermediate |b|².
inline Z operator/(Z a, Z b) {
    if (std::fabs(b.re) >= std::fabs(b.im)) {
        const double r = b.im / b.re, d = b.re + b.im * r;
        return {(a.re + a.im * r) / d, (a.im - a.re * r) / d};
    }
    const double r = b.re / b.im, d = b.re * r + b.im;
    return {(a.re * r + a.im) / d, (a.im * r - a.re) / d};
}

// Stencil offsets (dx, dy) in coefficient order.
constexpr int kDx[9] = {0, 0, 0, 1, -1, 1, 1, -1, -1};
constexpr int kDy[9] = {0, 1, -1, 0, 0, 1, -1, -1, 1};

// The tensor seen from the Hy row: axes exchanged.
Permittivity swapped(const Permittivity& p) { return {p.yy, p.yx, p.xy, p.xx, p.zz}; }

// The sign of a mirrored column value: `column` is the component, `wall` the
// kind, `x_wall` whether the wall is at constant x (west or east).
double mirror_factor(Component column, Wall wall, bool x_wall) {
    const bool electric = wall == Wall::Electric;
    const bool hx = column == Component::Hx;
    // Normal H is odd across an electric wall and even across a magnetic
    // one; tangential H the reverse. Hx is normal to x walls.
    const bool normal = hx == x_wall;
    return (normal == electric) ? -1.0 : 1.0;
}

}  // namespace

std::vector<Unknown> unknowns(const CrossSection& section) {
    const std::size_t nx = section.nx(), ny = section.ny();
    const auto& w = section.walls();
    std::vector<Unknown> list;
    list.reserve(2 * nx * ny);
    for (Component c : {Component::Hx, Component::Hy}) {
        // On an x = const edge Hx is normal, on a y = const edge tangential.
        const Wall x_drop = c == Component::Hx ? Wall::Electric : Wall::Magnetic;
        const Wall y_drop = c == Component::Hx ? Wall::Magnetic : Wall::Electric;
        for (std::size_t i = 0; i < nx; ++i)
            for (std::size_t j = 0; j < ny; ++j) {
                if (i == 0 && w[0] == x_drop) continue;
                if (i == nx - 1 && w[1] == x_drop) continue;
                if (j == 0 && w[2] == y_drop) continue;
                if (j == ny - 1 && w[3] == y_drop) continue;
                list.push_back(Unknown{c, i * ny + j});
            }
    }
    return list;
}

Numbering Numbering::make(const CrossSection& section) {
    Numbering nb;
    nb.nx = section.nx();
    nb.ny = section.ny();
    nb.walls = section.walls();
    nb.list = unknowns(section);
    nb.hx.assign(nb.nx * nb.ny, kAbsent);
    nb.hy.assign(nb.nx * nb.ny, kAbsent);
    for (std::size_t k = 0; k < nb.list.size(); ++k)
        (nb.list[k].component == Component::Hx ? nb.hx : nb.hy)[nb.list[k].node] = k;
    return nb;
}

namespace {

// The stencil in the arithmetic of Z: the complex one above, or double for
// a real section, which gives the real parts of the complex results (the
// complex operations on zero imaginary parts reduce to the real ones).
template <class Z>
std::array<std::array<Z, 9>, 2> stencil(const std::array<Z, 4>& yy, const std::array<Z, 4>& yx,
                                        const std::array<Z, 4>& zz, Z n, Z s, Z e, Z w, double k2) {
    const Z yy1 = yy[0], yy2 = yy[1], yy3 = yy[2], yy4 = yy[3];
    const Z yx1 = yx[0], yx2 = yx[1], yx3 = yx[2], yx4 = yx[3];
    const Z zz1 = zz[0], zz2 = zz[1], zz3 = zz[2], zz4 = zz[3];
    const Z ns21 = n * yy2 + s * yy1;
    const Z ns34 = n * yy3 + s * yy4;
    const Z ew = e + w;
    const Z one(1.0);

    std::array<std::array<Z, 9>, 2> st;
    {
        const Z N = ((2.0 * yy4 * e - yx4 * n) * yy3 / (zz4 * ns34) + (2.0 * yy1 * w + yx1 * n) * yy2 / (zz1 * ns21)) /
                    (n * ew);
        const Z S = ((2.0 * yy3 * e - yx3 * s) * yy4 / (zz3 * ns34) + (2.0 * yy2 * w + yx2 * s) * yy1 / (zz2 * ns21)) /
                    (s * ew);
        const Z E = Z(2.0) / (e * ew) + (yy4 * yx3 / zz3 - yy3 * yx4 / zz4) / (ew * ns34);
        const Z W = Z(2.0) / (w * ew) + (yy2 * yx1 / zz1 - yy1 * yx2 / zz2) / (ew * ns21);
        const Z NE = yx4 * yy3 / (zz4 * ew * ns34);
        const Z SE = -(yx3 * yy4 / (zz3 * ew * ns34));
        const Z SW = yx2 * yy1 / (zz2 * ew * ns21);
        const Z NW = -(yx1 * yy2 / (zz1 * ew * ns21));
        const Z P = -(N + S + E + W + NE + SE + SW + NW) +
                    k2 * ((n + s) * (yy4 * yy3 * e / ns34 + yy1 * yy2 * w / ns21) / ew);
        st[0] = {P, N, S, E, W, NE, SE, SW, NW};
    }
    {
        const Z N = (yy3 * yy4 / (zz4 * ns34) - yy2 * yy1 / (zz1 * ns21) + s * (yy2 * yy4 - yy1 * yy3) / (ns21 * ns34)) / ew;
        const Z S = (yy1 * yy2 / (zz2 * ns21) - yy4 * yy3 / (zz3 * ns34) + n * (yy2 * yy4 - yy1 * yy3) / (ns21 * ns34)) / ew;
        const Z E = (yy4 * (one - yy3 / zz3) - yy3 * (one - yy4 / zz4)) / (ns34 * ew) -
                    2.0 * (yx1 * yy2 * n * w / (zz1 * ns21) + yx2 * yy1 * s * w / (zz2 * ns21) +
                           yx4 * yy3 * n * e / (zz4 * ns34) + yx3 * yy4 * s * e / (zz3 * ns34) +
                           yy1 * yy2 * (one / zz1 - one / zz2) * w * w / ns21 +
                           yy3 * yy4 * (one / zz4 - one / zz3) * e * w / ns34) /
                        (e * ew * ew);
        const Z W = (yy2 * (one - yy1 / zz1) - yy1 * (one - yy2 / zz2)) / (ns21 * ew) -
                    2.0 * (yx4 * yy3 * n * e / (zz4 * ns34) + yx3 * yy4 * s * e / (zz3 * ns34) +
                           yx1 * yy2 * n * w / (zz1 * ns21) + yx2 * yy1 * s * w / (zz2 * ns21) +
                           yy4 * yy3 * (one / zz3 - one / zz4) * e * e / ns34 +
                           yy2 * yy1 * (one / zz2 - one / zz1) * w * e / ns21) /
                        (w * ew * ew);
        const Z NE = yy3 * (one - yy4 / zz4) / (ew * ns34);
        const Z SE = -(yy4 * (one - yy3 / zz3) / (ew * ns34));
        const Z SW = yy1 * (one - yy2 / zz2) / (ew * ns21);
        const Z NW = -(yy2 * (one - yy1 / zz1) / (ew * ns21));
        const Z P = -(N + S + E + W + NE + SE + SW + NW) -
                    k2 * ((w * (n * yx1 * yy2 + s * yx2 * yy1) / ns21 + e * (s * yx3 * yy4 + n * yx4 * yy3) / ns34) / ew);
        st[1] = {P, N, S, E, W, NE, SE, SW, NW};
    }
    return st;
}

}  // namespace

Stencil coefficients(const Permittivity& c1, const Permittivity& c2, const Permittivity& c3, const Permittivity& c4,
                     Complex n, Complex s, Complex e, Complex w, double k2) {
    const auto st = stencil<Z>({c1.yy, c2.yy, c3.yy, c4.yy}, {c1.yx, c2.yx, c3.yx, c4.yx}, {c1.zz, c2.zz, c3.zz, c4.zz},
                               n, s, e, w, k2);
    Stencil out;
    for (std::size_t k = 0; k < 9; ++k) {
        out.same[k] = st[0][k];
        out.cross[k] = st[1][k];
    }
    return out;
}

namespace {

// The same from the real parts alone, for a real section.
Stencil real_coefficients(const Permittivity& c1, const Permittivity& c2, const Permittivity& c3,
                          const Permittivity& c4, Complex n, Complex s, Complex e, Complex w, double k2) {
    const auto st = stencil<double>({c1.yy.real(), c2.yy.real(), c3.yy.real(), c4.yy.real()},
                                    {c1.yx.real(), c2.yx.real(), c3.yx.real(), c4.yx.real()},
                                    {c1.zz.real(), c2.zz.real(), c3.zz.real(), c4.zz.real()}, n.real(), s.real(),
                                    e.real(), w.real(), k2);
    Stencil out;
    for (std::size_t k = 0; k < 9; ++k) {
        out.same[k] = Complex(st[0][k], 0.0);
        out.cross[k] = Complex(st[1][k], 0.0);
    }
    return out;
}

// A neighbour's index k along one axis of `count` nodes, mirrored into the
// section at the wall it lies beyond (low below 0, high past the last node),
// the wall's factor for the column taken into `sign`; false when that wall
// holds the field at zero (no neighbour).
bool mirrored(std::ptrdiff_t& k, std::ptrdiff_t count, Wall low, Wall high, Component col, bool x_axis,
              double& sign) {
    if (k < 0) {
        if (low == Wall::Zero) return false;
        k = -k;
        sign *= mirror_factor(col, low, x_axis);
    } else if (k > count - 1) {
        if (high == Wall::Zero) return false;
        k = 2 * (count - 1) - k;
        sign *= mirror_factor(col, high, x_axis);
    }
    return true;
}

// What the operator's rows are made from: the section with its numbering
// and stretched node coordinates, k0², and whether the stencil runs in real
// arithmetic.
struct Rows {
    const CrossSection& section;
    const Numbering& nb;
    const std::vector<Complex>& xs;
    const std::vector<Complex>& ys;
    double k2;
    bool real;

    // Appends the rows of component `row` at the nodes of column i, by node,
    // each row's entries in stencil order.
    void column(Component row, std::ptrdiff_t i, std::vector<eigen::Triplet>& dst) const {
        const std::size_t ny = section.ny();
        const auto NX = static_cast<std::ptrdiff_t>(section.nx()), NY = static_cast<std::ptrdiff_t>(ny);
        const auto& walls = section.walls();
        const Complex e = i + 1 < NX ? xs[i + 1] - xs[i] : xs[NX - 1] - xs[NX - 2];
        const Complex w = i > 0 ? xs[i] - xs[i - 1] : xs[1] - xs[0];
        for (std::ptrdiff_t j = 0; j < NY; ++j) {
            const Complex n = j + 1 < NY ? ys[j + 1] - ys[j] : ys[NY - 1] - ys[NY - 2];
            const Complex s = j > 0 ? ys[j] - ys[j - 1] : ys[1] - ys[0];
            const Permittivity& nw = section.cell(i - 1, j);
            const Permittivity& sw = section.cell(i - 1, j - 1);
            const Permittivity& se = section.cell(i, j - 1);
            const Permittivity& ne = section.cell(i, j);
            const std::size_t node = static_cast<std::size_t>(i) * ny + static_cast<std::size_t>(j);
            const std::size_t r = (row == Component::Hx ? nb.hx : nb.hy)[node];
            if (r == Numbering::kAbsent) continue;
            const bool hy_row = row == Component::Hy;
            const auto make = real ? real_coefficients : coefficients;
            const Stencil st = hy_row ? make(swapped(se), swapped(sw), swapped(nw), swapped(ne), e, w, n, s, k2)
                                      : make(nw, sw, se, ne, n, s, e, w, k2);
            for (Component col : {Component::Hx, Component::Hy}) {
                const auto& list = (col == row) ? st.same : st.cross;
                const std::vector<std::size_t>& table = col == Component::Hx ? nb.hx : nb.hy;
                for (std::size_t k = 0; k < 9; ++k) {
                    const Complex v = list[k];
                    if (v.real() == 0 && v.imag() == 0) continue;
                    // The Hy row's stencil runs with the axes exchanged.
                    const int dx = hy_row ? kDy[k] : kDx[k];
                    const int dy = hy_row ? kDx[k] : kDy[k];
                    std::ptrdiff_t ii = i + dx, jj = j + dy;
                    double sign = 1;
                    if (!mirrored(ii, NX, walls[0], walls[1], col, true, sign) ||
                        !mirrored(jj, NY, walls[2], walls[3], col, false, sign))
                        continue;
                    const std::size_t c = table[static_cast<std::size_t>(ii) * ny + static_cast<std::size_t>(jj)];
                    if (c == Numbering::kAbsent) continue;
                    dst.push_back(eigen::Triplet{r, c, sign * v});
                }
            }
        }
    }
};

// Appends every row to `out` in the unknowns' order (every Hx row, then
// every Hy row, each by node): the triplets come sorted by row, which the
// compressed columns and the row lists are then made from without sorting.
// The rows of one column of nodes (one component, one i) are made on one of
// the pool's threads and appended in order. The stop is asked before a
// column is appended, each time the rows counted pass another multiple of
// 2 · kAssemblyPollNodes (a node's two rows are made in the two passes): as
// often as per kAssemblyPollNodes nodes. False once it answered true.
bool append_rows(const Rows& rows, const halt::Ask& until, std::vector<eigen::Triplet>& out) {
    const std::size_t nx = rows.section.nx(), ny = rows.section.ny();
    // At most a sixteenth of the columns are held beside the list at once
    // (each holds a column's triplets until it is appended), so that they
    // stay within the slack the solve's memory estimate leaves over the
    // triplets.
    const std::size_t columns = 2 * nx;
    const std::size_t in_flight = std::max<std::size_t>(1, std::min(2 * pool::threads(), columns / 16));
    std::vector<std::vector<eigen::Triplet>> made(in_flight);
    // Counted in order, as the columns are appended (so the questions fall
    // at the same rows on any number of threads); read by the threads that
    // make the columns, which skip theirs once it has stopped.
    halt::Meter meter(until, static_cast<double>(2 * kAssemblyPollNodes));
    pool::ordered(
        columns, in_flight,
        [&](std::size_t c) {
            std::vector<eigen::Triplet>& dst = made[c % in_flight];
            dst.clear();
            if (meter.stopped()) return;
            rows.column(c < nx ? Component::Hx : Component::Hy, static_cast<std::ptrdiff_t>(c % nx), dst);
        },
        [&](std::size_t c) {
            if (meter.add(ny)) return;
            const std::vector<eigen::Triplet>& src = made[c % in_flight];
            out.insert(out.end(), src.begin(), src.end());
        });
    return !meter.stopped();
}

}  // namespace

halt::Outcome<std::vector<eigen::Triplet>> assemble(const CrossSection& section, double k2,
                                                    const halt::Ask& until) {
    const std::size_t nx = section.nx(), ny = section.ny();
    // The operator alone must fit in the machine's memory; it is refused
    // before anything is allocated.
    const auto reserve = checked::product<std::size_t>(nx, ny, std::size_t{36}, sizeof(eigen::Triplet));
    const checked::MemoryRoom room = checked::memory_room();
    auto too_large = [&](const std::string& than = "is free") {
        return error::invalid("cross-section", text::fmt("a section of {} × {} nodes is too large to hold its operator: "
                                                         "its entries need {} of memory, more than {}",
                                                         nx, ny, reserve ? text::bytes(*reserve) : "over 18 EB", than));
    };
    if (!reserve || !checked::fits(*reserve, room.bytes))
        return too_large(checked::room_words(room, text::bytes(room.bytes)));
    try {
        const Numbering nb = Numbering::make(section);
        // A lossless section without PML: the stencil in real arithmetic.
        const bool real = real_operator(section);
        const std::vector<Complex> xs = section.stretched(false), ys = section.stretched(true);
        std::vector<eigen::Triplet> out;
        out.reserve(36 * nx * ny);
        if (!append_rows(Rows{section, nb, xs, ys, k2, real}, until, out)) return halt::stopped;
        return out;
    } catch (const std::bad_alloc&) {
        return too_large();
    } catch (const std::length_error&) {
        return too_large();
    }
}

}  // namespace mode::vector
