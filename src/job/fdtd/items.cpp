// src/job/fdtd/items.cpp — sources and monitors into the engine, and
// their port modes.
#include "job/fdtd/items.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>
#include <string_view>

#include "fdtd/bloch.hpp"
#include "fdtd/harminv.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "fdtd/sources/beam.hpp"
#include "fdtd/sources/dipoles.hpp"
#include "fdtd/sources/plane_wave.hpp"
#include "job/fdtd/place.hpp"
#include "job/fdtd/run.hpp"
#include "job/guided.hpp"
#include "job/rules.hpp"
#include "job/visit.hpp"
#include "pool/pool.hpp"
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
template <class T>
halt::Outcome<T> label_error(std::string_view label, halt::Outcome<T> r) {
    if (r.failed()) return error::fail(labelled(label, std::move(r).error()));
    return r;
}

// What a check answers when a step of it did not give its value: the step's
// error, or, once stopped, a pass.
template <class T>
error::Result<void> stop_passes(halt::Outcome<T>&& step) {
    if (step.stopped()) return {};
    return halt::failure_of(std::move(step));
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
                      {!::fdtd::periodic(boundaries.along(ix(u))), !::fdtd::periodic(boundaries.along(ix(v)))}};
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
        const auto* ends = ::fdtd::absorbing(boundaries.along(ix(axis)));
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
    // Only a source that enters through a surface has a medium there to
    // check: a dipole and a mode source are set at their own cells.
    const bool enters = std::visit(
        Each{
            [&](const BeamSource& b) {
                const auto gb = engine_beam(g, b, eps);
                surface = ::fdtd::Simulation::beam_surface(g, setup.boundaries, gb);
                medium = gb.eps;
                where = text::fmt("the medium where it enters, around {} = {} um, must be uniform",
                                  axis_letter(b.axis), um(g.corner(b.axis) + static_cast<double>(b.plane) * g.step(b.axis)));
                return true;
            },
            [&](const PlaneWaveSource& p) {
                const auto pw = engine_plane_wave(g, p, eps, ::fdtd::Waveform(setup.waveform()));
                surface = ::fdtd::Simulation::plane_wave_surface(g, setup.boundaries, pw);
                medium = pw.eps;
                where = "the medium along its box's faces must be uniform";
                return true;
            },
            [](const DipoleSource&) { return false; },
            [](const ModeSource&) { return false; },
        },
        setup.sources[i]);
    if (!enters) return {};
    // The E values the engine's surface reads, with the permittivity it
    // gives them, tested as the engine tests them.
    const double dt = setup.dt();
    double lo = medium, hi = medium;
    bool plain = true;
    auto media = ::fdtd::Simulation::link_media(g, eps, sampling, setup.boundaries, surface);
    if (!media) return stop_passes(std::move(media));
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

error::Result<void> source_field(const Setup& setup, const ::fdfd::three::Permittivity& eps, std::size_t i) {
    const auto* b = std::get_if<BeamSource>(&setup.sources[i]);
    if (!b) return {};
    const Grid& g = setup.grid;
    const double k = ::fdtd::Simulation::leapfrog_wavenumber(setup.frequency, setup.dt());
    auto gb = engine_beam(g, *b, eps);
    if (::fdtd::Simulation::beam_finite(g, setup.boundaries, gb, k)) return {};
    gb.focus = 0;
    const bool focus = ::fdtd::Simulation::beam_finite(g, setup.boundaries, gb, k);
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    return error::fail(task_error(text::fmt("{}: its field is not finite on its plane with {} = {} um: take {}", label,
                                            focus ? "focus_um" : "waist_um", readable(focus ? b->focus : b->waist),
                                            focus ? "a focus_um nearer its plane" : "a smaller waist_um")));
}

