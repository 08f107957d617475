// src/job/fdtd/items.cpp — sources and monitors into the engine, port
// modes, and the monitors' records into events.
#include "job/fdtd/items.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "fdtd/bloch.hpp"
#include "fdtd/harminv.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "fdtd/sources/beam.hpp"
#include "fdtd/sources/dipoles.hpp"
#include "fdtd/sources/plane_wave.hpp"
#include "job/fdtd/run.hpp"
#include "job/guided.hpp"
#include "job/rules.hpp"
#include "json/write.hpp"
#include "pool/pool.hpp"
#include "stack/stack.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job::fdtd {

namespace {

constexpr double smallest_normal = 2.2250738585072014e-308;
constexpr double pi = 3.141592653589793;

std::size_t ix(Axis a) { return ::fdfd::three::index(a); }

// An engine refusal named after its item; other errors unchanged.
error::Error labelled(std::string_view label, error::Error e) {
    if (const auto* v = std::get_if<error::InvalidValue>(&e.kind()))
        return task_error(text::fmt("{}: {}", label, v->reason));
    return e;
}

template <class T>
error::Result<T> label_error(std::string_view label, error::Result<T> r) {
    if (!r) return error::fail(labelled(label, std::move(r.error())));
    return r;
}

// The label of a mode source's own mode monitor, three nodes on.
std::string own_monitor(std::string_view label) { return text::fmt("{}, its own mode monitor", label); }

::fdtd::monitors::FluxPlane engine_plane(const FluxPlane& p) {
    ::fdtd::monitors::FluxPlane out;
    if (p.range[0]) out.first = std::pair{(*p.range[0])[0], (*p.range[0])[1]};
    if (p.range[1]) out.second = std::pair{(*p.range[1])[0], (*p.range[1])[1]};
    out.node = p.index;
    out.normal = p.normal;
    return out;
}

// A plane's window cells (a, b) along the two axes across the normal (u, v),
// bounded along an axis with ends (a periodic axis has no edge).
struct PlaneCells {
    Axis normal, u, v;
    std::array<Range, 2> window;
    std::array<bool, 2> bounded;

    guided::Cells cells() const { return guided::Cells{window, bounded}; }
};

PlaneCells plane_cells(const ::fdtd::Boundaries& boundaries, Axis normal, const std::array<Range, 2>& window) {
    const auto [u, v] = ::fdfd::three::others(normal);
    return PlaneCells{normal, u, v, window,
                      {!std::holds_alternative<::fdtd::Periodic>(boundaries.along(ix(u))),
                       !std::holds_alternative<::fdtd::Periodic>(boundaries.along(ix(v)))}};
}

// A grid position in µm, rid of the round-off of corner + index·step.
double um(double x) { return std::round(x * 1e9) / 1e9; }

// "x = 1.5 um (window y -1 to 1 um)", the plane and its window in µm.
std::string plane_text(const Grid& g, const PlaneCells& p, std::size_t node) {
    std::string out = text::fmt("{} = {} um (window", axis_letter(p.normal),
                                um(g.corner(p.normal) + static_cast<double>(node) * g.step(p.normal)));
    const char* sep = " ";
    for (std::size_t k = 0; k < 2; ++k) {
        if (!p.bounded[k]) continue;
        const Axis a = k == 0 ? p.u : p.v;
        out += text::fmt("{}{} {} to {} um", sep, axis_letter(a),
                         um(g.corner(a) + static_cast<double>(p.window[k][0]) * g.step(a)),
                         um(g.corner(a) + static_cast<double>(p.window[k][1]) * g.step(a)));
        sep = ", ";
    }
    return out + ")";
}

// The highest permittivity on the window's edge (the cladding a guided mode
// must rise above) and anywhere in it, at the cells' centres on the plane.
std::array<double, 2> plane_permittivity(const Grid& g, const ::fdfd::three::Permittivity& eps, const PlaneCells& p,
                                         std::size_t node) {
    return guided::edge_and_inside(p.cells(), [&](std::size_t a, std::size_t b) {
        std::array<double, 3> r{};
        r[ix(p.normal)] = g.corner(p.normal) + static_cast<double>(node) * g.step(p.normal);
        r[ix(p.u)] = g.corner(p.u) + (static_cast<double>(a) + 0.5) * g.step(p.u);
        r[ix(p.v)] = g.corner(p.v) + (static_cast<double>(b) + 0.5) * g.step(p.v);
        return eps(r[0], r[1], r[2]);
    });
}

// The share of a mode's transverse |E|² in the two outermost cells at each
// edge of its window: a guided mode's field has died away there.
double edge_share(const ::fdfd::three::ports::PortMode3d& m, const PlaneCells& p) {
    const std::size_t cells = m.nu * m.nv;
    return guided::edge_share(p.cells(), [&](std::size_t a, std::size_t b) -> std::optional<double> {
        const std::size_t c = a + m.nu * b;
        if (c >= cells || c + cells >= m.e_transverse.size()) return std::nullopt;
        return std::norm(m.e_transverse[c]) + std::norm(m.e_transverse[c + cells]);
    });
}

// In 2-D the sets Ex, Ey, Hz (TE) and Ez, Hx, Hy (TM) never meet: the
// solver leaves round-off (|E|² about 1e-31 of the mode's) in the other set,
// which is dropped so that the run steps only the mode's own set.
void only_polarization(::fdfd::three::ports::PortMode3d& m, bool te) {
    if (m.normal == Axis::Z) return;
    const std::size_t cells = m.nu * m.nv;
    const Axis u = ::fdfd::three::others(m.normal).first;
    const auto clear = [&](std::size_t first) {
        for (std::size_t c = first; c < first + cells && c < m.e_transverse.size(); ++c) m.e_transverse[c] = 0;
    };
    // The normal component lies in the plane; of u and v one is z.
    const bool u_is_z = u == Axis::Z;
    if (te) {
        clear(u_is_z ? 0 : cells);
    } else {
        clear(u_is_z ? cells : 0);
        std::fill(m.e_normal.begin(), m.e_normal.end(), std::complex<double>(0, 0));
    }
}

error::Error unguided(const Grid& g, const PlaneCells& p, std::size_t node, bool te, std::string_view why) {
    return ::fdtd::invalid(guided::unguided(te, text::fmt("on the plane {}", plane_text(g, p, node)), why));
}

// The part of a port's window clear of the CPML along each axis across the
// plane; refuses one that keeps fewer than 3 cells along an axis.
error::Result<std::array<Range, 2>> clear_window(const Grid& g, const ::fdtd::Boundaries& boundaries, Axis normal,
                                                 std::size_t node, const std::array<Range, 2>& window, bool te) {
    const auto [u, v] = ::fdfd::three::others(normal);
    std::array<Range, 2> out = window;
    for (std::size_t k = 0; k < 2; ++k) {
        const Axis axis = k == 0 ? u : v;
        const auto* ends = std::get_if<::fdtd::Absorbing>(&boundaries.along(ix(axis)));
        if (!ends) continue;
        const std::size_t n = g.count(axis);
        const std::size_t lo = std::max(window[k][0], ends->low);
        const std::size_t hi = std::min(window[k][1], n - std::min(n, ends->high));
        if (!(hi >= lo + 3))
            return error::fail(unguided(g, plane_cells(boundaries, normal, window), node, te,
                                        guided::too_few_cells(axis_letter(axis), "CPML")));
        out[k] = Range{lo, hi};
    }
    return out;
}

// Lays the modes of a slab cut to the window `w` (its cells start at
// `offset` across the plane) out over the grid's whole plane, zero outside.
error::Result<void> spread(std::vector<::fdfd::three::ports::PortMode3d>& modes, const Grid& g,
                           const std::array<Range, 2>& w, const std::array<std::size_t, 2>& offset) {
    if (modes.empty()) return {};
    const auto [u, v] = ::fdfd::three::others(modes[0].normal);
    const std::size_t nu = g.count(u), nv = g.count(v);
    try {
        for (auto& m : modes) {
            const std::size_t cells = nu * nv, part = m.nu * m.nv;
            std::vector<std::complex<double>> transverse(2 * cells), normal(cells);
            for (std::size_t b = 0; b < m.nv; ++b)
                for (std::size_t a = 0; a < m.nu; ++a) {
                    const std::size_t from = a + m.nu * b, to = a + offset[0] + nu * (b + offset[1]);
                    transverse[to] = m.e_transverse[from];
                    transverse[cells + to] = m.e_transverse[part + from];
                    normal[to] = m.e_normal[from];
                }
            m.e_transverse = std::move(transverse);
            m.e_normal = std::move(normal);
            m.nu = nu;
            m.nv = nv;
            m.window = {w[0][0], w[0][1], w[1][0], w[1][1]};
        }
    } catch (const std::bad_alloc&) {
        return error::fail(::fdtd::invalid(text::fmt("the port modes of a plane of {} x {} cells need more memory than "
                                                     "is free",
                                                     nu, nv)));
    }
    return {};
}

}  // namespace

