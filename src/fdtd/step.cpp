#include <algorithm>

#include "fdtd/bloch.hpp"
#include "fdtd/kernel/blocked.hpp"
#include "fdtd/simulation.hpp"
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
        // From 8 MiB of per-cell lists (about 300² cells in 2-D) the tiled
        // kernel outruns the row kernel: 1.15 to 3.2 times on 8 threads from
        // 300² to 836² cells, 1.5 times on one thread at 2000².
        if (cells() * 96 <= tiled_from_bytes) return std::nullopt;
        const std::size_t threads = pool::threads();
        const std::size_t p = threads == 0 ? 1 : std::min<std::size_t>(threads, 16);
        const std::size_t q = grid.ny / p;
        if (q < 4) return std::nullopt;
        plan.tile_rows = std::min<std::size_t>(q, 16);
        plan.staggered = true;
    }
    plan.depth = 1;
    if (!kernel::blocked::blockable(grid, stencils[0], stencils[1])) return std::nullopt;
    return plan;
}

void Simulation::step() {
    if (const auto plan = tile_plan()) {
        // One step sizes nothing beyond the source points already held.
        const auto done = step_tiled(*plan, 1);
        TAV_ASSERT(done.has_value(), "a tiled step of a countable grid");
        return;
    }
    const double t_h = static_cast<double>(steps) * dt;
    std::unique_ptr<bloch::Bloch> twin = bloch.take();
    step_h(t_h);
    if (twin) {
        twin->twin.step_h(t_h);
        twin->wrap(Field::H, *this);
    }
    const double t_e = dt * 0.5 + t_h;
    step_e(t_e);
    if (twin) {
        twin->twin.step_e(t_e);
        twin->wrap(Field::E, *this);
        twin->twin.finish_step();
    }
    bloch.put(std::move(twin));
    finish_step();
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

void Simulation::step_h(double t) {
    if (reference) {
        update_h_reference();
    } else {
        kernel::curl_update(grid, h, e, stencils[1], nullptr, dt);
        kernel::update_slabs(grid, slabs, Field::H, h, e, e_coefficients, stencils[1], dt);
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
}

void Simulation::step_e(double t) {
    media.take_snapshots(e);
    if (smoothing) {
        std::swap(e, smoothing->displacement);
        std::swap(e_coefficients, smoothing->multipliers);
    }
    if (reference) {
        update_e_reference();
    } else {
        const kernel::CellCoefficients cells_{masks, e_coefficients};
        kernel::curl_update(grid, e, h, stencils[0], &cells_, dt);
        kernel::update_slabs(grid, slabs, Field::E, e, h, e_coefficients, stencils[0], dt);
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
}

void Simulation::finish_step() {
    media.update(e, dt);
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
