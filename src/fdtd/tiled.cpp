// src/fdtd/tiled.cpp — Simulation::step_tiled: a batch of steps through the
// time-blocked kernel.
#include <algorithm>
#include <limits>
#include <optional>

#include "checked/checked.hpp"
#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/flush.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "text/text.hpp"

namespace fdtd {

namespace {

// Refuses what the tiled kernel cannot step: a simulation whose fields mix
// the steps of an abandoned batch; a Bloch twin, smoothing or plane waves
// (the kernel updates the fields, the CPML and the point sources only: the
// rest of a step would be skipped without a word); stencils that wrap along
// y or z; and a batch of several steps over dispersive media that cannot
// be stepped row by row (`media::RowSteps`; none of the jobs' own).
error::Result<void> tiled_refusal(const Simulation& sim, std::size_t k, bool media_by_rows) {
    if (sim.abandoned())
        return error::fail(
            invalid("this simulation's fields mix the steps of a batch left part way: it cannot be stepped"));
    if (sim.bloch || sim.smoothing || !sim.plane_waves.empty())
        return error::fail(invalid(text::fmt("the tiled kernel cannot step {}: step it with step",
                                             sim.bloch       ? "a simulation with a Bloch twin"
                                             : sim.smoothing ? "smoothed media"
                                                             : "plane waves")));
    if (!kernel::blocked::blockable(sim.grid, sim.stencils[0], sim.stencils[1]))
        return error::fail(invalid("the tiled kernel cannot step this grid's stencils: step it with step"));
    if (k >= 2 && !sim.media.groups.empty() && !media_by_rows)
        return error::fail(invalid("a batch of several tiled steps cannot update dispersive media between its steps"));
    return {};
}

// The taps of a batch of k steps and the values they capture per step.
struct BatchTaps {
    std::vector<kernel::blocked::Tap> taps;
    std::size_t per_step = 0;
};

// Taps, for batches only: one one-cell box per probe, in probe order; the
// monitors' boxes follow. Fails when the captured values cannot be counted.
error::Result<BatchTaps> batch_taps(Simulation& sim, std::size_t k) {
    BatchTaps out;
    if (k >= 2) {
        const std::size_t nx = sim.grid.nx;
        const std::size_t ny = sim.grid.ny;
        const std::size_t n = sim.cells();
        for (const Probe& p : sim.probes) {
            TAV_ASSERT(p.cell < n, "a probe inside the grid");
            const std::size_t x = p.cell % nx;
            const std::size_t y = (p.cell / nx) % ny;
            const std::size_t z = p.cell / (nx * ny);
            out.taps.push_back({fdfd::three::index(p.component), x, x + 1, y, y + 1, z, z + 1, p.field});
        }
        const std::vector<monitors::Tap> boxes = sim.monitors.batch_taps(k, sim.steps, sim.dt);
        out.taps.insert(out.taps.end(), boxes.begin(), boxes.end());
        for (const auto& tap : out.taps) {
            if (tap.sums) continue;   // added to in the kernel, not captured
            const auto c = tap.cells();
            const auto sum = c ? checked::add<std::size_t>(out.per_step, *c) : std::nullopt;
            if (!sum) return error::fail(invalid("the captured boxes of a tiled batch cannot be counted"));
            out.per_step = *sum;
        }
    }
    const auto captured = checked::mul<std::size_t>(out.per_step, k);
    if (!captured || *captured > std::vector<double>().max_size())
        return error::fail(
            invalid(text::fmt("{} tiled steps of {} captured values cannot be counted", k, out.per_step)));
    return out;
}

// The batch's injections, one slice of g records per step.
std::vector<std::span<const kernel::blocked::Injection>> injection_slices(const Points& pts, std::size_t k) {
    const std::size_t g = pts.points.size();
    std::vector<std::span<const kernel::blocked::Injection>> slices;
    slices.reserve(k);
    for (std::size_t s = 0; s < k; ++s)
        slices.emplace_back(pts.injections.data() + s * g, g);
    return slices;
}

// Copies the sums the kernel adds to (those of the taps with sums) into
// `kept`, in tap order; reserved whole, with no more room than the sums.
void keep_sums(const std::vector<kernel::blocked::Tap>& taps, std::vector<Complex>& kept) {
    std::size_t count = 0;
    for (const auto& tap : taps)
        if (tap.sums) count += *tap.cells() * tap.frequencies;
    kept.reserve(count);
    for (const auto& tap : taps)
        if (tap.sums) kept.insert(kept.end(), tap.sums, tap.sums + *tap.cells() * tap.frequencies);
}

// Puts the sums `keep_sums` copied back into their taps.
void restore_sums(const std::vector<kernel::blocked::Tap>& taps, const std::vector<Complex>& kept) {
    const Complex* from_kept = kept.data();
    for (const auto& tap : taps)
        if (tap.sums) {
            const std::size_t n = *tap.cells() * tap.frequencies;
            std::copy(from_kept, from_kept + n, tap.sums);
            from_kept += n;
        }
}

}  // namespace

error::Result<void> Simulation::step_tiled(const Blocking& blocking, std::size_t k) {
    return halt::unstopped(step_tiled_until(blocking, k, {}));
}

halt::Outcome<void> Simulation::step_tiled_until(const Blocking& blocking, std::size_t k, const halt::Ask& until) {
    const kernel::FlushSubnormals flush;   // the step's arithmetic, subnormals as zero
    // Dispersive media step inside the kernel where they can, else in a pass
    // after a single step.
    std::optional<media::RowSteps> by_rows;
    if (!media.groups.empty()) by_rows = media::RowSteps::make(media, e, grid.nx, grid.ny * grid.nz);
    TAV_TRY_VOID(tiled_refusal(*this, k, by_rows.has_value()));
    if (k == 0) return {};
    TAV_TRY(batch, batch_taps(*this, k));
    const std::vector<kernel::blocked::Tap>& taps = batch->taps;
    const std::size_t per_step = batch->per_step;
    const std::size_t captured = per_step * k;

    const kernel::Polarization set = polarization();
    const std::uint64_t from = steps;
    if (!by_rows) media.take_snapshots(e);

    Points pts = std::move(points);
    points = Points{};
    const auto filled = pts.amounts(*this, steps, k);
    if (!filled) {
        points = std::move(pts);
        return error::fail(filled.error());
    }
    const std::vector<std::span<const kernel::blocked::Injection>> slices = injection_slices(pts, k);

    if (captures.size() < captured) captures.resize(captured);
    const std::span<double> capture(captures.data(), captured);
#ifdef TAV_POISON_ROOM
    // A batch writes every captured value it then reads: one it forgets
    // reads a NaN (not the last batch's value) that spreads into the results.
    std::fill(capture.begin(), capture.end(), std::numeric_limits<double>::quiet_NaN());
#endif
    // A batch that a stop may leave part way first keeps the sums its kernel
    // adds to (the transforms of a few frequencies), so that a stop leaves
    // every transform, like the probes and the step count, at the whole
    // steps made before the batch.
    kept_sums_.clear();
    if (until) keep_sums(taps, kept_sums_);
    const kernel::blocked::FieldSet fields{e,    h,  masks, e_coefficients, slabs,         stencils,
                                           grid, dt, set,   shared_rows(),  by_rows ? &*by_rows : nullptr};
    const kernel::blocked::Feeds feeds{slices, taps, capture, until};
    const bool whole = kernel::blocked::step_blocked(fields, blocking, k, feeds);
    points = std::move(pts);
    if (!whole) {
        restore_sums(taps, kept_sums_);
        abandoned_ = true;
        return halt::stopped;
    }

    if (by_rows) by_rows->finish(k);
    if (k == 1) {
        finish_step(!by_rows);
        stepped(from);
        return {};
    }
    // The held monitors take the batch's steps from the captures, with the
    // times steps·dt (E) and steps·dt − dt/2 (H) of each step.
    monitors.record_batch(capture, per_step, probes.size(), k, steps, dt);
    for (std::size_t s = 0; s < k; ++s) {
        ++steps;
        const double* slice = capture.data() + s * per_step;
        for (std::size_t i = 0; i < probes.size(); ++i) probes[i].values.push_back(slice[i]);
    }
    stepped(from);
    return {};
}

}  // namespace fdtd