error::Result<void> guides(const Grid& grid, const ::fdfd::three::Permittivity& eps,
                           const ::fdtd::Boundaries& boundaries, Axis normal, std::size_t node,
                           const std::array<Range, 2>& window, bool te) {
    TAV_TRY(clear, clear_window(grid, boundaries, normal, node, window, te));
    const PlaneCells p = plane_cells(boundaries, normal, window);
    const auto [edge, inside] = plane_permittivity(grid, eps, plane_cells(boundaries, normal, *clear), node);
    if (const auto why = guided::nothing_above(edge, inside)) return error::fail(unguided(grid, p, node, te, *why));
    return {};
}

namespace {

// The engine's plane wave and beam for a planned source, their permittivity
// taken where the job samples it: a plane wave's at its box's low corner, a
// beam's at its centre on its plane.
::fdtd::sources::PlaneWave engine_plane_wave(const Grid& g, const PlaneWaveSource& p,
                                             const ::fdfd::three::Permittivity& eps, const ::fdtd::Waveform& waveform) {
    ::fdtd::sources::PlaneWave pw;
    pw.waveform = waveform;
    pw.lo = p.low;
    pw.hi = p.high;
    for (std::size_t a = 0; a < 3; ++a) pw.direction[a] = p.direction[a];
    pw.polarization = p.polarization;
    pw.eps = eps(g.x0 + (static_cast<double>(p.low[0]) + 0.5) * g.dx, g.y0 + static_cast<double>(p.low[1]) * g.dy,
                 g.z0 + static_cast<double>(p.low[2]) * g.dz);
    return pw;
}

::fdtd::sources::GaussianBeam engine_beam(const Grid& g, const BeamSource& b, const ::fdfd::three::Permittivity& eps) {
    std::array<double, 3> at{};
    const auto [u, v] = ::fdfd::three::others(b.axis);
    at[ix(b.axis)] = g.corner(b.axis) + static_cast<double>(b.plane) * g.step(b.axis);
    at[ix(u)] = b.centre[0];
    at[ix(v)] = b.centre[1];
    ::fdtd::sources::GaussianBeam gb;
    gb.axis = b.axis;
    gb.plane = b.plane;
    gb.direction = b.direction;
    gb.centre = b.centre;
    gb.waist = b.waist;
    gb.focus = b.focus;
    gb.tilt = b.tilt;
    gb.angle = b.angle;
    gb.polarization = b.parallel ? ::fdtd::sources::BeamPolarization::Parallel
                                 : ::fdtd::sources::BeamPolarization::Perpendicular;
    gb.eps = eps(at[0], at[1], at[2]);
    return gb;
}

}  // namespace

error::Result<void> entry_medium(const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                 const ::fdtd::Sampling& sampling, std::size_t i) {
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    const Grid& g = setup.grid;
    ::fdtd::sources::Surface surface;
    double medium = 0;
    std::string where;
    if (const auto* b = std::get_if<BeamSource>(&setup.sources[i])) {
        const auto gb = engine_beam(g, *b, eps);
        surface = ::fdtd::Simulation::beam_surface(g, setup.boundaries, gb);
        medium = gb.eps;
        where = text::fmt("the medium where it enters, around {} = {} um, must be uniform", axis_letter(b->axis),
                          um(g.corner(b->axis) + static_cast<double>(b->plane) * g.step(b->axis)));
    } else if (const auto* p = std::get_if<PlaneWaveSource>(&setup.sources[i])) {
        const auto pw = engine_plane_wave(g, *p, eps, ::fdtd::Waveform(setup.waveform()));
        surface = ::fdtd::Simulation::plane_wave_surface(g, setup.boundaries, pw);
        medium = pw.eps;
        where = "the medium along its box's faces must be uniform";
    } else {
        return {};
    }
    // The E values the engine's surface reads, with the permittivity it
    // gives them, tested as the engine tests them.
    const double dt = setup.dt();
    double lo = medium, hi = medium;
    bool plain = true;
    const auto media = ::fdtd::Simulation::link_media(g, eps, sampling, setup.boundaries, surface);
    if (!media) return {};
    for (const auto& n : *media) {
        plain = plain && ::fdtd::Simulation::plain(dt / n.permittivity, medium, dt);
        lo = std::min(lo, n.permittivity);
        hi = std::max(hi, n.permittivity);
    }
    if (!plain)
        return error::fail(task_error(text::fmt("{}: {}, but its index there runs from {:.4} to {:.4}", label, where,
                                                std::sqrt(lo), std::sqrt(hi))));
    return {};
}

error::Result<void> source_media(const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                 const ::fdtd::Sampling& sampling) {
    const double dt = setup.dt();
    for (std::size_t i = 0; i < setup.sources.size(); ++i) {
        TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
        if (std::holds_alternative<ModeSource>(setup.sources[i])) {
            TAV_TRY(modes, source_modes(setup.grid, dt, eps, setup, i, sampling));
            if (!*modes) return {};
        }
    }
    for (std::size_t j = 0; j < setup.monitors.size(); ++j)
        if (std::holds_alternative<ModeMonitor>(setup.monitors[j])) {
            TAV_TRY(modes, monitor_modes(setup.grid, dt, eps, setup, j, sampling));
            if (!*modes) return {};
        }
    return {};
}

const ::fdtd::Simulation* bloch_twin(const ::fdtd::Simulation& sim) { return sim.bloch ? &sim.bloch->twin : nullptr; }

::fdfd::three::Boundaries3d lattice_boundaries(const ::fdtd::Boundaries& b) {
    ::fdfd::three::Boundaries3d out;
    for (std::size_t a = 0; a < 3; ++a) {
        if (const auto* p = std::get_if<::fdtd::Periodic>(&b.along(a))) out.axes[a] = ::fdfd::three::Bloch{p->wavenumber};
        else {
            const auto& e = std::get<::fdtd::Absorbing>(b.along(a));
            out.axes[a] = ::fdfd::three::Pml{e.low, e.high};
        }
    }
    out.reflection = b.cpml.reflection;
    out.order = b.cpml.order;
    out.real_stretch = 0;
    return out;
}