std::optional<SolveError> clipped_window(const Setup& setup, std::string_view label, Axis normal, std::size_t node,
                                         const std::array<Range, 2>& window,
                                         std::span<const ::fdfd::three::ports::PortMode3d> modes) {
    std::array<double, 2> most{0, 0};
    for (const auto& m : modes) {
        // The mode lies over the whole plane; its window is the part of the
        // planned one clear of the CPML, whose edges were its walls.
        const PlaneCells p = plane_cells(setup.boundaries, normal, {Range{m.window[0], m.window[1]},
                                                                    Range{m.window[2], m.window[3]}});
        const std::size_t cells = m.nu * m.nv;
        if (m.e_transverse.size() != 2 * cells) continue;
        const auto value = [&](std::size_t q, std::size_t a, std::size_t b) {
            const std::size_t c = a + m.nu * b;
            return m.e_transverse[c + q * cells];
        };
        // The transverse E along the walls: E_v at the ends of u, E_u at
        // those of v (E_n carries no power across the plane).
        const auto shares = guided::slope_shares(p.cells(), m.nu, m.nv, 2, m.k0 * m.step, value,
                                                 [](std::size_t q, std::size_t k) { return q != k; });
        for (std::size_t k = 0; k < 2; ++k) most[k] = std::max(most[k], shares[k]);
    }
    const PlaneCells planned = plane_cells(setup.boundaries, normal, window);
    const double mark = guided::clipping_share;
    std::string axes;
    for (std::size_t k = 0; k < 2; ++k)
        if (most[k] > mark)
            axes += text::fmt("{}{}", axes.empty() ? "" : " and ", axis_letter(k == 0 ? planned.u : planned.v));
    if (axes.empty()) return std::nullopt;
    return SolveError{std::nullopt, setup.task.wavelength_um,
                      text::fmt("share of the mode's slope along the walls in the two outer cells of the window, {} "
                                "on the plane {}: its walls clip the mode; widen the window along {}",
                                label, plane_text(setup.grid, planned, node), axes),
                      std::max(most[0], most[1])};
}

namespace {

// `clipped_window` of mode source i: its launched mode and its own
// monitor's (on the plane three nodes on, with the same window).
std::optional<SolveError> source_clipped(const Setup& setup, std::size_t i, const ModeSource& ms,
                                         const SourceModes& modes) {
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    // Shares are read only: the launched mode's window is the monitor's.
    auto launched = clipped_window(setup, label, ms.normal, ms.node, ms.window, std::span(&modes.launch, 1));
    auto own = clipped_window(setup, label, ms.normal, ms.node, ms.window, modes.monitor);
    if (!launched) return own;
    if (own && own->error > launched->error) return own;
    return launched;
}

}  // namespace

halt::Outcome<ItemModes> checked_items(const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                       const ::fdtd::Sampling& sampling) {
    const double dt = setup.dt();
    ItemModes out;
    out.sources.resize(setup.sources.size());
    out.monitors.resize(setup.monitors.size());
    for (std::size_t i = 0; i < setup.sources.size(); ++i) {
        TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
        TAV_TRY_VOID(source_field(setup, eps, i));
        if (needs_modes(setup.sources[i])) {
            TAV_TRY(modes, source_modes(setup.grid, dt, eps, setup, i, sampling));
            out.sources[i] = std::move(*modes);
        }
    }
    for (std::size_t j = 0; j < setup.monitors.size(); ++j)
        if (needs_modes(setup.monitors[j])) {
            TAV_TRY(modes, monitor_modes(setup.grid, dt, eps, setup, j, sampling));
            out.monitors[j] = std::move(*modes);
        }
    return out;
}

std::vector<SolveError> clipped_items(const Setup& setup, const ItemModes& modes) {
    std::vector<SolveError> clipped;
    for (std::size_t i = 0; i < setup.sources.size() && i < modes.sources.size(); ++i)
        if (const auto* ms = std::get_if<ModeSource>(&setup.sources[i]); ms && modes.sources[i])
            if (auto c = source_clipped(setup, i, *ms, *modes.sources[i])) clipped.push_back(std::move(*c));
    for (std::size_t j = 0; j < setup.monitors.size() && j < modes.monitors.size(); ++j)
        if (const auto* mm = std::get_if<ModeMonitor>(&setup.monitors[j]); mm && modes.monitors[j])
            if (auto c = clipped_window(setup, monitor_label(j, setup.task.monitor[j]), mm->normal, mm->node,
                                        mm->window, *modes.monitors[j]))
                clipped.push_back(std::move(*c));
    return clipped;
}

