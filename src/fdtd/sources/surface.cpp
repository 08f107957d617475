// src/fdtd/sources/surface.cpp — the total-field/scattered-field machinery
// shared by mode sources, plane waves and beams, and the mode source itself.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <set>

#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "text/text.hpp"

namespace fdtd {

using fdfd::three::Axis;
using fdfd::three::Cell;

namespace {

std::string frequency_text(double f) { return text::fmt("{} c/um", f); }

// The carrier frequency of a waveform that has one.
double carrier(const Waveform& w) {
    // A waveform with neither form makes std::get throw below, so callers check has_carrier()
    // first, as carrier_wavenumber does.
    if (const auto* g = std::get_if<Gaussian>(&w.form())) return g->frequency;
    return std::get<Continuous>(w.form()).frequency;
}

}  // namespace

// A centred difference over dt turns a wave of angular frequency 2πf into one multiplied by
// (2/dt)·sin(2πf·dt/2), the value returned here. It lies below 2πf and approaches it as dt
// shrinks: f = 1 and dt = 0.1 give 20·sin(0.314) ≈ 6.180 against 2π ≈ 6.283.
double Simulation::leapfrog_wavenumber(double f, double dt) {
    const double phase = (f * (2 * std::numbers::pi)) * dt;
    return (2 / dt) * std::sin(phase / 2);
}

error::Result<double> Simulation::carrier_wavenumber(const Waveform& waveform, std::string_view what,
                                                     std::optional<double> solved_k0) const {
    // This check comes first because carrier() can read only the Gaussian and continuous forms.
    if (!waveform.has_carrier())
        return error::fail(invalid(text::fmt("{} needs a waveform with a carrier (a Gaussian or a continuous wave)", what)));
    const double f = carrier(waveform);
    if (!(std::isfinite(f) && f > 0))
        return error::fail(
            invalid(text::fmt("{} needs a carrier frequency that is positive and finite, got {}", what, f)));
    const double phase = (f * (2 * std::numbers::pi)) * dt;
    // A phase of π per step means f·dt = 0.5. Beyond it the sine in leapfrog_wavenumber falls
    // again, so two frequencies would share one wavenumber.
    if (phase >= std::numbers::pi)
        return error::fail(invalid(text::fmt("{} is beyond the time step's Nyquist frequency", frequency_text(f))));
    const double k = leapfrog_wavenumber(f, dt);
    // The tolerance is relative. k is positive here because the phase has been confined to between
    // 0 and π, so the bound is never zero. A mode solved at the continuous 2πf usually fails this
    // test, since the leapfrog value is smaller.
    if (solved_k0 && std::abs(*solved_k0 - k) > 1e-9 * k)
        return error::fail(invalid(text::fmt("{} was solved at k0 = {} rad/um, but the waveform's carrier runs at the "
                                             "leapfrog's {}: solve it at Simulation::fdfd_wavelength({})",
                                             what, *solved_k0, k, frequency_text(f))));
    return k;
}

namespace {

// The corrected neighbour pairs of a surface on a grid with these ends.
// `has_e(c, m)` tells whether E component c of flat cell m is a value (not a
// wall); `scale(field, a, i)` is the 1/κ of that field's update along axis a
// at index i. The walk covers the box's every cell: `until`, when given,
// is asked once per plane of cells, and the walk is stopped once it answers
// true.
template <class HasE, class Scale>
halt::Outcome<std::vector<sources::Link>> surface_links(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                                         const sources::Box& box, const sources::Side& side, const HasE& has_e,
                                         const Scale& scale, const halt::Ask& until = {}) {
    std::vector<sources::Link> out;
    const std::array<std::size_t, 3> n{grid.nx, grid.ny, grid.nz};
    const std::array<double, 3> d{grid.dx, grid.dy, grid.dz};
    std::array<bool, 3> wraps{};
    for (unsigned a = 0; a < 3; ++a) wraps[a] = periodic(boundaries.along(a));
    // An empty range on any axis gives an empty list, before the stop is ever asked.
    for (unsigned a = 0; a < 3; ++a)
        if (box[a][0] >= box[a][1]) return out;
    // The neighbour of `cell` one step along a (+1 or −1), or nothing.
    auto moved = [&](Cell cell, unsigned a, int step, Cell& to) {
        // The cell is a copy, so the caller's stays as it was; `to` is written only when the step
        // succeeds, and callers must not read it after false.
        if (step > 0) {
            if (cell[a] + 1 < n[a]) {
                ++cell[a];
            } else if (wraps[a]) {
                cell[a] = 0;
            } else {
                return false;
            }
        } else {
            // Indices are unsigned, so zero has to be caught before the decrement, or it would
            // wrap to a huge index.
            if (cell[a] > 0) {
                --cell[a];
            } else if (wraps[a]) {
                cell[a] = n[a] - 1;
            } else {
                return false;
            }
        }
        to = cell;
        return true;
    };
    // x runs fastest, the same array order that the coefficient arrays and the links' cell index
    // use.
    auto flat = [&](const Cell& c) { return c[0] + n[0] * (c[1] + n[1] * c[2]); };
    for (std::size_t k = box[2][0]; k < box[2][1]; ++k) {
        // A stop discards the pairs gathered so far; the caller gets either the full list or none.
        if (until()) return halt::stopped;
        for (std::size_t j = box[1][0]; j < box[1][1]; ++j) {
            for (std::size_t i = box[0][0]; i < box[0][1]; ++i) {
                const Cell x{i, j, k};
                const std::size_t m = flat(x);
                for (unsigned c = 0; c < 3; ++c) {
                    // The axes follow c cyclically, so the curl's component c is ∂F_a2/∂a1 −
                    // ∂F_a1/∂a2. For c = 0 that is ∂F_z/∂y − ∂F_y/∂z.
                    const unsigned a1 = (c + 1) % 3, a2 = (c + 2) % 3;
                    // Keeps a pair only when target and neighbour lie on different sides. sigma is
                    // the weight of the neighbour in the target's update. A total-field target
                    // reading a scattered neighbour misses sigma·incident, and since the
                    // correction is subtracted, the coefficient is −sigma. A scattered target
                    // reading a total neighbour has sigma·incident too much, so it is +sigma.
                    auto add = [&](Field tf, bool t_in, Field nf, unsigned nc, const Cell& at, double sigma) {
                        const bool n_in = side.inside(nf, nc, at);
                        if (t_in == n_in) return;
                        out.push_back(sources::Link{c, m, t_in ? -sigma : sigma, at, fdfd::three::axis_of(nc), tf, nf});
                    };
                    // E target.
                    if (has_e(c, m)) {
                        const bool t_in = side.inside(Field::E, c, x);
                        // The cell size and the 1/κ stretch are folded into one weight, so a
                        // link's coefficient lacks only the target's time-step factor.
                        const double u = scale(Field::E, a1, x[a1]) / d[a1];
                        const double v = scale(Field::E, a2, x[a2]) / d[a2];
                        Cell nb;
                        // E takes backward differences of H: the value at its own index minus the
                        // one a step down. At a non-periodic low end there is no lower neighbour
                        // and that half of the difference gives no link.
                        add(Field::E, t_in, Field::H, a2, x, u);
                        if (moved(x, a1, -1, nb)) add(Field::E, t_in, Field::H, a2, nb, -u);
                        add(Field::E, t_in, Field::H, a1, x, -v);
                        if (moved(x, a2, -1, nb)) add(Field::E, t_in, Field::H, a1, nb, v);
                    }
                    // H target.
                    {
                        const bool t_in = side.inside(Field::H, c, x);
                        const double u = scale(Field::H, a1, x[a1]) / d[a1];
                        const double v = scale(Field::H, a2, x[a2]) / d[a2];
                        auto add_e = [&](unsigned nc, const Cell& at, double sigma) {
                            // An E component that is a wall is not a value the update reads, so it
                            // must not carry an incident field into H.
                            if (!has_e(nc, flat(at))) return;
                            add(Field::H, t_in, Field::E, nc, at, sigma);
                        };
                        Cell nb;
                        // H takes forward differences of E, and its update subtracts the curl, so
                        // the signs are the reverse of the E target's: −u on the upper neighbour
                        // and +u on its own index.
                        if (moved(x, a1, +1, nb)) add_e(a2, nb, -u);
                        add_e(a2, x, u);
                        if (moved(x, a2, +1, nb)) add_e(a1, nb, v);
                        add_e(a1, x, -v);
                    }
                }
            }
        }
    }
    return out;
}

// The E value a link's correction reads the curl factor of: the target of
// an E link, the neighbour of an H link.
std::pair<unsigned, Cell> e_node(const sources::Link& l, std::size_t nx, std::size_t ny) {
    // Undoes the flat index. With nx = 10 and ny = 5, cell 123 gives x = 3, y = 12 % 5 = 2 and z =
    // 123 / 50 = 2, and 3 + 10·(2 + 5·2) is 123 again.
    if (l.target_field == Field::E) return {l.component, Cell{l.cell % nx, l.cell / nx % ny, l.cell / (nx * ny)}};
    return {static_cast<unsigned>(fdfd::three::index(l.source_component)), l.at};
}

}  // namespace

std::vector<sources::Link> Simulation::links(const sources::Box& box, const sources::Side& side) const {
    // No stop is handed to the walk, so its outcome always holds a list. A zero E curl factor
    // marks a component that is never updated, which is how walls are recognised here; link_media
    // derives them from the boundaries instead.
    return *halt::unstopped(surface_links(
        grid, boundaries, box, side, [&](unsigned c, std::size_t m) { return e_coefficients[c][m] != 0; },
        [&](Field f, unsigned a, std::size_t i) {
            // E differences are centred on the integer nodes and H differences half a step up, so
            // each field reads the stretch sampled at its own position.
            return f == Field::E ? inverse_kappa[a][i] : inverse_kappa_half[a][i];
        }));
}

// Tests a curl factor against the lossless dt/eps to a relative 1e-12, which forgives rounding
// only. For dt = 0.02 and eps = 4 the target is 0.005 and the slack 5e-15.
bool Simulation::plain(double coefficient, double eps, double dt) {
    const double r = dt / eps;
    return std::abs(coefficient - r) <= 1e-12 * r;
}

// True when each E node that the links touch has the plain curl factor of eps, a mask of exactly 1
// and no entry in a media group. No links means nothing can differ, so the answer is true.
bool Simulation::uniform(const std::vector<sources::Link>& links, double eps) const {
    if (links.empty()) return true;
    // The entries are gathered once into a set, so each link needs a lookup rather than a walk
    // over the groups.
    std::set<std::pair<unsigned, std::size_t>> dispersive;
    for (const media::Group& g : media.groups)
        g.for_entries(0, g.positioned(), [&](std::size_t, unsigned c, std::size_t m) { dispersive.emplace(c, m); });
    const std::size_t nx = grid.nx, ny = grid.ny;
    for (const sources::Link& l : links) {
        const auto [c, at] = e_node(l, nx, ny);
        const std::size_t m = at[0] + nx * (at[1] + ny * at[2]);
        if (!plain(e_coefficients[c][m], eps, dt)) return false;
        if (masks[c][m] != 1) return false;
        if (!dispersive.empty() && dispersive.count({c, m})) return false;
    }
    return true;
}

halt::Outcome<std::vector<Simulation::LinkMedium>> Simulation::link_media(const fdfd::three::Grid3d& grid,
                                                                          const Permittivity& permittivity,
                                                                          const Sampling& sampling,
                                                                          const Boundaries& boundaries,
                                                                          const sources::Surface& surface) {
    const std::size_t nx = grid.nx, ny = grid.ny;
    // A wall: the tangential E on the low face of an axis with ends.
    const auto has_e = [&](unsigned c, std::size_t m) {
        const Cell x{m % nx, m / nx % ny, m / (nx * ny)};
        // E_c is tangential to the faces of the two other axes. E_x at y index 0 is a wall when y
        // has ends, while at x index 0 it sits half a step inside and is not.
        for (const unsigned a : {(c + 1) % 3, (c + 2) % 3})
            if (x[a] == 0 && !periodic(boundaries.along(a))) return false;
        return true;
    };
    // Only the nodes matter here, not the corrections' κ.
    TAV_TRY(links, surface_links(
                       grid, boundaries, surface.box, surface.side, has_e,
                       [](Field, unsigned, std::size_t) { return 1.0; }, sampling.until));
    std::vector<std::pair<unsigned, Cell>> nodes;
    nodes.reserve(links->size());
    for (const sources::Link& l : *links) nodes.push_back(e_node(l, nx, ny));
    // One E node usually appears in several links. Sorting brings the duplicates together, which
    // std::unique needs, so each node is sampled once and the result is ordered by component, then
    // cell.
    std::ranges::sort(nodes);
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    std::vector<LinkMedium> out;
    out.reserve(nodes.size());
    // A fine box's faces hold 10^5 nodes and more, each sampled: the stop is
    // asked before the first, then each kLinkNodesPerPoll nodes sampled.
    halt::LocalMeter sampled(sampling.until, static_cast<double>(kLinkNodesPerPoll));
    for (const auto& [c, cell] : nodes) {
        if (out.empty() ? sampled.ask() : sampled.add(1)) return halt::stopped;
        out.push_back(LinkMedium{c, cell, node_permittivity(grid, permittivity, sampling, c, cell)});
    }
    return out;
}

// Turns links into current terms, one record per target field. Each sum is coefficient times
// incident phasor, without the E curl factor, dt or the minus sign of the rule stated at Link.
std::vector<sources::Applied> Simulation::phasor_surface(const std::vector<sources::Link>& links,
                                                         const sources::Phasor& e_phasor,
                                                         const sources::Phasor& h_phasor,
                                                         const Waveform& waveform) const {
    std::vector<sources::Applied> out;
    for (Field target : {Field::E, Field::H}) {
        std::map<std::pair<unsigned, std::size_t>, Complex> sums;
        for (const sources::Link& l : links) {
            if (l.target_field != target) continue;
            const Complex p = l.source_field == Field::E ? e_phasor(l.source_component, l.at)
                                                         : h_phasor(l.source_component, l.at);
            // A target on an edge of the surface, or one with several crossing neighbours,
            // collects them all in one term. The ordered map also fixes the order of the terms.
            Complex& s = sums[{l.component, l.cell}];
            s += l.coefficient * p;
        }
        sources::Applied applied{waveform, {}, target};
        for (const auto& [key, sum] : sums) {
            // Only exact zeros are dropped, such as targets where the incident field vanishes;
            // small amplitudes stay.
            if (sum.real() == 0 && sum.imag() == 0) continue;
            applied.terms.push_back(sources::Term{key.first, key.second, sum});
        }
        if (!applied.terms.empty()) out.push_back(std::move(applied));
    }
    return out;
}

// Launches the mode from a half-space surface at its plane. All checks come before the first
// change to `applied`, so a refused request leaves the simulation as it was.
error::Result<void> Simulation::add_mode_source(const fdfd::three::ports::PortMode3d& mode,
                                                fdfd::ports::Direction direction, const Waveform& waveform) {
    if (bloch)
        return error::fail(invalid(
            "a mode source needs real fields: with a Bloch phase, launch a Current with it instead"));
    const Axis g = mode.normal;
    const auto [au, av] = fdfd::three::others(g);
    // The phasors below are indexed with this grid's cells, so the mode's counts, step and array
    // sizes must match exactly. The transverse array holds two components per point of the plane,
    // the normal one a single component.
    if (mode.nu != grid.count(au) || mode.nv != grid.count(av) || !(mode.step == grid.step(g)) ||
        mode.e_transverse.size() != 2 * mode.nu * mode.nv || mode.e_normal.size() != mode.nu * mode.nv)
        return error::fail(invalid("the mode's plane must be this grid's: solve it with FDFD on the same grid"));
    const std::size_t gi = fdfd::three::index(g);
    const auto* ab = absorbing(boundaries.along(gi));
    if (!ab)
        return error::fail(
            invalid(text::fmt("a mode source normal to {} needs ends along it, not periodic ones", fdfd::three::name(g))));
    const std::size_t n = grid.count(g);
    const std::size_t p = mode.plane;
    // p ≥ L + 1 and p + H + 2 ≤ n, written so that nothing wraps.
    if (p < ab->low + 1 || p > n || n - p < ab->high + 2)
        return error::fail(invalid(text::fmt("the mode's plane {} and the next must be clear of the CPMLs ({} and {} "
                                             "cells) and the ends of {} cells along {}",
                                             p, ab->low, ab->high, n, fdfd::three::name(g))));
    TAV_TRY(k, carrier_wavenumber(waveform, "the mode", mode.k0));

    const bool backward = direction == fdfd::ports::Direction::Backward;
    sources::Box box{};
    for (unsigned a = 0; a < 3; ++a) box[a] = {0, grid.count(fdfd::three::axis_of(a))};
    // The box spans the whole cross-section but only a few cells along the normal. Forward, the
    // crossing pairs have targets E at p and H at p − 1; backward, both are at p + 1. p − 1 cannot
    // wrap after the check above, while p + 3 can pass the end by one, hence the min.
    box[gi] = {p - 1, std::min(p + 3, n)};
    const auto surface = links(box, sources::Side::half_space(static_cast<unsigned>(gi), p, !backward));

    const std::array<std::size_t, 3> counts{grid.nx, grid.ny, grid.nz};
    const std::array<double, 3> d{grid.dx, grid.dy, grid.dz};
    auto e_phasor = [&](Axis c, const Cell& x) { return mode.value_at(c, x, backward); };
    // H is not taken from the mode but computed from its E with the same forward differences and κ
    // that the grid's H update uses, and with the leapfrog wavenumber. The incident pair thus
    // satisfies the discrete update, so what is added on one side matches what is removed on the
    // other.
    auto h_phasor = [&](Axis c, const Cell& x) {
        const unsigned ci = static_cast<unsigned>(fdfd::three::index(c));
        // E_b(x + e_a), or 0 past an absorbing end.
        auto shifted = [&](unsigned b, unsigned a) -> Complex {
            Cell y = x;
            if (y[a] + 1 < counts[a]) {
                ++y[a];
            } else if (periodic(boundaries.along(a))) {
                y[a] = 0;
            } else {
                return Complex(0, 0);
            }
            return e_phasor(fdfd::three::axis_of(b), y);
        };
        const unsigned b1 = (ci + 1) % 3, b2 = (ci + 2) % 3;
        // Each bracket is one forward difference, in the cyclic order used by surface_links.
        const Complex curl =
            (shifted(b2, b1) - e_phasor(fdfd::three::axis_of(b2), x)) * (inverse_kappa_half[b1][x[b1]] / d[b1]) -
            (shifted(b1, b2) - e_phasor(fdfd::three::axis_of(b1), x)) * (inverse_kappa_half[b2][x[b2]] / d[b2]);
        // The factor −i/k solves −i·k·H = −curl E, the H update for a time factor exp(−iωt) with k
        // in place of the time derivative.
        return Complex(0, -1) * curl / *k;
    };
    auto currents = phasor_surface(surface, e_phasor, h_phasor, waveform);
    // Appended to the currents already present, so several mode sources can be added and act
    // together.
    for (auto& a : currents) applied.push_back(std::move(a));
    return {};
}

}  // namespace fdtd