namespace {

// The slab on which a port mode is solved, after port_mode's checks: the
// window clear of the CPML (on the grid and on the slab), the slab's grid
// and ends, and the lattice wavelength of the frequency.
struct PortSlab {
    std::array<Range, 2> clear{};
    Grid grid;
    ::fdfd::three::Boundaries3d boundaries;
    std::array<Range, 2> within{};
    std::array<std::size_t, 2> offset{};
    double lambda = 0;
};

error::Result<PortSlab> port_slab(const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps,
                                  const ::fdtd::Boundaries& boundaries, Axis normal, double frequency,
                                  std::size_t node, const std::array<Range, 2>& window, bool te) {
    const double x = 2 * pi * frequency * dt;
    if (!(x < pi)) {
        const std::string f = units::Frequency::natural(frequency) ? units::Frequency::natural(frequency)->to_text()
                                                                   : text::fmt("{} c/um", frequency);
        return error::fail(::fdtd::invalid(text::fmt("{} is beyond the time step's Nyquist frequency", f)));
    }
    TAV_TRY(clear, clear_window(grid, boundaries, normal, node, window, te));
    TAV_TRY_VOID(guides(grid, eps, boundaries, normal, node, window, te));
    const double k = (2 / dt) * std::sin(x / 2);
    const double lambda = 2 * pi / k;
    if (!(lambda > 0 && std::isfinite(lambda)))
        return error::fail(
            error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", lambda)));
    // The slab: 8 cells along the normal, the plane at index 3; across it,
    // the window clear of the CPML, with no absorbing layers: the mode is
    // solved between conducting walls on the window's edges. (Stretched
    // layers inside the window bring complex modes of their own about the
    // shift, which crowd out, and outrank, a weakly guided mode.)
    const std::array<Range, 2>& w = *clear;
    const auto [u, v] = ::fdfd::three::others(normal);
    Grid slab = grid;
    const auto cut = [&slab](Axis axis, double first, std::size_t count) {
        const double origin = slab.corner(axis) + first * slab.step(axis);
        if (axis == Axis::X) slab.nx = count, slab.x0 = origin;
        else if (axis == Axis::Y) slab.ny = count, slab.y0 = origin;
        else slab.nz = count, slab.z0 = origin;
    };
    cut(normal, static_cast<double>(node) - 3, 8);
    ::fdfd::three::Boundaries3d b = lattice_boundaries(boundaries);
    std::array<Range, 2> within = w;  // the window on the slab
    std::array<std::size_t, 2> offset{0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
        auto& along = b.axes[ix(k == 0 ? u : v)];
        if (!std::holds_alternative<::fdfd::three::Pml>(along)) continue;
        along = ::fdfd::three::Pml{0, 0};
        cut(k == 0 ? u : v, static_cast<double>(w[k][0]), w[k][1] - w[k][0]);
        offset[k] = w[k][0];
        within[k] = Range{0, w[k][1] - w[k][0]};
    }
    b.axes[ix(normal)] = ::fdfd::three::Pml{0, 0};
    return PortSlab{w, slab, b, within, offset, lambda};
}

// The slab's permittivity, sampled as the lattice's set-up samples it;
// nothing when stopped.
error::Result<std::optional<::fdfd::three::Solver3d>> sampled_slab(const PortSlab& p,
                                                                  const ::fdfd::three::Permittivity& eps,
                                                                  const ::fdtd::Sampling& sampling) {
    const Until never = [] { return false; };
    return ::fdfd::three::Solver3d::setup_until(p.grid, eps, p.boundaries, p.lambda,
                                                sampling.stopped ? sampling.stopped : never, sampling.uniform,
                                                sampling.planar);
}

}  // namespace

error::Result<std::optional<::fdfd::three::ports::PortMode3d>> port_mode(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, double frequency, std::size_t node, const std::array<Range, 2>& window, bool te,
    std::vector<std::complex<double>>* slab_eps, const ::fdtd::Sampling& sampling) {
    const Until never = [] { return false; };
    const Until& stop = sampling.stopped ? sampling.stopped : never;
    TAV_TRY(port, port_slab(grid, dt, eps, boundaries, normal, frequency, node, window, te));
    const std::array<Range, 2>& w = port->clear;
    const std::array<Range, 2>& within = port->within;
    const std::array<std::size_t, 2>& offset = port->offset;
    const auto [u, v] = ::fdfd::three::others(normal);
    // The slab's permittivity does not depend on the frequency: sampled once
    // per plane when the caller keeps it, the lattice made at each k0 as the
    // set-up makes it.
    std::optional<::fdfd::three::Solver3d> solver;
    if (slab_eps && !slab_eps->empty()) {
        try {
            solver = ::fdfd::three::Solver3d{
                ::fdfd::three::Lattice::make(port->grid, port->boundaries, 6.283185307179586 / port->lambda), {}};
        } catch (const std::bad_alloc&) {
            return error::invalid("fdfd", text::fmt("the lattice of {} needs more memory than is free", port->grid));
        }
    } else {
        TAV_TRY(s, sampled_slab(*port, eps, sampling));
        if (!*s) return std::nullopt;
        solver = std::move(**s);
        if (slab_eps) *slab_eps = std::move(solver->eps);
    }
    const std::vector<std::complex<double>>& sampled = slab_eps ? *slab_eps : solver->eps;
    const Axis h = normal == Axis::X ? Axis::Y : Axis::X;
    // Of the polarization asked for: most of the transverse E along the
    // in-layer axis h for TE, not for TM.
    const auto polarized = [&](const ::fdfd::three::ports::PortMode3d& m) {
        const std::size_t cells = m.nu * m.nv;
        double total = 0, along = 0;
        for (std::size_t c = 0; c < cells && c < m.e_transverse.size(); ++c) {
            const double eu = std::norm(m.e_transverse[c]);
            const double ev = c + cells < m.e_transverse.size() ? std::norm(m.e_transverse[c + cells]) : 0.0;
            total += eu + ev;
            along += h == u ? eu : h == v ? ev : 0.0;
        }
        const double ratio = along / std::max(total, smallest_normal);
        return te ? ratio > 0.5 : !(ratio > 0.5);
    };
    // The modes nearest the core's permittivity: 4, and more when none of
    // them has the polarization (a wide guide's higher TE modes lie nearer
    // than its TM mode), up to 64.
    constexpr std::size_t most = 64;
    for (std::size_t count = 4;; count *= 4) {
        TAV_TRY(solved, solver->lattice.port_modes_until(
                            sampled, normal, 3, {within[0][0], within[0][1], within[1][0], within[1][1]}, count, stop));
        if (!*solved) return std::nullopt;
        std::vector<::fdfd::three::ports::PortMode3d>& modes = **solved;
        if (modes.empty()) return error::fail(task_error("no mode found"));
        const auto m = std::ranges::find_if(modes, polarized);
        if (m == modes.end()) {
            if (modes.size() < count || count >= most) break;
            continue;
        }
        TAV_TRY_VOID(spread(modes, grid, w, offset));
        // Guided: its index above the cladding's at the window's edge and its
        // field gone before that edge. The lattice wavenumber K comes back to
        // the eigenvalue's β = (2/d)·sin(K·d/2).
        const PlaneCells p = plane_cells(boundaries, normal, window);
        const PlaneCells cleared = plane_cells(boundaries, normal, w);
        const double edge = plane_permittivity(grid, eps, cleared, node)[0];
        const std::complex<double> beta = (2.0 / m->step) * std::sin(m->beta * (m->step / 2));
        const double index = beta.real() / m->k0;
        if (const auto why = guided::not_guided(1 / frequency, index, edge, edge_share(*m, cleared), "CPML"))
            return error::fail(unguided(grid, p, node, te, *why));
        m->plane = node;
        if (grid.nz == 1) only_polarization(*m, te);
        return std::optional(std::move(*m));
    }
    return error::fail(task_error(text::fmt("no {} mode guides on the plane at {} node {}", te ? "TE" : "TM",
                                            axis_letter(normal), node)));
}

std::vector<Axis> e_components(const Setup& setup) {
    if (setup.three_d) return {Axis::X, Axis::Y, Axis::Z};
    return setup.te ? std::vector<Axis>{Axis::X, Axis::Y} : std::vector<Axis>{Axis::Z};
}

error::Result<std::optional<std::vector<::fdfd::three::ports::PortMode3d>>> plane_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, const std::vector<double>& frequencies, std::size_t node, const std::array<Range, 2>& window, bool te,
    const ::fdtd::Sampling& sampling) {
    using Mode = ::fdfd::three::ports::PortMode3d;
    std::vector<Mode> modes;
    if (frequencies.empty()) return std::optional(std::move(modes));
    // The slab sampled once, after the first frequency's checks; every
    // frequency then only reads it.
    TAV_TRY(port, port_slab(grid, dt, eps, boundaries, normal, frequencies[0], node, window, te));
    TAV_TRY(sampled, sampled_slab(*port, eps, sampling));
    if (!*sampled) return std::nullopt;
    std::vector<std::complex<double>> slab_eps = std::move((**sampled).eps);
    // The first frequency's failure is the answer: once it is known, the
    // solves not yet begun are skipped.
    std::atomic<bool> first_failed = false;
    TAV_TRY(all, pool::map_indexed<std::optional<Mode>>(frequencies.size(), [&](std::size_t i) {
                if (i > 0 && first_failed.load(std::memory_order_relaxed))
                    return error::Result<std::optional<Mode>>(std::nullopt);
                auto m = port_mode(grid, dt, eps, boundaries, normal, frequencies[i], node, window, te, &slab_eps,
                                   sampling);
                if (i == 0 && !m) first_failed.store(true, std::memory_order_relaxed);
                return m;
            }));
    modes.reserve(frequencies.size());
    for (auto& m : *all) {
        if (!m) return std::nullopt;
        modes.push_back(std::move(*m));
    }
    return std::optional(std::move(modes));
}