const ::fdtd::Simulation* bloch_twin(const ::fdtd::Simulation& sim) { return sim.bloch ? &sim.bloch->twin : nullptr; }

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
    ::fdfd::three::Boundaries3d b = ::fdtd::lattice_boundaries(boundaries);
    std::array<Range, 2> within = w;  // the window on the slab
    std::array<std::size_t, 2> offset{0, 0};
    for (std::size_t k = 0; k < 2; ++k) {
        auto& along = b.axes[ix(k == 0 ? u : v)];
        if (::fdfd::wraps(along)) continue;
        along = ::fdfd::three::Pml{0, 0};
        cut(k == 0 ? u : v, static_cast<double>(w[k][0]), w[k][1] - w[k][0]);
        offset[k] = w[k][0];
        within[k] = Range{0, w[k][1] - w[k][0]};
    }
    b.axes[ix(normal)] = ::fdfd::three::Pml{0, 0};
    return PortSlab{w, slab, b, within, offset, lambda};
}

// The slab's permittivity, sampled as the lattice's set-up samples it;
// stopped once `sampling.until` answers true.
halt::Outcome<::fdfd::three::Solver3d> sampled_slab(const PortSlab& p, const ::fdfd::three::Permittivity& eps,
                                                    const ::fdtd::Sampling& sampling) {
    const halt::Ask never = [] { return false; };
    return ::fdfd::three::Solver3d::setup_until(p.grid, eps, p.boundaries, p.lambda,
                                                sampling.until ? sampling.until : never, sampling.uniform,
                                                sampling.planar);
}

}  // namespace

halt::Outcome<::fdfd::three::ports::PortMode3d> port_mode(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, double frequency, std::size_t node, const std::array<Range, 2>& window, bool te,
    std::vector<std::complex<double>>* slab_eps, const ::fdtd::Sampling& sampling) {
    const halt::Ask never = [] { return false; };
    const halt::Ask& until = sampling.until ? sampling.until : never;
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
        solver = std::move(*s);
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
                            sampled, normal, 3, {within[0][0], within[0][1], within[1][0], within[1][1]}, count, until));
        std::vector<::fdfd::three::ports::PortMode3d>& modes = *solved;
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
        return std::move(*m);
    }
    return error::fail(task_error(text::fmt("no {} mode guides on the plane at {} node {}", te ? "TE" : "TM",
                                            axis_letter(normal), node)));
}

std::vector<Axis> e_components(const Setup& setup) {
    if (setup.three_d) return {Axis::X, Axis::Y, Axis::Z};
    return setup.te ? std::vector<Axis>{Axis::X, Axis::Y} : std::vector<Axis>{Axis::Z};
}

halt::Outcome<std::vector<::fdfd::three::ports::PortMode3d>> plane_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, const std::vector<double>& frequencies, std::size_t node, const std::array<Range, 2>& window, bool te,
    const ::fdtd::Sampling& sampling) {
    using Mode = ::fdfd::three::ports::PortMode3d;
    std::vector<Mode> modes;
    if (frequencies.empty()) return modes;
    // The slab sampled once, after the first frequency's checks; every
    // frequency then only reads it.
    TAV_TRY(port, port_slab(grid, dt, eps, boundaries, normal, frequencies[0], node, window, te));
    TAV_TRY(sampled, sampled_slab(*port, eps, sampling));
    std::vector<std::complex<double>> slab_eps = std::move(sampled->eps);
    // The first frequency's failure is the answer: once it is known, the
    // solves not yet begun are skipped (left stopped: the map then answers
    // that failure, so a skipped slot is never read).
    std::atomic<bool> first_failed = false;
    TAV_TRY(all, pool::map_indexed<halt::Outcome<Mode>>(
                     frequencies.size(), [&](std::size_t i) -> error::Result<halt::Outcome<Mode>> {
                         if (i > 0 && first_failed.load(std::memory_order_relaxed)) return halt::stopped;
                         auto m = port_mode(grid, dt, eps, boundaries, normal, frequencies[i], node, window, te,
                                            &slab_eps, sampling);
                         if (m.stopped()) return halt::stopped;
                         if (m.failed()) {
                             if (i == 0) first_failed.store(true, std::memory_order_relaxed);
                             return halt::failure_of(std::move(m));
                         }
                         return std::move(*m);
                     }));
    modes.reserve(frequencies.size());
    for (auto& m : *all) {
        if (m.stopped()) return halt::stopped;
        modes.push_back(std::move(*m));
    }
    return modes;
}

