// src/job/modes_job.cpp — the modes job: nominal solve, sweep points and
// the dry run.
#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <string>
#include <utility>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/modes.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "job/structure.hpp"
#include "mode/vector/memory.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job {
namespace {

using mode::vector::CrossSection;
using mode::vector::VectorMode;
using Modes = std::vector<VectorMode>;

// The nominal set-up and the wavelength sweep's points share this, so both refuse a bad wavelength
// in the same words.
error::Error wavelength_error(double w) {
    return error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

// Along Y the section spans x, and along the other axis it spans y. The letter labels the
// horizontal axis of the views and tells signed_field which way the section runs.
std::string across_letter(Axis a) { return a == Axis::Y ? "x" : "y"; }

// These texts only describe the solve; nothing here sets it. The 16 points and the 1e-10 residual
// repeat the ContourOptions in modes_solve, so a change there has to be made here as well.
std::vector<std::pair<std::string, std::string>> solver_details(const ModesSetup& s) {
    std::vector<std::pair<std::string, std::string>> d;
    if (s.threshold) {
        d.emplace_back("modes asked for", text::fmt("every one with n_eff above {}", *s.threshold));
        d.emplace_back("eigen-solver",
                       "contour integrals (FEAST) over n_eff from the threshold to the highest index, 16 points, "
                       "each a multifrontal LU; an eigenpair is accepted at a residual of 1e-10");
    } else {
        d.emplace_back("modes asked for", text::fmt("{}", s.count));
        d.emplace_back("eigen-solver",
                       "shift-and-invert Arnoldi about the highest index with Krylov-Schur restarts, sparse LU of "
                       "the shifted matrix; an eigenpair is accepted at a residual of 1e-9");
    }
    d.emplace_back("nodes", "on every shape's edge and layer interface, cells of about the step between them");
    return d;
}

// Points solved at once: by a memory budget of 8e9 bytes at 6000 per
// unknown, and by the pool's threads; at least one.
std::size_t chunk_of(std::size_t unknowns) {
    // The floor of 1 byte keeps the division below defined when there are no unknowns. With 100000
    // unknowns a point takes 6e8 bytes, so 8e9 / 6e8 = 13.3 allows 13 points, and a pool of 8
    // threads cuts that to 8.
    const double per = std::max(1.0, 6000.0 * static_cast<double>(unknowns));
    const double f = std::floor(8e9 / per);
    std::size_t byMemory = 0;
    // Converting a double beyond the range of size_t is undefined behaviour, so such a value is
    // clamped instead of cast.
    if (f >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        byMemory = std::numeric_limits<std::size_t>::max();
    else if (f > 0)
        byMemory = static_cast<std::size_t>(f);
    // Above 1333333 unknowns a single point exceeds the budget and byMemory is 0; the outer max
    // still lets one point run.
    return std::max<std::size_t>(1, std::min(byMemory, pool::threads()));
}

// A job's work whose stop ends it without an error (the run records the
// stop): its error, or nothing.
error::Result<void> unless_failed(halt::Outcome<void> done) {
    if (done.failed()) return halt::failure_of(std::move(done));
    return {};
}

// The swept value at point p, from `from` to `to` in `points` − 1 steps.
double sweep_value(const SweepSpec& sw, std::size_t p) {
    // It multiplies before dividing, so the last point's factor p / (points − 1) is a whole step
    // count over itself. From 1.5 to 1.6 in 11 points, p = 5 gives 5 × 0.1 / 10 + 1.5 = 1.55. The
    // formula needs at least 2 points, since one would divide 0 by 0.
    return (static_cast<double>(p) * (sw.to - sw.from)) / static_cast<double>(sw.points - 1) + sw.from;
}

// The section of a wavelength sweep's point: the frame's at that wavelength.
error::Result<CrossSection> wavelength_point_section(const ModesSetup& s, double wavelength) {
    // The test is a negated "good" condition so that NaN, which fails every comparison, is refused
    // along with zero, negative and infinite values.
    if (!(wavelength > 0 && std::isfinite(wavelength))) return error::fail(wavelength_error(wavelength));
    // Only the wavelength differs from the nominal section. The frame, its drawn structure and the
    // window come ready from the set-up, so a wavelength point draws nothing again.
    return cross_section(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.polygon, s.frame.plane_y, s.across[0],
                         s.across[1], s.z[0], s.z[1], s.step, wavelength);
}

// The lists are held by value, so a sweep point alters its own copy while the set-up, which points
// solved at the same time share, stays as it was.
struct Shapes {
    std::vector<RectSpec> rects;
    std::vector<CircleSpec> circles;
    std::vector<RingSpec> rings;
    std::vector<PolygonSpec> polygons;
};

// The shapes at a shape sweep's value: the task's, with the swept rect's
// width set to it, or the task's read again with its parameter at it.
halt::Outcome<Shapes> swept_shapes(const ModesSetup& s, const run::Job& job, double value, const halt::Ask& until) {
    // The task must have a sweep here; run_modes returns before solving any point when it has
    // none.
    const SweepSpec& sw = *s.task.sweep;
    Shapes shapes;
    if (sw.parameter == "width") {
        // A width sweep that names no rect means the first one. The bound check below also covers
        // a task without rects, as 0 >= 0 fails it.
        const std::uint64_t k = sw.rect.value_or(0);
        if (k >= s.task.rect.size())
            return error::fail(task_error(text::fmt("the width sweep's rect {} isn't there", k)));
        // Width is the extent across the propagation axis: size_um[0] along Y, size_um[1]
        // otherwise. All rects are copied and only number k is changed.
        shapes.rects = s.task.rect;
        (s.axis == Axis::Y ? shapes.rects[k].size_um[0] : shapes.rects[k].size_um[1]) = value;
        shapes.circles = s.task.circle;
        shapes.rings = s.task.ring;
        shapes.polygons = s.task.polygon;
    } else if (std::find(s.task.parameter_names.begin(), s.task.parameter_names.end(), sw.parameter) !=
               s.task.parameter_names.end()) {
        // Any shape expression may depend on the parameter, so the whole task is resolved again
        // with the new value. Only the four shape lists are taken from it; the window, step and
        // stack used for the point remain those of the set-up.
        TAV_TRY(at, modes_task_until(job, params::Point{sw.parameter, value}, until));
        shapes.rects = std::move(at->rect);
        shapes.circles = std::move(at->circle);
        shapes.rings = std::move(at->ring);
        shapes.polygons = std::move(at->polygon);
    } else {
        return error::fail(task_error(
            text::fmt("unknown sweep parameter \"{}\": wavelength, width or a parameter of [task.parameters]",
                      sw.parameter)));
    }
    return shapes;
}

// The section of a shape sweep's point (value `value`) at the nominal
// wavelength, drawn from `shapes`; its sweep_shapes and sweep_permittivity
// events go to `geometry`.
halt::Outcome<CrossSection> shape_point_section(const ModesSetup& s, std::size_t p, double value, const Shapes& shapes,
                                               std::vector<Event>& geometry, const halt::Ask& until) {
    const ModesTask& t = s.task;
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um, t.temperature_k));
    // Two structures are drawn per point: this one from the shapes as given, for the sweep_shapes
    // event, and a framed one for the side view and the solve. *st isn't moved here because the
    // framed drawing takes it next.
    TAV_TRY(plain, draw_until(*st, shapes.rects, shapes.circles, shapes.rings, shapes.polygons, until));
    const Frame frame = Frame::make(s.axis, s.cut, shapes.rects, shapes.circles, shapes.rings, shapes.polygons);
    // The outcome is taken apart by hand rather than with TAV_TRY, because a stop at this stage
    // must first hand over the plain structure for its later release.
    auto framed = draw_until(std::move(*st), frame.rect, frame.circle, frame.ring, frame.polygon, until);
    if (framed.failed()) return halt::failure_of(std::move(framed));
    if (framed.stopped()) {
        reclaim::release_later([&]() noexcept { return std::move(*plain); });
        return halt::stopped;
    }
    // Asking, as its first lookups build the frame's spatial indexes.
    auto view = framed->side_view_until(frame.plane_y, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step,
                                        s.wavelength, until);
    if (view.failed()) return halt::failure_of(std::move(view));
    if (view.stopped()) {
        // Both drawn structures go once the caller has its answer, as after
        // a stop in the framing: freeing many shapes is work of its own.
        reclaim::release_later([&]() noexcept { return std::move(*plain); });
        reclaim::release_later([&]() noexcept { return std::move(*framed); });
        return halt::stopped;
    }
    // This names the raster inside `view`, which round3 changes in place, so the rounding has to
    // come before the raster is moved into its event.
    raster::Raster& side = *view;
    round3(side);
    // Both events wait in `geometry` because the modes aren't solved yet, and sweep_point_events
    // puts the point's summary ahead of them.
    geometry.emplace_back(SweepShapes{p, value, scene_shapes(*plain)});
    geometry.emplace_back(SweepPermittivity{p, value, {s.view, s.axes, s.wavelength, std::move(side)}});
    // This is the last use of the framed structure, so it must stay ahead of the releases below,
    // which move the structure out.
    TAV_TRY(section, cross_section(*framed, frame.rect, frame.circle, frame.ring, frame.polygon, frame.plane_y, s.across[0],
                                   s.across[1], s.z[0], s.z[1], s.step, s.wavelength));
    // Done with; once the caller waits only for the point's end (which its
    // next question brings), they too go after its answer.
    reclaim::release_later([&]() noexcept { return std::move(*plain); });
    reclaim::release_later([&]() noexcept { return std::move(*framed); });
    return std::move(*section);
}

// The point's summary: each mode's effective index and TE fraction.
SweepPoint sweep_point_of(const SweepSpec& sw, double value, double wavelength, const Modes& modes) {
    SweepPoint sp{sw.parameter, value, wavelength, {}, {}};
    // Entry i of both lists belongs to the same mode, in the order modes_solve gives: highest
    // effective index first.
    for (const VectorMode& m : modes) {
        sp.effective_indices.push_back(m.effective_index());
        sp.te_fractions.push_back(m.te_fraction());
    }
    return sp;
}

// A sweep_mode event per mode, asking `until` before each.
halt::Outcome<void> append_sweep_modes(std::vector<Event>& events, const ModesSetup& s, std::size_t p, double value,
                                       double wavelength, const CrossSection& section, const Modes& modes,
                                       const halt::Ask& until) {
    const std::size_t n = modes.size();
    const std::string across = across_letter(s.axis);
    for (std::size_t i = 0; i < n; ++i) {
        if (until()) return halt::stopped;
        TAV_TRY(fields, modes[i].fields(section));
        // Both rasters of a sweep mode are sampled at twice the step, coarser than the nominal
        // mode's, which use the step itself.
        auto [component, field] =
            signed_field(*fields, section, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step, across);
        raster::Raster bright = intensity(*fields, section, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step);
        // Rounding works in place, so it must precede the moves into the event. The nominal
        // rasters are recorded without it.
        round3(field);
        round3(bright);
        events.emplace_back(SweepMode{p, value, text::fmt("mode {} of {}", i + 1, n), wavelength,
                                      modes[i].effective_index(), modes[i].te_fraction(), std::move(bright),
                                      std::move(component), std::move(field), s.cut});
    }
    return {};
}

// A solve_error event per mode: its eigen-residual.
error::Result<void> append_residuals(std::vector<Event>& events, std::size_t p, double value,
                                     const CrossSection& section, const Modes& modes) {
    const std::size_t n = modes.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A residual that can't be computed fails the whole point. There is no stop question in
        // this loop, unlike the one over the fields.
        TAV_TRY(r, modes[i].residual(section));
        events.emplace_back(SolveError{p, value, text::fmt("eigen-residual, mode {} of {}", i + 1, n), *r});
    }
    return {};
}