namespace {

// The frequencies of the set-up's spectrum, c/µm.
std::vector<double> spectrum_frequencies(const Setup& setup) {
    std::vector<double> out;
    for (double w : setup.wavelengths) out.push_back(1 / w);
    return out;
}

}  // namespace

error::Result<std::optional<SourceModes>> source_modes(const Grid& grid, double dt,
                                                      const ::fdfd::three::Permittivity& eps, const Setup& setup,
                                                      std::size_t i, const ::fdtd::Sampling& sampling) {
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    const auto& ms = std::get<ModeSource>(setup.sources[i]);
    TAV_TRY(launch, label_error(label, port_mode(grid, dt, eps, setup.boundaries, ms.normal, setup.frequency, ms.node,
                                                 ms.window, ms.te, nullptr, sampling)));
    if (!*launch) return std::nullopt;
    const std::size_t at = ms.direction == Direction::Forward ? ms.node + 3 : ms.node - 3;
    TAV_TRY(monitor, label_error(own_monitor(label), plane_modes(grid, dt, eps, setup.boundaries, ms.normal,
                                                                  spectrum_frequencies(setup), at, ms.window, ms.te,
                                                                  sampling)));
    if (!*monitor) return std::nullopt;
    return std::optional(SourceModes{std::move(**launch), std::move(**monitor)});
}

error::Result<std::optional<std::vector<::fdfd::three::ports::PortMode3d>>> monitor_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const Setup& setup, std::size_t j,
    const ::fdtd::Sampling& sampling) {
    const std::string label = monitor_label(j, setup.task.monitor[j]);
    const auto& mm = std::get<ModeMonitor>(setup.monitors[j]);
    return label_error(label, plane_modes(grid, dt, eps, setup.boundaries, mm.normal, spectrum_frequencies(setup),
                                          mm.node, mm.window, mm.te, sampling));
}

error::Result<std::optional<Monitors>> add_items(::fdtd::Simulation& sim, Setup& setup,
                                                 const ::fdfd::three::Permittivity& eps,
                                                 const ::fdtd::Sampling& sampling, const ::fdtd::Gaussian& pulse) {
    Monitors m;
    std::vector<units::Frequency> frequencies;
    for (double w : setup.wavelengths) {
        TAV_TRY(f, units::Frequency::natural(1 / w));
        frequencies.push_back(*f);
        m.frequencies.push_back(1 / w);
    }
    const ::fdtd::Waveform waveform(pulse);
    const Grid& g = sim.grid;
    for (std::size_t i = 0; i < setup.sources.size(); ++i) {
        const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
        SourcePlan& plan = setup.sources[i];
        if (const auto* d = std::get_if<DipoleSource>(&plan)) {
            ::fdtd::sources::Dipole dp{d->field, d->component, d->position, d->amplitude, waveform};
            TAV_TRY_VOID(label_error(label, sim.add_dipole(dp)));
        } else if (auto* p = std::get_if<PlaneWaveSource>(&plan)) {
            TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
            const auto pw = engine_plane_wave(g, *p, eps, waveform);
            p->eps = pw.eps;
            TAV_TRY_VOID(label_error(label, sim.add_plane_wave(pw)));
        } else if (auto* b = std::get_if<BeamSource>(&plan)) {
            TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
            const auto gb = engine_beam(g, *b, eps);
            b->eps = gb.eps;
            TAV_TRY_VOID(label_error(label, sim.add_beam(gb, waveform)));
            TAV_TRY(power, label_error(label, sim.beam_power(gb, waveform)));
            b->power = *power;
        } else {
            const auto& ms = std::get<ModeSource>(plan);
            TAV_TRY(modes, source_modes(g, sim.dt, eps, setup, i, sampling));
            if (!*modes) return std::nullopt;
            TAV_TRY_VOID(label_error(label, sim.add_mode_source((*modes)->launch, ms.direction, waveform)));
            TAV_TRY(index, label_error(label, sim.add_mode_monitor((*modes)->monitor, e_components(setup))));
            m.sources.emplace_back(*index, ms.direction);
        }
    }
    for (std::size_t j = 0; j < setup.monitors.size(); ++j) {
        const std::string label = monitor_label(j, setup.task.monitor[j]);
        const MonitorPlan& plan = setup.monitors[j];
        if (const auto* mm = std::get_if<ModeMonitor>(&plan)) {
            TAV_TRY(modes, monitor_modes(g, sim.dt, eps, setup, j, sampling));
            if (!*modes) return std::nullopt;
            TAV_TRY(index, label_error(label, sim.add_mode_monitor(**modes, e_components(setup))));
            m.added.push_back(AddedMode{mm->name, *index, mm->normal});
        } else if (const auto* f = std::get_if<FluxMonitor>(&plan)) {
            TAV_TRY(index, label_error(label, sim.add_flux(engine_plane(f->plane), frequencies)));
            m.added.push_back(AddedFlux{f->name, *index, f->plane.normal});
        } else if (const auto* b = std::get_if<FluxBoxMonitor>(&plan)) {
            AddedFluxBox a{b->name, {}};
            for (const auto& [p, sign] : b->planes) {
                TAV_TRY(index, label_error(label, sim.add_flux(engine_plane(p), frequencies)));
                a.planes.emplace_back(*index, sign);
            }
            m.added.push_back(std::move(a));
        } else if (const auto* fm = std::get_if<FieldMonitor>(&plan)) {
            std::vector<units::Frequency> fs;
            for (double w : fm->wavelengths) {
                TAV_TRY(fq, units::Frequency::natural(1 / w));
                fs.push_back(*fq);
            }
            // E inside the margins is all the map reads (an empty inside
            // keeps one cell), of the components the run's fields hold.
            const std::size_t k = setup.view_plane;
            const std::size_t mx = setup.margins[0], my = setup.margins[1];
            const bool inside = g.nx > 2 * mx && g.ny > 2 * my;
            const Cell low{inside ? mx : 0, inside ? my : 0, k};
            const Cell high{inside ? g.nx - mx - 1 : 0, inside ? g.ny - my - 1 : 0, k};
            std::vector<std::pair<Field, Axis>> components;
            for (Axis c : e_components(setup)) components.emplace_back(Field::E, c);
            TAV_TRY(index, label_error(label, sim.add_dft(low, high, fs, components)));
            // A 2-D map of one wavelength keeps its sums planar while the
            // run steps: the tiled kernel adds each step's terms to them
            // without rearranging its vectors. Nothing was added yet (the
            // zeros are planar as they are); the run puts them back before
            // it reads them.
            if (!setup.three_d && fs.size() == 1) sim.monitors.dfts[*index].planar_from_zero();
            m.added.push_back(AddedField{fm->wavelengths, *index});
        } else {
            const auto& r = std::get<ResonanceMonitor>(plan);
            TAV_TRY(index, label_error(label, sim.add_probe(r.field, r.component, r.cell)));
            m.added.push_back(AddedResonance{r.name, component_name(r.field, r.component), r.position, *index});
        }
    }
    return m;
}

