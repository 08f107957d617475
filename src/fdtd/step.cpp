// src/fdtd/step.cpp — the time stepping of a simulation, one step or a batch.
#include <algorithm>
#include <bit>
#include <limits>

#include "fdtd/bloch.hpp"
#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/flush.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"

namespace fdtd {

std::optional<Blocking> Simulation::tile_plan() const {
    if (reference || bloch || smoothing || !plane_waves.empty()) return std::nullopt;
    Blocking plan;
    if (std::holds_alternative<KernelRows>(kernel)) return std::nullopt;
    if (const auto* t = std::get_if<KernelTiled>(&kernel)) {
        plan.tile_rows = t->tile_rows;
        plan.staggered = t->staggered;
    } else {
        // cells·96 cannot overflow: construction counted 96 bytes per cell.
        // Lists that fit the caches are read from there by the row kernel
        // too, so tiling pays only on larger grids, where it reuses each row
        // from cache while the row kernel streams every row from memory.
        if (cells() * 96 <= tiled_from_bytes) return std::nullopt;
        const std::size_t threads = pool::threads();
        const std::size_t p = threads == 0 ? 1 : std::min<std::size_t>(threads, 16);
        const std::size_t q = grid.ny / p;
        if (q < 4) return std::nullopt;
        // A plane's rows are stepped in waves, which keep a few rows in
        // cache whatever the tile's height: one tile per thread leaves the
        // fewest rows to the seams (a second pass over them). Across
        // planes a tile's rows must stay in cache for its steps.
        plan.tile_rows = grid.nz == 1 ? q : std::min<std::size_t>(q, 16);
        plan.staggered = true;
    }
    plan.depth = 1;
    if (!kernel::blocked::blockable(grid, stencils[0], stencils[1])) return std::nullopt;
    return plan;
}

namespace {

using kernel::Polarization;

// +0 exactly (a −0 is not: stepping would turn it into +0).
bool plus_zero(double v) { return std::bit_cast<std::uint64_t>(v) == 0; }
bool all_plus_zero(const std::vector<double>& v) { return std::ranges::all_of(v, plus_zero); }

// 0 for the set Ex, Ey, Hz, 1 for Ez, Hx, Hy.
std::size_t set_of(Field field, std::size_t c) { return (field == Field::E) == (c < 2) ? 0 : 1; }

}  // namespace

Polarization Simulation::polarization() {
    // The two sets meet through z differences (unless the z neighbour is the
    // cell itself), a Bloch phase, the off-diagonal smoothing, a z CPML; the
    // reference path steps everything.
    if (reference || bloch || smoothing || grid.nz != 1) return Polarization::Both;
    for (const kernel::Stencil& s : stencils)
        if (s.offsets[2].size() != 1 || s.offsets[2][0] != Offset{0}) return Polarization::Both;
    for (const kernel::Slab& slab : slabs)
        if (slab.axis == fdfd::three::Axis::Z) return Polarization::Both;
    if (quiet_.valid && quiet_.steps == steps && quiet_.sources == sources.size() &&
        quiet_.applied == applied.size() && quiet_.plane_waves == plane_waves.size() &&
        quiet_.media == media.groups.size())
        return quiet_.set;

    // What the sources drive: a point source its node's set; a current the
    // sets of its nonzero terms; a plane wave in the plane the sets of its
    // feed (its line's two sets never meet either), out of the plane both.
    std::array<bool, 2> live{false, false};
    for (const Source& s : sources) live[set_of(s.field, fdfd::three::index(s.component))] = true;
    for (const sources::Applied& a : applied)
        for (const sources::Term& t : a.terms)
            if (t.amplitude != Complex(0, 0)) live[set_of(a.field, t.component)] = true;
    for (const sources::PlaneWaveRun& run : plane_waves) {
        if (run.direction[2] != 0) live = {true, true};
        for (const sources::Feed& f : run.feed)
            if (f.amount != 0) live[set_of(Field::E, f.component)] = true;
    }
    // A set no source drives is live still when something of it is not zero.
    for (std::size_t set = 0; set < 2; ++set) {
        if (live[set]) continue;
        for (std::size_t c = 0; c < 3 && !live[set]; ++c) {
            if (set_of(Field::E, c) == set && !all_plus_zero(e[c])) live[set] = true;
            if (set_of(Field::H, c) == set && !all_plus_zero(h[c])) live[set] = true;
        }
        for (const kernel::Slab& slab : slabs)
            if (set_of(slab.field, fdfd::three::index(slab.component)) == set && !all_plus_zero(slab.psi))
                live[set] = true;
        for (const media::Group& g : media.groups) {
            const std::size_t p = g.poles.size();
            g.for_entries(0, g.positioned(), [&](std::size_t i, unsigned c, std::size_t) {
                if (live[set] || set_of(Field::E, c) != set) return;
                bool zero = i >= g.previous.size() || g.previous[i] == 0;
                for (std::size_t q = i * p; q < (i + 1) * p; ++q) {
                    if (q < g.currents.size() && g.currents[q] != 0) zero = false;
                    if (q < g.previous_currents.size() && g.previous_currents[q] != 0) zero = false;
                }
                if (!zero) live[set] = true;
            });
        }
    }
    Polarization set = Polarization::Both;
    if (!live[1]) set = Polarization::InPlane;
    else if (!live[0]) set = Polarization::OutOfPlane;
    quiet_ = Quiet{true, steps, sources.size(), applied.size(), plane_waves.size(), media.groups.size(), set};
    return set;
}

void Simulation::stepped(std::uint64_t from) {
    if (quiet_.valid && quiet_.steps == from) quiet_.steps = steps;
}

void Simulation::step() {
    TAV_ASSERT(!abandoned_, "a simulation whose fields are whole steps");
    if (const auto plan = tile_plan()) {
        // One step sizes nothing beyond the source points already held.
        const auto done = step_tiled(*plan, 1);
        TAV_ASSERT(done.has_value(), "a tiled step of a countable grid");
        return;
    }
    const bool whole = plain_step(nullptr);
    TAV_ASSERT(whole, "a step that asks nothing runs whole");
}

halt::Outcome<void> Simulation::step_until(const halt::Ask& until, std::uint64_t work) {
    if (abandoned_)
        return error::fail(invalid("this simulation's fields were left part way through a step: it cannot be stepped"));
    if (const auto plan = tile_plan()) return step_tiled_until(*plan, 1, until);
    const auto whole = [](bool made) -> halt::Outcome<void> {
        if (!made) return halt::stopped;
        return {};
    };
    if (!until) return whole(plain_step(nullptr));
    const std::uint64_t rows = std::max<std::uint64_t>(work / grid.nx, 1);
    const std::uint64_t most = std::numeric_limits<std::size_t>::max();
    const Asking asking{until, static_cast<std::size_t>(std::min(rows, most))};
    return whole(plain_step(&asking));
}

bool Simulation::plain_step(const Asking* asking) {
    const kernel::FlushSubnormals flush;   // the step's arithmetic, subnormals as zero
    const auto stopped = [asking] { return asking && asking->until(); };
    const Polarization set = polarization();
    const std::uint64_t from = steps;
    const double t_h = static_cast<double>(steps) * dt;
    std::unique_ptr<bloch::Bloch> twin = bloch.take();
    // Nothing before the end of the step records a result: a stop leaves the
    // step count, the probes and the monitors as the last whole step did.
    const auto abandon = [&] {
        bloch.put(std::move(twin));
        abandoned_ = true;
        return false;
    };
    if (!half_h(t_h, set, asking)) return abandon();
    if (twin) {
        if (stopped() || !twin->twin.half_h(t_h, Polarization::Both, asking)) return abandon();
        twin->wrap(Field::H, *this);
    }
    const double t_e = dt * 0.5 + t_h;
    if (stopped() || !half_e(t_e, set, asking)) return abandon();
    if (twin) {
        if (stopped() || !twin->twin.half_e(t_e, Polarization::Both, asking)) return abandon();
        twin->wrap(Field::E, *this);
        twin->twin.finish_step();
    }
    bloch.put(std::move(twin));
    finish_step();
    stepped(from);
    return true;
}

bool Simulation::curl(Vec3& target, const Vec3& source, const kernel::Stencil& stencil,
                      const kernel::CellCoefficients* cells, Polarization polarization, const Asking* asking) {
    if (!asking) {
        kernel::curl_update(grid, target, source, stencil, cells, dt, polarization);
        return true;
    }
    const std::size_t rows = grid.ny * grid.nz;
    for (std::size_t first = 0; first < rows;) {
        if (first > 0 && asking->until()) return false;
        const std::size_t end = first + std::min(asking->rows, rows - first);
        kernel::curl_update_rows(grid, target, source, stencil, cells, dt, polarization, first, end);
        first = end;
    }
    return true;
}

namespace {

// The component and array index of a point source, checked against the grid.
std::pair<std::size_t, std::size_t> node_of(const Source& s, const fdfd::three::Grid3d& g) {
    TAV_ASSERT(s.cell[0] < g.nx && s.cell[1] < g.ny && s.cell[2] < g.nz, "a point source inside the grid");
    return {fdfd::three::index(s.component), s.cell[0] + g.nx * (s.cell[1] + g.ny * s.cell[2])};
}

// Re(A·W) = A.re·W.re − A.im·W.im.
double drive(Complex a, Complex w) { return a.real() * w.real() - a.imag() * w.imag(); }

void check_term(const sources::Term& term, std::size_t n) {
    TAV_ASSERT(term.component < 3 && term.cell < n, "a current term inside the grid");
}

}  // namespace

void Simulation::step_h(double t, kernel::Polarization polarization) {
    const kernel::FlushSubnormals flush;
    half_h(t, polarization, nullptr);
}

bool Simulation::half_h(double t, kernel::Polarization polarization, const Asking* asking) {
    if (reference) {
        TAV_ASSERT(polarization == Polarization::Both, "the reference path steps every component");
        update_h_reference();
    } else {
        if (!curl(h, e, stencils[1], nullptr, polarization, asking)) return false;
        if (asking && asking->until()) return false;
        kernel::update_slabs(grid, slabs, Field::H, h, e, e_coefficients, stencils[1], dt, polarization);
    }
    for (const Source& s : sources) {
        if (s.field != Field::H) continue;
        const auto [c, m] = node_of(s, grid);
        h[c][m] = h[c][m] - dt * s.waveform.at(t);
    }
    const std::size_t n = cells();
    for (const sources::Applied& a : applied) {
        if (a.field != Field::H) continue;
        const Complex w = a.waveform.complex_at(t);
        for (const sources::Term& term : a.terms) {
            check_term(term, n);
            h[term.component][term.cell] = h[term.component][term.cell] - drive(term.amplitude, w) * dt;
        }
    }
    // Plane-wave runs correct H and advance their auxiliary line here.
    for (sources::PlaneWaveRun& run : plane_waves) {
        run.correct(Field::H, h, e_coefficients, dt);
        run.step_h();
    }
    return true;
}

void Simulation::step_e(double t, kernel::Polarization polarization) {
    const kernel::FlushSubnormals flush;
    half_e(t, polarization, nullptr);
}

bool Simulation::half_e(double t, kernel::Polarization polarization, const Asking* asking) {
    media.take_snapshots(e);
    if (smoothing) {
        std::swap(e, smoothing->displacement);
        std::swap(e_coefficients, smoothing->multipliers);
    }
    if (reference) {
        TAV_ASSERT(polarization == Polarization::Both, "the reference path steps every component");
        update_e_reference();
    } else {
        // Under smoothing the lists swapped in are its own: no shared rows.
        const kernel::SharedRows* shared = shared_rows();
        const kernel::CellCoefficients cells_{masks, e_coefficients, shared};
        // A stop puts the smoothing's lists back in their places.
        if (!curl(e, h, stencils[0], &cells_, polarization, asking) || (asking && asking->until())) {
            if (smoothing) {
                std::swap(e, smoothing->displacement);
                std::swap(e_coefficients, smoothing->multipliers);
            }
            return false;
        }
        kernel::update_slabs(grid, slabs, Field::E, e, h, e_coefficients, stencils[0], dt, polarization, shared);
    }
    for (const Source& s : sources) {
        if (s.field != Field::E) continue;
        const auto [c, m] = node_of(s, grid);
        e[c][m] = e[c][m] - e_coefficients[c][m] * s.waveform.at(t);
    }
    const std::size_t n = cells();
    for (const sources::Applied& a : applied) {
        if (a.field != Field::E) continue;
        const Complex w = a.waveform.complex_at(t);
        for (const sources::Term& term : a.terms) {
            check_term(term, n);
            e[term.component][term.cell] =
                e[term.component][term.cell] - drive(term.amplitude, w) * e_coefficients[term.component][term.cell];
        }
    }
    // Plane-wave runs correct E and advance their auxiliary line here.
    for (sources::PlaneWaveRun& run : plane_waves) {
        run.correct(Field::E, e, e_coefficients, dt);
        run.step_e(t);
    }
    if (smoothing) smoothing->end(e, e_coefficients);
    return true;
}

void Simulation::finish_step(bool update_media) {
    const kernel::FlushSubnormals flush;
    if (update_media) media.update(e, dt);
    ++steps;
    const std::size_t n = cells();
    for (Probe& p : probes) {
        TAV_ASSERT(p.cell < n, "a probe inside the grid");
        const Vec3& f = p.field == Field::E ? e : h;
        p.values.push_back(f[fdfd::three::index(p.component)][p.cell]);
    }
    // The transform, flux and mode monitors record here, with the twin's
    // fields as their imaginary parts.
    if (!monitors.empty()) {
        const double t_e = static_cast<double>(steps) * dt;
        const Simulation* twin = bloch ? &bloch->twin : nullptr;
        monitors.record({grid.nx, grid.ny, grid.nz}, e, h, twin ? &twin->e : nullptr, twin ? &twin->h : nullptr, t_e,
                        t_e - dt / 2, dt);
    }
}

}  // namespace fdtd