// The events of sweep point p: its section (at the swept wavelength, or
// drawn from the swept shapes), its modes, then the point's summary, the
// shapes' events, each mode's fields and each mode's residual.
halt::Outcome<std::vector<Event>> sweep_point_events(const ModesSetup& s, const run::Job& job,
                                                     const halt::Ask& until, std::size_t p) {
    // Asking first means that a point begun after a stop returns before it reads or draws
    // anything.
    if (until()) return halt::stopped;
    const SweepSpec& sw = *s.task.sweep;
    const double value = sweep_value(sw, p);
    const bool by_wavelength = sw.parameter == "wavelength";
    // A shape sweep keeps the nominal wavelength, while in a wavelength sweep the swept value is
    // the wavelength itself.
    const double wavelength = by_wavelength ? value : s.wavelength;

    // Each branch below makes the section in its own way, so it starts empty and is filled exactly
    // once before the solve reads it.
    std::optional<CrossSection> section;
    std::vector<Event> geometry;  // sweep_shapes and sweep_permittivity of a shape sweep
    if (by_wavelength) {
        TAV_TRY(cs, wavelength_point_section(s, value));
        section.emplace(std::move(*cs));
    } else {
        TAV_TRY(shapes, swept_shapes(s, job, value, until));
        // The point's shape events are collected in `geometry` during this call and joined to the
        // others only after the solve has succeeded.
        TAV_TRY(cs, shape_point_section(s, p, value, *shapes, geometry, until));
        section.emplace(std::move(*cs));
    }
    TAV_TRY(modes, modes_solve(s, *section, wavelength, until));

    std::vector<Event> events;
    events.emplace_back(sweep_point_of(sw, value, wavelength, *modes));
    // For a wavelength sweep this list is empty, so the summary is followed directly by the modes.
    for (Event& e : geometry) events.push_back(std::move(e));
    // The events live in this function until the return, so a stop or failure among the modes
    // drops all of the point's events rather than passing on some of them.
    TAV_TRY_VOID(append_sweep_modes(events, s, p, value, wavelength, *section, *modes, until));
    TAV_TRY_VOID(append_residuals(events, p, value, *section, *modes));
    return events;
}