namespace {

// Values of a field map per piece of its line (about 200 KB of text).
constexpr std::size_t map_piece = std::size_t{1} << 14;
// The pieces a field map has in flight at once, per pool thread: each holds
// its values and their text (at most 16 characters a value).
constexpr std::size_t map_pieces_per_thread = 4;
constexpr std::size_t map_piece_bytes = map_piece * (sizeof(double) + 16);

std::size_t map_pieces_in_flight(std::size_t values) {
    return std::min((values + map_piece - 1) / map_piece,
                    map_pieces_per_thread * std::max<std::size_t>(pool::threads(), 1));
}

}  // namespace

std::uint64_t map_recording_bytes(std::size_t values) {
    return static_cast<std::uint64_t>(map_pieces_in_flight(values)) * map_piece_bytes;
}

std::optional<std::uint64_t> memory_estimate(const Setup& setup) {
    const Grid& g = setup.grid;
    const std::array<std::size_t, 3> counts{g.nx, g.ny, g.nz};
    bool twin = false;
    for (std::size_t a = 0; a < 3; ++a)
        if (const auto* p = std::get_if<::fdtd::Periodic>(&setup.boundaries.along(a))) twin = twin || p->wavenumber != 0;
    std::optional<std::uint64_t> total = ::fdtd::Simulation::estimate_bytes(g, setup.boundaries);
    const auto add = [&](std::optional<std::uint64_t> bytes) {
        total = total && bytes ? checked::add<std::uint64_t>(*total, *bytes) : std::nullopt;
    };
    const std::size_t frequencies = setup.wavelengths.size();
    // The sums the tiled kernel adds to (transforms of a few frequencies),
    // which a batch that asks the stop copies aside first: at most a quarter
    // of the cells, as the run's batching asks only then.
    std::optional<std::uint64_t> kernel_values = 0;
    std::optional<std::uint64_t> captured = 0;   // values per step
    const auto transform = [&](std::size_t series, std::size_t volume, std::size_t count) {
        add(::fdtd::monitors::transform_bytes(series, volume, count, twin));
        // Its phasors: two per frequency for each held step.
        add(checked::product<std::uint64_t>(::fdtd::monitors::held_steps(count), 2 * count,
                                            sizeof(std::complex<double>)));
        if (count <= ::fdtd::monitors::direct_frequencies) {
            if (kernel_values) {
                const auto values = checked::product<std::uint64_t>(series, volume, count);
                kernel_values = values ? checked::add<std::uint64_t>(*kernel_values, *values) : std::nullopt;
            }
        } else if (captured) {
            // The tiled batches capture its boxes at each of their steps
            // (the twin's batches too) before they are held: counted below,
            // with the batches' depth.
            const auto values = checked::product<std::uint64_t>(series, volume, std::size_t{twin ? 2u : 1u});
            captured = values ? checked::add<std::uint64_t>(*captured, *values) : std::nullopt;
        }
    };
    // A mode monitor of one mode per frequency: one transform of E on the
    // plane and the next at every frequency (at most the whole plane), and
    // the modes' copies (four complex values per cell of the plane).
    const auto modes = [&](Axis normal) {
        const std::size_t a = ix(normal);
        const std::size_t plane = counts[(a + 1) % 3] * counts[(a + 2) % 3];
        transform(3, 2 * plane, frequencies);
        add(checked::product<std::uint64_t>(frequencies, plane, 4 * sizeof(std::complex<double>)));
    };
    // A flux plane as `add_flux` counts it: four series of twice the window.
    const auto flux = [&](const FluxPlane& p) {
        const std::size_t a = ix(p.normal);
        std::size_t across = 1;
        for (std::size_t w = 0; w < 2; ++w)
            across *= p.range[w] ? (*p.range[w])[1] - (*p.range[w])[0] + 1 : counts[(a + 1 + w) % 3];
        transform(4, 2 * across, frequencies);
    };
    std::size_t maps = 0;  // the values of the largest field map
    for (const SourcePlan& plan : setup.sources)
        if (const auto* ms = std::get_if<ModeSource>(&plan)) modes(ms->normal);
    for (const MonitorPlan& plan : setup.monitors) {
        if (const auto* mm = std::get_if<ModeMonitor>(&plan)) modes(mm->normal);
        else if (const auto* f = std::get_if<FluxMonitor>(&plan)) flux(f->plane);
        else if (const auto* b = std::get_if<FluxBoxMonitor>(&plan)) {
            for (const auto& [p, sign] : b->planes) flux(p);
        } else if (const auto* fm = std::get_if<FieldMonitor>(&plan)) {
            const std::size_t mx = setup.margins[0], my = setup.margins[1];
            const std::size_t area = g.nx > 2 * mx && g.ny > 2 * my ? (g.nx - 2 * mx) * (g.ny - 2 * my) : 1;
            transform(e_components(setup).size(), area, fm->wavelengths.size());
            maps = std::max(maps, area);
        }
    }
    // The pieces in flight while the largest map is recorded, beside all
    // the above.
    add(map_recording_bytes(maps));
    const auto cells = checked::product<std::uint64_t>(g.nx, g.ny, g.nz);
    if (!cells) return std::nullopt;
    // Batches whose sums run whole run deeper (`batching`).
    const std::size_t depth =
        !kernel_values || sums_run_whole(*cells, *kernel_values) ? (g.nz == 1 ? planar_summing_depth : summing_depth)
                                                                 : Batching{}.depth;
    add(captured ? checked::product<std::uint64_t>(*captured, depth, sizeof(double)) : std::nullopt);
    const std::uint64_t aside = kernel_values ? std::min<std::uint64_t>(*kernel_values, *cells / 4) : *cells / 4;
    add(checked::product<std::uint64_t>(aside, sizeof(std::complex<double>)));
    return total;
}