namespace {

// The frequencies of the set-up's spectrum, c/µm.
std::vector<double> spectrum_frequencies(const Setup& setup) {
    std::vector<double> out;
    for (double w : setup.wavelengths) out.push_back(1 / w);
    return out;
}

}  // namespace

halt::Outcome<SourceModes> source_modes(const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps,
                                        const Setup& setup, std::size_t i, const ::fdtd::Sampling& sampling) {
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    const auto& ms = std::get<ModeSource>(setup.sources[i]);
    TAV_TRY(launch, label_error(label, port_mode(grid, dt, eps, setup.boundaries, ms.normal, setup.frequency, ms.node,
                                                 ms.window, ms.te, nullptr, sampling)));
    const std::size_t at = ms.direction == Direction::Forward ? ms.node + 3 : ms.node - 3;
    TAV_TRY(monitor, label_error(own_monitor(label), plane_modes(grid, dt, eps, setup.boundaries, ms.normal,
                                                                  spectrum_frequencies(setup), at, ms.window, ms.te,
                                                                  sampling)));
    return SourceModes{std::move(*launch), std::move(*monitor)};
}

halt::Outcome<std::vector<::fdfd::three::ports::PortMode3d>> monitor_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const Setup& setup, std::size_t j,
    const ::fdtd::Sampling& sampling) {
    const std::string label = monitor_label(j, setup.task.monitor[j]);
    const auto& mm = std::get<ModeMonitor>(setup.monitors[j]);
    return label_error(label, plane_modes(grid, dt, eps, setup.boundaries, mm.normal, spectrum_frequencies(setup),
                                          mm.node, mm.window, mm.te, sampling));
}