// The scene, the cut and the side view's permittivity, recorded asking
// `until`.
halt::Outcome<void> record_views(const ModesSetup& s, run::Run& run, const halt::Ask& until) {
    // The scene shows the shapes as the task gives them, from `plain`, whereas the side view below
    // is taken from the framed structure that the solver's section also uses.
    TAV_TRY(sc, modes_scene(s.task, s.plain));
    TAV_TRY_VOID(record_until(run, Event(std::move(*sc)), until));
    // The cut is recorded only when the task sets a propagation.
    if (s.task.propagation) TAV_TRY_VOID(run.record(Event(Cut{std::string(letter(s.axis)), s.cut})));
    TAV_TRY(side, s.frame_structure.side_view_until(s.frame.plane_y, s.across[0], s.across[1], s.z[0], s.z[1], s.step,
                                                    s.wavelength, until));
    TAV_TRY_VOID(record_until(run, Event(Permittivity{s.view, s.axes, s.wavelength, std::move(*side)}), until));
    return {};
}

// Each mode's mode and mode_field events, then each mode's residual.
halt::Outcome<void> record_modes(const ModesSetup& s, run::Run& run, const run::Stop& stop,
                                 const CrossSection& section, const Modes& modes) {
    const std::size_t n = modes.size();
    const std::string across = across_letter(s.axis);
    for (std::size_t i = 0; i < n; ++i) {
        // This asks the stop itself before each mode's fields are worked out. Events go to the run
        // as they're made, so modes handled before a stop have already been recorded, unlike those
        // of a sweep point.
        if (stop.reason()) return halt::stopped;
        TAV_TRY(fields, modes[i].fields(section));
        const std::string label = text::fmt("mode {} of {}", i + 1, n);
        raster::Raster bright = intensity(*fields, section, s.across[0], s.across[1], s.z[0], s.z[1], s.step);
        // The label counts modes from 1, and mode_field below carries the same label and
        // wavelength, which ties the two events together.
        TAV_TRY_VOID(run.record(Event(Mode{label, s.wavelength, modes[i].effective_index(), modes[i].te_fraction(),
                                           std::move(bright), s.cut})));
        auto [component, field] =
            signed_field(*fields, section, s.across[0], s.across[1], s.z[0], s.z[1], s.step, across);
        TAV_TRY_VOID(run.record(Event(ModeField{label, s.wavelength, std::move(component), std::move(field)})));
    }
    // Residuals get a loop of their own so that they follow the fields of every mode. They carry
    // no point index, and the wavelength stands where a sweep point's event has the swept value.
    for (std::size_t i = 0; i < n; ++i) {
        TAV_TRY(res, modes[i].residual(section));
        TAV_TRY_VOID(run.record(
            Event(SolveError{std::nullopt, s.wavelength, text::fmt("eigen-residual, mode {} of {}", i + 1, n), *res})));
    }
    return {};
}