error::Result<void> check_memory(const Setup& setup) {
    const std::optional<std::uint64_t> need = memory_estimate(setup);
    const std::uint64_t machine = checked::physical_memory();
    if (need && checked::room_for(*need, machine)) return {};
    return error::invalid("fdtd", text::fmt("the run needs {} for its fields and monitors, more than the machine's {}: "
                                            "take a larger step_nm, a smaller window or fewer monitors",
                                            need ? text::bytes(*need) : std::string("more memory than can be counted"),
                                            text::bytes(machine)));
}

namespace {

// The sums a transform holds (its values over every frequency).
std::size_t sums_of(const ::fdtd::monitors::Dft& dft) {
    std::size_t n = 0;
    for (const auto& s : dft.series) n += s.values.size();
    return n;
}

}  // namespace

std::vector<Event> spectra(const ::fdtd::Simulation& sim, const Setup& setup, const Monitors& monitors, bool last) {
    return *spectra_until(sim, setup, monitors, last, {}, 1);
}

std::optional<std::vector<Event>> spectra_until(const ::fdtd::Simulation& sim, const Setup& setup,
                                                const Monitors& monitors, bool last, const Until& until,
                                                std::size_t every) {
    stack::Poll poll(until, every);
    const auto group_sums = [&](std::size_t index) {
        std::size_t n = 0;
        for (const auto& d : sim.monitors.modes[index].dfts) n += sums_of(d);
        return n;
    };
    const auto flux_sums = [&](std::size_t index) {
        std::size_t n = 0;
        for (const auto& entry : sim.monitors.fluxes[index].entries) n += sums_of(entry.dft);
        return n;
    };
    const ::fdtd::Gaussian pulse = setup.waveform();
    const ::fdtd::Waveform wave(pulse);
    const double t_pulse = pulse.delay + 6 * pulse.width;
    const double dt = sim.dt;
    const double kd = std::ceil(t_pulse / dt) + 1;
    const std::uint64_t K = std::min<std::uint64_t>(
        kd < 1.8e19 ? static_cast<std::uint64_t>(kd) : std::numeric_limits<std::uint64_t>::max(), sim.steps);
    const auto& fs = monitors.frequencies;
    const std::size_t F = fs.size();
    std::vector<double> S(F, 0.0);
    for (std::size_t j = 0; j < F; ++j) {
        std::complex<double> sum{0, 0};
        for (std::uint64_t k = 0; k < K; ++k) {
            const double t = static_cast<double>(k) * dt;
            sum += wave.at(t) * std::polar(1.0, 2 * pi * fs[j] * t) * dt;
        }
        S[j] = std::norm(sum);
    }
    const Grid& g = sim.grid;
    // Launched powers of the mode sources.
    std::vector<std::vector<std::pair<std::complex<double>, std::complex<double>>>> launched_pairs;
    const auto lb = lattice_boundaries(setup.boundaries);
    for (const auto& [index, dir] : monitors.sources) {
        if (poll.add(group_sums(index))) return std::nullopt;
        auto a = sim.mode_amplitudes(index, lb);
        launched_pairs.push_back(a ? std::move(*a) : std::vector<std::pair<std::complex<double>, std::complex<double>>>{});
    }
    const auto launched = [&](std::size_t m, std::size_t j) {
        const auto& pairs = launched_pairs[m];
        if (j >= pairs.size()) return std::nan("");
        return monitors.sources[m].second == Direction::Forward ? std::norm(pairs[j].first) : std::norm(pairs[j].second);
    };
    const auto back = [&](std::size_t m, std::size_t j) {
        const auto& pairs = launched_pairs[m];
        if (j >= pairs.size()) return std::nan("");
        return monitors.sources[m].second == Direction::Forward ? std::norm(pairs[j].second) : std::norm(pairs[j].first);
    };
    bool dipole = false;
    std::vector<double> I(F, 0.0);
    {
        std::size_t mode_number = 0;
        for (const SourcePlan& plan : setup.sources) {
            if (std::holds_alternative<DipoleSource>(plan)) {
                dipole = true;
            } else if (std::holds_alternative<ModeSource>(plan)) {
                for (std::size_t j = 0; j < F; ++j) I[j] += launched(mode_number, j);
                ++mode_number;
            } else if (const auto* p = std::get_if<PlaneWaveSource>(&plan)) {
                const double ex = static_cast<double>(p->high[0] - p->low[0]) * g.dx;
                const double ey = static_cast<double>(p->high[1] - p->low[1]) * g.dy;
                const double ez = static_cast<double>(p->high[2] - p->low[2]) * g.dz;
                const double A = p->direction[0] != 0 ? ey * ez : p->direction[1] != 0 ? ex * ez
                                                              : p->direction[2] != 0 ? ex * ey : ey * ez;
                for (std::size_t j = 0; j < F; ++j) I[j] += 0.5 * std::sqrt(p->eps) * S[j] * A;
            } else if (const auto* b = std::get_if<BeamSource>(&plan)) {
                // The power its plane waves carry, not the paraxial ½·√ε·(area):
                // a profile of Gaussian transverse E carries ⟨1/cos θ⟩ more in
                // p and ⟨cos θ⟩ less in s over its angular spectrum (±1.5% at
                // a waist of 1 µm in oxide), so the paraxial term set TM apart.
                for (std::size_t j = 0; j < F; ++j) I[j] += S[j] * b->power;
            }
        }
    }
    if (dipole) I = S;
    const auto quantity = [&](std::string_view base) {
        return dipole ? text::fmt("{} per unit source spectrum, |field|^2 um^2", base)
                      : text::fmt("{} / incident power", base);
    };
    std::vector<double> wavelengths;
    for (double f : fs) wavelengths.push_back(1 / f);
    const double time = static_cast<double>(sim.steps) * dt;
    std::vector<Event> out;
    const auto event = [&](std::string monitor, std::string kind, std::string q, std::vector<SpectrumSeries> series) {
        FdtdSpectrum e;
        e.monitor = std::move(monitor);
        e.kind = std::move(kind);
        e.quantity = std::move(q);
        e.wavelengths_um = wavelengths;
        e.series = std::move(series);
        e.time_um = time;
        e.last = last;
        out.emplace_back(std::move(e));
    };
    {
        std::size_t mode_number = 0;
        for (std::size_t i = 0; i < setup.sources.size(); ++i) {
            const auto* ms = std::get_if<ModeSource>(&setup.sources[i]);
            if (!ms) continue;
            std::vector<double> values;
            for (std::size_t j = 0; j < std::min(F, launched_pairs[mode_number].size()); ++j)
                values.push_back(back(mode_number, j) / launched(mode_number, j));
            event(text::fmt("source {}", i + 1), "reflection",
                  "power back into the source's mode / power the source launches into it",
                  {SpectrumSeries{text::fmt("back along {}", axis_letter(ms->normal)), std::move(values)}});
            ++mode_number;
        }
    }
    for (const Added& a : monitors.added) {
        if (const auto* m = std::get_if<AddedMode>(&a)) {
            if (poll.add(group_sums(m->monitor))) return std::nullopt;
            auto amps = sim.mode_amplitudes(m->monitor, lb);
            std::vector<double> fwd, bwd;
            if (amps)
                for (std::size_t j = 0; j < std::min(F, amps->size()); ++j) {
                    fwd.push_back(std::norm((*amps)[j].first) / I[j]);
                    bwd.push_back(std::norm((*amps)[j].second) / I[j]);
                }
            const auto axis = axis_letter(m->normal);
            event(m->name, "mode", quantity("power in the guide's mode"),
                  {SpectrumSeries{text::fmt("towards +{}", axis), std::move(fwd)},
                   SpectrumSeries{text::fmt("towards -{}", axis), std::move(bwd)}});
        } else if (const auto* f = std::get_if<AddedFlux>(&a)) {
            if (poll.add(flux_sums(f->flux))) return std::nullopt;
            const std::vector<double> flux = sim.flux(f->flux);
            std::vector<double> values;
            for (std::size_t j = 0; j < std::min(F, flux.size()); ++j) values.push_back(flux[j] / I[j]);
            event(f->name, "flux", quantity("flux"),
                  {SpectrumSeries{text::fmt("towards +{}", axis_letter(f->normal)), std::move(values)}});
        } else if (const auto* b = std::get_if<AddedFluxBox>(&a)) {
            std::vector<double> total(F, 0.0);
            for (const auto& [index, sign] : b->planes) {
                if (poll.add(flux_sums(index))) return std::nullopt;
                const std::vector<double> flux = sim.flux(index);
                for (std::size_t j = 0; j < std::min(F, flux.size()); ++j) total[j] += sign * flux[j];
            }
            for (std::size_t j = 0; j < F; ++j) total[j] /= I[j];
            event(b->name, "flux_box", quantity("flux"), {SpectrumSeries{"out of the box", std::move(total)}});
        }
    }
    return out;
}