namespace {

// Adds source i; a mode source with its own mode monitor, into `m.sources`.
halt::Outcome<void> add_source(::fdtd::Simulation& sim, Setup& setup, const ::fdfd::three::Permittivity& eps,
                               const ::fdtd::Sampling& sampling, const ::fdtd::Waveform& waveform, std::size_t i,
                               Monitors& m, ItemModes* checked) {
    const Grid& g = sim.grid;
    const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
    const Each add{
        [&](const DipoleSource& d) -> halt::Outcome<void> {
            ::fdtd::sources::Dipole dp{d.field, d.component, d.position, d.amplitude, waveform};
            TAV_TRY_VOID(label_error(label, sim.add_dipole(dp)));
            return {};
        },
        [&](PlaneWaveSource& p) -> halt::Outcome<void> {
            if (!checked) TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
            const auto pw = engine_plane_wave(g, p, eps, waveform);
            p.eps = pw.eps;
            TAV_TRY_VOID(label_error(label, sim.add_plane_wave(pw)));
            return {};
        },
        [&](BeamSource& b) -> halt::Outcome<void> {
            if (!checked) {
                TAV_TRY_VOID(entry_medium(setup, eps, sampling, i));
                TAV_TRY_VOID(source_field(setup, eps, i));
            }
            const auto gb = engine_beam(g, b, eps);
            b.eps = gb.eps;
            TAV_TRY_VOID(label_error(label, sim.add_beam(gb, waveform)));
            TAV_TRY(power, label_error(label, sim.beam_power(gb, waveform)));
            b.power = *power;
            return {};
        },
        [&](const ModeSource& ms) -> halt::Outcome<void> {
            std::optional<SourceModes> solved;
            if (checked && i < checked->sources.size() && checked->sources[i]) {
                solved = std::move(checked->sources[i]);
                checked->sources[i].reset();
            } else {
                TAV_TRY(modes, source_modes(g, sim.dt, eps, setup, i, sampling));
                solved = std::move(*modes);
            }
            if (auto c = source_clipped(setup, i, ms, *solved)) m.clipped.push_back(std::move(*c));
            TAV_TRY_VOID(label_error(label, sim.add_mode_source(solved->launch, ms.direction, waveform)));
            TAV_TRY(index, label_error(label, sim.add_mode_monitor(solved->monitor, e_components(setup))));
            m.sources.emplace_back(*index, ms.direction);
            return {};
        },
    };
    return std::visit(add, setup.sources[i]);
}

// Adds monitor j at the run's frequencies (a field map at its own), into
// `m.added`.
halt::Outcome<void> add_monitor(::fdtd::Simulation& sim, const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                const ::fdtd::Sampling& sampling, const std::vector<units::Frequency>& frequencies,
                                std::size_t j, Monitors& m, ItemModes* checked) {
    const Grid& g = sim.grid;
    const std::string label = monitor_label(j, setup.task.monitor[j]);
    const Each add{
        [&](const ModeMonitor& mm) -> halt::Outcome<void> {
            std::vector<::fdfd::three::ports::PortMode3d> modes;
            if (checked && j < checked->monitors.size() && checked->monitors[j]) {
                modes = std::move(*checked->monitors[j]);
                checked->monitors[j].reset();
            } else {
                TAV_TRY(solved, monitor_modes(g, sim.dt, eps, setup, j, sampling));
                modes = std::move(*solved);
            }
            if (auto c = clipped_window(setup, label, mm.normal, mm.node, mm.window, modes))
                m.clipped.push_back(std::move(*c));
            TAV_TRY(index, label_error(label, sim.add_mode_monitor(modes, e_components(setup))));
            m.added.push_back(AddedMode{mm.name, *index, mm.normal});
            return {};
        },
        [&](const FluxMonitor& f) -> halt::Outcome<void> {
            TAV_TRY(index, label_error(label, sim.add_flux(engine_plane(f.plane), frequencies)));
            m.added.push_back(AddedFlux{f.name, *index, f.plane.normal});
            return {};
        },
        [&](const FluxBoxMonitor& b) -> halt::Outcome<void> {
            AddedFluxBox a{b.name, {}};
            for (const auto& [p, sign] : b.planes) {
                TAV_TRY(index, label_error(label, sim.add_flux(engine_plane(p), frequencies)));
                a.planes.emplace_back(*index, sign);
            }
            m.added.push_back(std::move(a));
            return {};
        },
        [&](const FieldMonitor& fm) -> halt::Outcome<void> {
            std::vector<units::Frequency> fs;
            for (double w : fm.wavelengths) {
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
            m.added.push_back(AddedField{fm.wavelengths, *index});
            return {};
        },
        [&](const ResonanceMonitor& r) -> halt::Outcome<void> {
            TAV_TRY(index, label_error(label, sim.add_probe(r.field, r.component, r.cell)));
            m.added.push_back(AddedResonance{r.name, component_name(r.field, r.component), r.position, *index});
            return {};
        },
    };
    return std::visit(add, setup.monitors[j]);
}

}  // namespace

halt::Outcome<Monitors> add_items(::fdtd::Simulation& sim, Setup& setup, const ::fdfd::three::Permittivity& eps,
                                  const ::fdtd::Sampling& sampling, const ::fdtd::Gaussian& pulse,
                                  ItemModes* checked) {
    Monitors m;
    std::vector<units::Frequency> frequencies;
    for (double w : setup.wavelengths) {
        TAV_TRY(f, units::Frequency::natural(1 / w));
        frequencies.push_back(*f);
        m.frequencies.push_back(1 / w);
    }
    const ::fdtd::Waveform waveform(pulse);
    for (std::size_t i = 0; i < setup.sources.size(); ++i)
        TAV_TRY_VOID(add_source(sim, setup, eps, sampling, waveform, i, m, checked));
    for (std::size_t j = 0; j < setup.monitors.size(); ++j)
        TAV_TRY_VOID(add_monitor(sim, setup, eps, sampling, frequencies, j, m, checked));
    return m;
}

}  // namespace job::fdtd