// It is declared ahead because run_modes starts with the same checks as dry_run, and both are
// thereby held to one set of rules.
halt::Outcome<ModesSetup> checked_setup(const run::Job& job, const halt::Ask& until);

// The whole job: the dry run's checks, asking only whether a stop was
// requested (a job the dry run refuses is refused whatever its deadline),
// with the set-up they made; the nominal solve and its events, then the
// sweep.
halt::Outcome<void> run_modes(const run::Job& job, run::Run& run, const run::Stop& stop) {
    const halt::Ask until = stop.ask();
    TAV_TRY(setup, checked_setup(job, [&stop] { return stop.requested(); }));
    // `s` refers into `setup`, and the sweep's lambda holds `s` by reference, so `setup` has to
    // live until run.sweep returns.
    const ModesSetup& s = *setup;
    TAV_TRY_VOID(record_views(s, run, until));
    TAV_TRY(section, cross_section(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.polygon, s.frame.plane_y,
                                   s.across[0], s.across[1], s.z[0], s.z[1], s.step, s.wavelength));
    // The nominal count also decides how many sweep points are solved at once, even for a shape
    // sweep, whose own sections don't exist yet.
    const std::size_t unknowns = section->unknowns();
    // The size recorded is one less than nx and ny, as N nodes in a row bound N − 1 cells: 101 by
    // 61 nodes are recorded as 100 by 60. The event goes out before the solve begins.
    TAV_TRY_VOID(run.record(
        Event(Solver{"mode::vector", {section->nx() - 1, section->ny() - 1}, s.step, unknowns, solver_details(s)})));
    TAV_TRY(modes, modes_solve(s, *section, s.wavelength, until));
    TAV_TRY_VOID(record_modes(s, run, stop, *section, *modes));
    if (!s.task.sweep) return {};
    const SweepSpec& sw = *s.task.sweep;
    TAV_TRY_VOID(run.record(Event(Sweep{sw.parameter, sw.from, sw.to, sw.points})));
    // Points are numbered from 0, and each is worked out by modes_sweep_point from the shared
    // set-up, the job and its own number alone.
    return run.sweep(stop, 0, static_cast<std::size_t>(sw.points), chunk_of(unknowns),
                     [&](std::size_t p) { return modes_sweep_point(s, job, stop, p); });
}

