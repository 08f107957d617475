// src/job/guided.hpp — whether a port's mode is a guided one: the test that
// the FDTD's mode sources and monitors and the FDFD's ports share, in the
// same words.
//
// A port sees a window of cells across its plane (two axes in the FDTD, the
// one y axis of an FDFD port line). Along an axis with an absorbing layer
// only the part of the window clear of it counts. A mode is guided when
//   - something in that part rises above the permittivity at its edge (the
//     cladding), tested before any mode is solved;
//   - the mode's effective index is above the cladding's index at the edge;
//   - less than 1% of its |field|² lies in the two outermost cells at each
//     bounded edge: a guided mode has died away there, while the field of a
//     window too narrow for its guide, or of a radiating mode, is cut by it.
// Each failure reads "no {TE|TM} mode is guided {where}: {why}".
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace job::guided {

// The most of its |field|² a guided mode may keep in the outer cells.
inline constexpr double most_edge_share = 0.01;

// A window of cells [from, to) along two axes; `bounded` is false along an
// axis without edges (a periodic one, or the second axis of a line).
struct Cells {
    std::array<std::array<std::size_t, 2>, 2> window{};
    std::array<bool, 2> bounded{true, false};

    bool on_edge(std::size_t a, std::size_t b) const {
        return (bounded[0] && (a == window[0][0] || a + 1 == window[0][1])) ||
               (bounded[1] && (b == window[1][0] || b + 1 == window[1][1]));
    }
    bool near_edge(std::size_t a, std::size_t b) const {
        return (bounded[0] && (a < window[0][0] + 2 || a + 2 >= window[0][1])) ||
               (bounded[1] && (b < window[1][0] + 2 || b + 2 >= window[1][1]));
    }
};

// The highest permittivity on the window's edge and anywhere in it, of
// `eps(a, b)` at each cell; a value that is not a number is skipped.
template <class Eps>
std::array<double, 2> edge_and_inside(const Cells& c, Eps&& eps) {
    double edge = 0, inside = 0;
    for (std::size_t b = c.window[1][0]; b < c.window[1][1]; ++b)
        for (std::size_t a = c.window[0][0]; a < c.window[0][1]; ++a) {
            const double e = eps(a, b);
            if (std::isnan(e)) continue;
            inside = std::max(inside, e);
            if (c.on_edge(a, b)) edge = std::max(edge, e);
        }
    return {edge, inside};
}

// The share of `weight(a, b)` (a mode's |field|² per cell, or nothing for a
// cell it doesn't hold) in the two outermost cells at each bounded edge; 1
// for a mode without field.
template <class Weight>
double edge_share(const Cells& c, Weight&& weight) {
    double total = 0, edge = 0;
    for (std::size_t b = c.window[1][0]; b < c.window[1][1]; ++b)
        for (std::size_t a = c.window[0][0]; a < c.window[0][1]; ++a) {
            const std::optional<double> w = weight(a, b);
            if (!w) continue;
            total += *w;
            if (c.near_edge(a, b)) edge += *w;
        }
    return total > 0 ? edge / total : 1.0;
}

// The same share along each axis alone: of `weight(a, b)` in the two
// outermost cells at either end of that axis, 0 along an axis that is not
// bounded; {1, 1} for a mode without field.
template <class Weight>
std::array<double, 2> edge_shares(const Cells& c, Weight&& weight) {
    double total = 0;
    std::array<double, 2> edge{0, 0};
    for (std::size_t b = c.window[1][0]; b < c.window[1][1]; ++b)
        for (std::size_t a = c.window[0][0]; a < c.window[0][1]; ++a) {
            const std::optional<double> w = weight(a, b);
            if (!w) continue;
            total += *w;
            if (c.bounded[0] && (a < c.window[0][0] + 2 || a + 2 >= c.window[0][1])) edge[0] += *w;
            if (c.bounded[1] && (b < c.window[1][0] + 2 || b + 2 >= c.window[1][1])) edge[1] += *w;
        }
    if (!(total > 0)) return {1, 1};
    return {edge[0] / total, edge[1] / total};
}

// What a window's walls cut of a mode, along each of its two axes: the
// share of Σ|ΔE|²/(k·d)² over the differences between neighbouring cells
// of the window (k·d the wavenumber times the step) that lies in the two
// outermost cells at either end of that axis, against Σ(|E|² + |ΔE|²/(k·d)²)
// over the window; 0 along an axis that is not bounded, {1, 1} for a mode
// without field. A wall forces the components of E along it to zero, and
// the mode bends down to meet it: the slope there (the H field along the
// wall) stands as high as the field the wall cut off, while |E|² there
// shows nothing of it. A component across the wall keeps its value and
// meets the wall flat, and the wall costs such a mode little.
// `value(component, a, b)` is E at cell (a, b) of the plane of na × nb
// cells, for `components` components; only the slopes along axis k of the
// components for which `along_wall(component, k)` (those along the walls
// across axis k) count.
template <class Value, class Along>
std::array<double, 2> slope_shares(const Cells& c, std::size_t na, std::size_t nb, std::size_t components,
                                   double k_step, Value&& value, Along&& along_wall) {
    const auto inside = [&](std::size_t a, std::size_t b) {
        return a < na && b < nb && (!c.bounded[0] || (a >= c.window[0][0] && a < c.window[0][1])) &&
               (!c.bounded[1] || (b >= c.window[1][0] && b < c.window[1][1]));
    };
    const auto near = [&](std::size_t k, std::size_t i) {
        return c.bounded[k] && (i < c.window[k][0] + 2 || i + 2 >= c.window[k][1]);
    };
    const double scale = 1 / (k_step * k_step);
    double total = 0;
    std::array<double, 2> edge{0, 0};
    const std::size_t a0 = c.bounded[0] ? c.window[0][0] : 0, a1 = c.bounded[0] ? std::min(c.window[0][1], na) : na;
    const std::size_t b0 = c.bounded[1] ? c.window[1][0] : 0, b1 = c.bounded[1] ? std::min(c.window[1][1], nb) : nb;
    for (std::size_t b = b0; b < b1; ++b)
        for (std::size_t a = a0; a < a1; ++a)
            for (std::size_t q = 0; q < components; ++q) {
                const std::complex<double> e = value(q, a, b);
                total += std::norm(e);
                // The differences to the next cell along each bounded axis,
                // counted at both cells, half at each.
                for (std::size_t k = 0; k < 2; ++k) {
                    if (!c.bounded[k] || !along_wall(q, k)) continue;
                    const std::size_t a2 = k == 0 ? a + 1 : a, b2 = k == 1 ? b + 1 : b;
                    if (!inside(a2, b2)) continue;
                    const double s = scale * std::norm(value(q, a2, b2) - e);
                    total += s;
                    if (near(k, k == 0 ? a : b)) edge[k] += s / 2;
                    if (near(k, k == 0 ? a2 : b2)) edge[k] += s / 2;
                }
            }
    if (!(total > 0)) return {1, 1};
    return {edge[0] / total, edge[1] / total};
}

// The share of `slope_shares` along an axis above which a window's walls
// clip its mode enough to show in a power balance at the 1e-3 level: a 2-D
// guide's TM mode 0.5 µm wide at 40 nm in windows of y ±1.0 µm keeps 4.7e-4
// there and its transmission is off 1 by up to 9.1e-4, ±0.8 µm 3.4e-3 by
// 6.3e-3, ±1.3 µm 3.2e-5 by 2.7e-5; FDFD ports meeting midway between two
// TM guides 1.1 µm apart keep 8.3e-4 to 1.2e-3 and the power balance is
// off by 1.7e-3, 1.5 µm apart 1.3e-4 to 1.9e-4 by 2.7e-4; between TE
// guides 0.5 µm apart 2.1e-3 to 4.0e-3 by 1.4e-3, 0.8 µm apart 1.8e-4 to
// 3.4e-4 by 1.1e-4. A TE mode in 2-D meets its walls flat (its E runs
// across them) and keeps none there.
inline constexpr double clipping_share = 4e-4;
// The dry run's note of a window that clips its mode: the words of its
// "solve_error" (`measure`) and the share, "… (share 3.17e-3)".
std::string clipped_note(std::string_view measure, double share);

// "no TE mode is guided {where}: {why}".
std::string unguided(bool te, std::string_view where, std::string_view why);

// Why a window keeping fewer than 3 cells along `axis` clear of the
// absorber ("CPML" or "PML") guides nothing.
std::string too_few_cells(std::string_view axis, std::string_view absorber);

// Why nothing can be guided in the window, when nothing inside rises above
// the edge's permittivity; nothing when something does.
std::optional<std::string> nothing_above(double edge_eps, double inside_eps);

// Why the best mode at `wavelength_um`, of effective index `index`, is not
// guided by a window whose edge has the permittivity `edge_eps`, and keeps
// `share` of its field in the outer cells next to the absorber or the
// window's edge; nothing when it is guided.
std::optional<std::string> not_guided(double wavelength_um, double index, double edge_eps, double share,
                                      std::string_view absorber);

}  // namespace job::guided
