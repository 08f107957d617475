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

// The share of a guided mode's |field|² in the outer cells along an axis
// above which its window's walls clip it enough to show in a power balance
// at the 1e-4 level: a 3-D strip's TM mode at 40 nm (its E normal to the
// top and bottom walls, where it need not vanish) keeping 9.6e-4 of it
// there gives a transmission off 1 by 1.7e-4 where windows 0.5 µm larger
// give 2.6e-5; 1.5e-3 by 4.5e-4, 2.4e-3 by 5.9e-4 and 6.9e-3 by 5.8e-3.
inline constexpr double clipping_share = 5e-4;
// The same for a port across a line of a 2-D plane (an FDTD job in 2-D,
// an FDFD port), where the walls cut less: a 2-D guide's TE mode keeping
// 4.3e-3 there is off 1 in transmission by 4.9e-5 (4e-6 unclipped), an
// FDFD port's 6.3e-4 costs 3e-6 of power balance, while windows meeting
// between guides 0.5 µm apart keep 1.1e-3 to 2.1e-3 and are off by 1.4e-3.
inline constexpr double flat_clipping_share = 1e-3;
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