namespace {

// The map values of the cells first, first + 1, ... (x fastest over the
// u-cell rows of the interior) into out[0, count): the sum over x, y, z of
// |E|² at wavelength w, a component without a value counting 0.
void map_values(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t w,
                std::size_t first, std::size_t count, double* out) {
    std::fill(out, out + count, 0.0);
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    for (std::size_t i = first; i < first + count;) {
        const std::size_t r = i / u, c = i % u;
        const std::size_t n = std::min(first + count - i, u - c);  // to the row's end
        for (Axis axis : ::fdfd::three::axes)
            dft.add_norms(Field::E, axis, my + r, setup.view_plane, mx + c, mx + c + n, w, out + (i - first));
        i += n;
    }
}

// Whether the map values of those cells are all zero (+0, as `map_values`
// gives them where every phasor is ±0), found without a norm.
bool map_zero(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t w,
              std::size_t first, std::size_t count) {
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    for (std::size_t i = first; i < first + count;) {
        const std::size_t r = i / u, c = i % u;
        const std::size_t n = std::min(first + count - i, u - c);  // to the row's end
        for (Axis axis : ::fdfd::three::axes)
            if (!dft.zero_row(Field::E, axis, my + r, setup.view_plane, mx + c, mx + c + n, w)) return false;
        i += n;
    }
    return true;
}

// The largest map value (not-a-number ignored), at least the smallest
// normal double, and which pieces hold only zeros (most of a map early in
// a run, where no field has reached yet): pieces in parallel, each its own
// cells, a block at a time (a block of zero phasors adds nothing to the
// peak). The leading run of zero pieces needs no peak: `zeros(p)` takes
// each of them in order as soon as it and those before are scanned (and
// writes it while the rest is scanned); `leading` counts them. Each piece,
// once scanned, is taken in order by `stop(p)`: once that answers true no
// piece is begun, nothing more is taken, and the scan is `cut`.
struct MapScan {
    double peak = smallest_normal;
    std::vector<char> zero;  // per piece
    std::size_t leading = 0;
    bool cut = false;
};
template <class Zeros, class Stop>
MapScan map_scan(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t n, std::size_t w,
                 Zeros&& zeros, Stop&& stop) {
    constexpr std::size_t block = 2048;
    const std::size_t pieces = (n + map_piece - 1) / map_piece;
    std::vector<double> peaks(pieces, smallest_normal);
    MapScan out;
    out.zero.assign(pieces, 0);
    std::atomic<bool> cut{false};
    // A piece holds nothing while it waits to be taken: all may be in
    // flight, so that the scan does not wait for the writing.
    pool::ordered(
        pieces, pieces,
        [&](std::size_t p) {
            if (cut.load(std::memory_order_relaxed)) return;
            std::array<double, block> values;
            double peak = smallest_normal;
            bool zero = true;
            for (std::size_t first = p * map_piece; first < std::min(n, (p + 1) * map_piece); first += block) {
                const std::size_t count = std::min(block, n - first);
                if (map_zero(dft, setup, u, w, first, count)) continue;
                map_values(dft, setup, u, w, first, count, values.data());
                for (std::size_t i = 0; i < count; ++i) {
                    if (!std::isnan(values[i])) peak = std::max(peak, values[i]);
                    zero = zero && std::bit_cast<std::uint64_t>(values[i]) == 0;
                }
            }
            peaks[p] = peak;
            out.zero[p] = zero;
        },
        [&](std::size_t p) {
            if (cut.load(std::memory_order_relaxed)) return;
            if (stop(p)) {
                cut.store(true, std::memory_order_relaxed);
                return;
            }
            if (out.leading < p || !out.zero[p]) return;
            zeros(p);
            out.leading = p + 1;
        });
    out.cut = cut.load(std::memory_order_relaxed);
    if (pieces > 0) out.peak = *std::max_element(peaks.begin(), peaks.end());
    return out;
}

// Appends the values of a map, divided by its peak, as 32-bit floats
// separated by commas (the first value of the map without one). Runs of
// zeros, most of a map early in a run, are copied from a text of zeros.
// The text of a piece of zeros: each value's comma and zero, a piece's worth.
const std::string& zero_values() {
    static const std::string zeros = [] {
        std::string one = ",";
        json::write_number(one, 0.0f);
        std::string out;
        out.reserve(map_piece * one.size());
        for (std::size_t i = 0; i < map_piece; ++i) out += one;
        return out;
    }();
    return zeros;
}

void map_text(std::string& text, const double* values, std::size_t count, bool first, double peak) {
    const std::string& zeros = zero_values();
    const std::size_t zero = zeros.size() / map_piece;
    std::size_t i = 0;
    if (first && count > 0) {
        json::write_number(text, static_cast<float>(values[0] / peak));
        i = 1;
    }
    while (i < count) {
        const float x = static_cast<float>(values[i] / peak);
        if (std::bit_cast<std::uint32_t>(x) != 0) {
            text += ',';
            json::write_number(text, x);
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < count && run < 256 && std::bit_cast<std::uint32_t>(static_cast<float>(values[i + run] / peak)) == 0)
            ++run;
        text.append(zeros, 0, run * zero);
        i += run;
    }
}

// Records the "field" event of wavelength w of a field monitor. Its values
// are formatted on the pool in pieces while the pieces before are written:
// the line is never held whole (hundreds of MB for a map of tens of
// millions of cells), and its bytes are those of the event rendered at once.
// `poll` counts the map's values as each piece is taken, in order, in both
// passes (the scan for the peak, then the writing): once it has answered
// true, no piece is begun, the line is taken back out of the log and the
// answer is false.
error::Result<bool> record_map(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                               const AddedField& f, std::size_t w, stack::Poll& poll) {
    const Grid& g = sim.grid;
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    const std::size_t u = g.nx > 2 * mx ? g.nx - 2 * mx : 0, v = g.ny > 2 * my ? g.ny - 2 * my : 0;
    const std::size_t n = u * v;
    const auto& dft = sim.monitors.dfts[f.dft];
    // The event without its values gives the text around them.
    ::job::Field e;
    e.label = setup.three_d ? text::fmt("|E|^2 by FDTD's transform, on z = {} um", setup.view_z)
                            : std::string("|E|^2 by FDTD's transform, 2D by the effective index method");
    e.wavelength_um = f.wavelengths[w];
    e.z_um = setup.view_z;
    const Pair xi = setup.inner(0), yi = setup.inner(1);
    e.intensity.nx = u;
    e.intensity.ny = v;
    e.intensity.x0 = xi[0];
    e.intensity.x1 = xi[1];
    e.intensity.y0 = yi[0];
    e.intensity.y1 = yi[1];
    std::string around;
    Event(std::move(e)).write_json(around);
    constexpr std::string_view close = "]}}";
    TAV_ASSERT(around.ends_with("[]}}"), "a field event ending with its values");
    TAV_TRY(line, out.line());
    TAV_TRY_VOID(line->add(std::string_view(around).substr(0, around.size() - close.size())));
    const std::size_t pieces = (n + map_piece - 1) / map_piece;
    // The text of piece p if its values are all zero: they are +0 (so +0
    // after the division by any peak), and map_text would give this text.
    const auto zero_text = [&](std::size_t p) {
        const std::string& zeros = zero_values();
        const std::size_t one = zeros.size() / map_piece, size = std::min(map_piece, n - p * map_piece);
        return std::string_view(zeros).substr(p == 0 ? 1 : 0, size * one - (p == 0 ? 1 : 0));
    };
    const auto stopped = [&](std::size_t p) { return poll.add(std::min(map_piece, n - p * map_piece)); };
    error::Result<void> written;
    const MapScan scan = map_scan(
        dft, setup, u, n, w,
        [&](std::size_t p) {
            if (written) written = line->add(zero_text(p));
        },
        stopped);
    TAV_TRY_VOID(written);
    if (scan.cut) return false;   // the line is taken back out
    const double peak = scan.peak;
    // Pieces formatted on the pool and written in order, a few per thread
    // at a time, each slot reused by the piece that many places on.
    struct Piece {
        std::vector<double> values;
        std::string text;
        std::string_view written;   // the text, or that of zeros for a piece of zeros
    };
    const std::size_t in_flight = map_pieces_in_flight(n);
    std::vector<Piece> slots(in_flight);
    std::atomic<bool> cut{false};
    // The pieces after the leading zeros.
    pool::ordered(
        pieces - scan.leading, in_flight,
        [&](std::size_t i) {
            if (cut.load(std::memory_order_relaxed)) return;
            const std::size_t p = scan.leading + i;
            Piece& piece = slots[i % in_flight];
            const std::size_t first = p * map_piece, size = std::min(map_piece, n - first);
            if (scan.zero[p]) {
                piece.written = zero_text(p);   // its values not read again
                return;
            }
            piece.values.resize(size);
            map_values(dft, setup, u, w, first, size, piece.values.data());
            piece.text.clear();
            piece.text.reserve(16 * size);
            map_text(piece.text, piece.values.data(), size, first == 0, peak);
            piece.written = piece.text;
        },
        [&](std::size_t i) {
            if (!written || cut.load(std::memory_order_relaxed)) return;
            if (stopped(scan.leading + i)) {
                cut.store(true, std::memory_order_relaxed);
                return;
            }
            written = line->add(slots[i % in_flight].written);
        });
    TAV_TRY_VOID(written);
    if (cut.load(std::memory_order_relaxed)) return false;   // the line is taken back out
    TAV_TRY_VOID(line->add(close));
    TAV_TRY_VOID(line->end());
    return true;
}

}  // namespace