// The dry run: the checks of the run's set-up, at the nominal parameters
// and at each end of a parameter sweep; the set-up they made last.
halt::Outcome<ModesSetup> checked_setup(const run::Job& job, const halt::Ask& until) {
    TAV_TRY(task, modes_task_until(job, std::nullopt, until));
    const ModesTask& t = *task;
    // Validation comes before any drawing, so a task with bad values is refused without that work.
    TAV_TRY_VOID(t.validate());
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um, t.temperature_k));
    // The stack is passed without moving it, since the material and layer checks further down
    // still need it.
    TAV_TRY(drawn, draw_until(*st, t.rect, t.circle, t.ring, t.polygon, until));
    const stack::Structure* s = &*drawn;
    TAV_TRY(z, window_z(t.z_um, t.layer, *s, t.step_nm));
    TAV_TRY_VOID(modes_guide_until(t, *s, *z, until));
    std::vector<double> sweep_wavelengths;
    // Only the two ends of a wavelength sweep are checked here; the points between them aren't
    // tried.
    if (const SweepSpec* w = t.wavelength_sweep()) sweep_wavelengths = {w->from, w->to};
    // With a threshold the materials are checked at these wavelengths before check_threshold uses
    // the same ones. Without a threshold, the material check waits until near the end, so errors
    // in the shapes or the sweep are reported first.
    if (t.modes_above) {
        const double nominal[] = {t.wavelength_um};
        TAV_TRY_VOID(check_materials(*st, nominal));
        TAV_TRY_VOID(check_materials(*st, sweep_wavelengths));
    }
    // The nominal wavelength comes first, then the sweep's ends: 1.55 with a sweep from 1.5 to 1.6
    // gives 1.55, 1.5, 1.6. Without a wavelength sweep the list holds one value.
    std::vector<double> all{t.wavelength_um};
    all.insert(all.end(), sweep_wavelengths.begin(), sweep_wavelengths.end());
    TAV_TRY_VOID(check_threshold(t, *s, all, *z));
    if (const SweepSpec* p = t.parameter_sweep()) {
        // Each end is read and drawn as a task of its own, so shapes that fail to draw at an
        // extreme value are reported before any solve starts. Values in between are not drawn
        // here.
        for (double value : {p->from, p->to}) {
            TAV_TRY(at, modes_task_until(job, params::Point{p->parameter, value}, until));
            TAV_TRY(ast, named_stack(at->stack, at->core_nm, at->bottom_oxide_um, at->temperature_k));
            // A failure is caught by hand so that its message can name the parameter and the value
            // at which the drawing failed; a bare error would look like one of the nominal task.
            auto drawn_at = draw_until(std::move(*ast), at->rect, at->circle, at->ring, at->polygon, until);
            if (drawn_at.failed())
                return error::fail(task_error(
                    text::fmt("at the sweep's {} = {}: {}", p->parameter, value, drawn_at.error().to_text())));
            if (drawn_at.stopped()) return halt::stopped;
        }
    }
    if (!st->layer(t.layer)) return error::fail(task_error(st->no_layer(t.layer)));
    TAV_TRY_VOID(check_materials(*st, all));
    // The solve must fit in memory, as the run will find.
    TAV_TRY(setup, modes_setup(job, until));
    // This needs the framed structure, which only modes_setup makes, and so it comes last. The
    // estimate covers the nominal section.
    TAV_TRY_VOID(modes_memory(*setup));
    return std::move(*setup);
}