error::Result<void> record_monitor_results(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                           const Monitors& monitors) {
    TAV_TRY_VOID(record_monitor_results_until(out, sim, setup, monitors, {}, 1));
    return {};
}

error::Result<bool> record_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                         const Monitors& monitors, const Until& until, std::size_t every) {
    const auto last = spectra_until(sim, setup, monitors, true, until, every);
    if (!last) return false;
    for (const Event& e : *last) TAV_TRY_VOID(out.record(e));
    return record_monitor_results_until(out, sim, setup, monitors, until, every);
}

error::Result<bool> record_monitor_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                                 const Monitors& monitors, const Until& until, std::size_t every) {
    stack::Poll poll(until, every);
    for (const Added& a : monitors.added) {
        if (const auto* f = std::get_if<AddedField>(&a)) {
            for (std::size_t w = 0; w < f->wavelengths.size(); ++w) {
                TAV_TRY(whole, record_map(out, sim, setup, *f, w, poll));
                if (!*whole) return false;
            }
        } else if (const auto* r = std::get_if<AddedResonance>(&a)) {
            // A harmonic inversion of at most 4000 samples, asked before.
            if (until && until()) return false;
            const std::vector<std::complex<double>> series = sim.probe_complex(r->probe);
            const ::fdtd::Gaussian pulse = setup.waveform();
            const double t_pulse = pulse.delay + 6 * pulse.width;
            const double skip_d = std::ceil(t_pulse / sim.dt);
            const std::size_t skip = std::min<std::size_t>(
                series.size(), std::isnan(skip_d) ? 0
                               : skip_d >= 1.8e19 ? std::numeric_limits<std::size_t>::max()
                                                  : static_cast<std::size_t>(skip_d));
            double f_lo = INFINITY, f_hi = -INFINITY;
            for (double f : monitors.frequencies)
                if (!std::isnan(f)) f_lo = std::min(f_lo, f), f_hi = std::max(f_hi, f);
            if (!(f_hi > f_lo)) {
                f_lo = setup.frequency - setup.bandwidth / 2;
                f_hi = setup.frequency + setup.bandwidth / 2;
            }
            const double sd = std::floor(0.25 / (sim.dt * f_hi));
            const std::size_t s = sd >= 1 && sd < 1e15 ? static_cast<std::size_t>(sd) : 1;
            std::vector<std::complex<double>> kept;
            for (std::size_t i = skip; i < series.size() && kept.size() < 4000; i += s) kept.push_back(series[i]);
            FdtdResonances ev;
            ev.monitor = r->name;
            ev.position_um = r->position;
            ev.component = r->component;
            if (kept.size() >= 8) {
                TAV_TRY_VOID(units::Frequency::natural(f_lo));
                TAV_TRY_VOID(units::Frequency::natural(f_hi));
                TAV_TRY(found, ::fdtd::harmonic::harmonic_inversion(kept, static_cast<double>(s) * sim.dt, f_lo, f_hi));
                // Each candidate judged on its own error, energy and stand
                // above the noise, so that a spurious strongly damped pair
                // cannot hide the real modes, whatever their quality factor.
                for (const auto& x : ::fdtd::harmonic::genuine(kept, static_cast<double>(s) * sim.dt, f_lo, f_hi,
                                                                *found, ::fdtd::harmonic::max_error))
                    ev.resonances.push_back(FoundResonance{1 / x.frequency, x.frequency, pi * x.frequency / x.decay,
                                                           x.decay, std::abs(x.amplitude), x.error});
            }
            TAV_TRY_VOID(out.record(Event(std::move(ev))));
        }
    }
    return true;
}

}  // namespace job::fdtd