halt::Outcome<void> dry_run(const run::Job& job, const halt::Ask& until) {
    TAV_TRY_VOID(checked_setup(job, until));
    return {};
}

}  // namespace

error::Result<Scene> modes_scene(const ModesTask& task, const stack::Structure& structure) {
    TAV_TRY(axis, task.along());
    TAV_TRY(cut, task.cut());
    TAV_TRY(w, task.across());
    // The scene's box is as long along the propagation axis as the window is wide, and it ends at
    // the cut: a window from −2 to 2 with the cut at 10 gives 6 to 10.
    const Pair along{*cut - ((*w)[1] - (*w)[0]), *cut};
    const Pair x = *axis == Axis::Y ? *w : along;
    const Pair y = *axis == Axis::Y ? along : *w;
    TAV_TRY(z, window_z(task.z_um, task.layer, structure, task.step_nm));
    // The value made here is dropped; the call serves to refuse a wavelength that
    // units::Wavelength doesn't accept.
    TAV_TRY_VOID(units::Wavelength::um(task.wavelength_um));
    return scene(structure, x, y, *z, task.wavelength_um);
}

halt::Outcome<ModesSetup> modes_setup(const run::Job& job, const halt::Ask& until) {
    TAV_TRY(read, modes_task_until(job, std::nullopt, until));
    // Once stopped, the records and what was drawn from them are released
    // after the caller has its answer.
    struct Release {
        // This refers to `read` itself. `release` is declared after `read` and so is destroyed
        // before it, which keeps the reference valid in the destructor.
        halt::Outcome<ModesTask>& task;
        std::optional<stack::Structure> plain;
        // It runs on every return after its declaration, not only on a stop. On success the task
        // and the plain structure have already been moved into the set-up, so only what is left of
        // them is handed over.
        ~Release() {
            reclaim::release_later([&]() noexcept { return std::move(plain); });
            reclaim::release_later([&]() noexcept { return std::move(task); });
        }
    } release{read, std::nullopt};
    const ModesTask& t = *read;
    TAV_TRY_VOID(t.validate());
    // A task that names no number of modes gets 2. With a threshold set, modes_solve doesn't use
    // the count.
    const std::size_t count = t.modes ? static_cast<std::size_t>(*t.modes) : 2;
    if (!(t.wavelength_um > 0 && std::isfinite(t.wavelength_um))) return error::fail(wavelength_error(t.wavelength_um));
    // The task gives its step in nanometres and everything after this works in micrometres: 20 nm
    // becomes 0.02.
    const double step = t.step_nm / 1000;
    TAV_TRY(axis, t.along());
    TAV_TRY(across, t.across());
    TAV_TRY(cut, t.cut());
    std::string view = text::fmt("cross-section at {} = {} um", letter(*axis), *cut);

    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um, t.temperature_k));
    TAV_TRY(drawn, draw_until(*st, t.rect, t.circle, t.ring, t.polygon, until));
    std::optional<stack::Structure>& plain = release.plain;
    // Moving the structure into `release` makes sure that a stop in any later step leaves its
    // freeing to the reclaimer.
    plain = std::move(*drawn);
    TAV_TRY(z, window_z(t.z_um, t.layer, *plain, t.step_nm));
    TAV_TRY_VOID(modes_guide_until(t, *plain, *z, until));
    // These are the wavelengths checked_setup passes to check_threshold, so both apply the
    // threshold at the same places.
    std::vector<double> wavelengths{t.wavelength_um};
    if (const SweepSpec* w = t.wavelength_sweep()) {
        wavelengths.push_back(w->from);
        wavelengths.push_back(w->to);
    }
    TAV_TRY_VOID(check_threshold(t, *plain, wavelengths, *z));

    // The frame is made from the nominal shapes, axis and cut and drawn as a second structure.
    // Wavelength points reuse it, while shape points make their own.
    Frame frame = Frame::make(*axis, *cut, t.rect, t.circle, t.ring, t.polygon);
    TAV_TRY(framed, draw_until(std::move(*st), frame.rect, frame.circle, frame.ring, frame.polygon, until));
    return ModesSetup{.task = std::move(*read),
                      .axis = *axis,
                      .across = *across,
                      .cut = *cut,
                      .view = std::move(view),
                      .axes = {across_letter(*axis), "z"},
                      .count = count,
                      .threshold = t.modes_above,
                      .wavelength = t.wavelength_um,
                      .step = step,
                      .plain = std::move(*plain),
                      .z = *z,
                      .frame = std::move(frame),
                      .frame_structure = std::move(*framed)};
}

error::Result<void> modes_memory(const ModesSetup& s) {
    // Only the node positions are worked out, not the section, so the estimate comes before the
    // large allocations it is meant to judge.
    TAV_TRY(nodes, cross_section_nodes(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.polygon, s.frame.plane_y,
                                       s.across[0], s.across[1], s.z[0], s.z[1], s.step));
    const std::size_t nx = nodes->first.size(), ny = nodes->second.size();
    // No walls: both components at every node.
    const auto unknowns = checked::product<std::size_t>(nx, ny, std::size_t{2});
    // Lossless materials at the wavelength give a real operator (the job's
    // sections have no PML).
    const stack::LayerStack& st = s.frame_structure.stack();
    // It starts true, and one material with an imaginary part other than exactly 0 turns it false
    // for good. The stack's materials are all tested, including any that lie outside the window.
    bool real = true;
    auto lossless = [&](const material::Material& m) {
        real = real && m.model().permittivity(s.wavelength).imag() == 0;
    };
    lossless(st.substrate());
    lossless(st.cover());
    for (const stack::Layer& l : st.layers()) {
        lossless(l.core);
        lossless(l.background);
    }
    // A count too large for size_t is passed as SIZE_MAX, the largest need that can be stated.
    // Under a threshold the number of modes isn't known before the solve, so none is given. For
    // 200 by 150 nodes there are 200 × 150 × 2 = 60000 unknowns.
    return mode::vector::check_solve_memory(nx, ny, unknowns ? *unknowns : SIZE_MAX,
                                            s.threshold ? std::nullopt : std::optional<std::size_t>(s.count), real);
}

halt::Outcome<Modes> modes_solve(const ModesSetup& s, const CrossSection& section, double wavelength,
                                 const halt::Ask& until) {
    Modes modes;
    if (s.threshold) {
        // The 16 and the 1e-10 are what solver_details reports to the reader of the run, so the
        // two places must agree.
        const mode::vector::ContourOptions options{std::nullopt, 16, 1e-10, 40};
        TAV_TRY(found, mode::vector::modes_above_until(section, options, until, wavelength, *s.threshold));
        modes = std::move(found->modes);
    } else {
        TAV_TRY(found, mode::vector::modes_until(section, s.count, std::nullopt, until, wavelength));
        modes = std::move(*found);
    }
    // Mode 1 is the one with the highest real index: 1.45, 2.1, 1.8 become 2.1, 1.8, 1.45.
    // std::strong_order also ranks NaN, which keeps the comparison valid for the sort where a
    // plain > would not, and the stable sort leaves equal indexes in the solver's order.
    std::stable_sort(modes.begin(), modes.end(), [](const VectorMode& a, const VectorMode& b) {
        return std::strong_order(a.effective_index().real(), b.effective_index().real()) > 0;
    });
    return modes;
}

// This form serves the run, which holds a Stop; it turns that into the question the other overload
// takes.
run::Point<Event> modes_sweep_point(const ModesSetup& s, const run::Job& job, const run::Stop& stop, std::size_t p) {
    return modes_sweep_point(s, job, stop.ask(), p);
}

run::Point<Event> modes_sweep_point(const ModesSetup& s, const run::Job& job, const halt::Ask& until,
                                    std::size_t p) {
    return sweep_point_events(s, job, until, p);
}

error::Result<void> modes(const run::Job& job, run::Run& run, const run::Stop& stop) {
    return unless_failed(run_modes(job, run, stop));
}

// A stopped check returns without an error, just as a finished one does, so a caller that needs to
// know whether the checks were completed must look at its own stop.
error::Result<void> check_modes(const run::Job& job, const halt::Ask& until) {
    return unless_failed(dry_run(job, until));
}

}  // namespace job
