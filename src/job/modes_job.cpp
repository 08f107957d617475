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

error::Error wavelength_error(double w) {
    return error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

std::string across_letter(Axis a) { return a == Axis::Y ? "x" : "y"; }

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
    const double per = std::max(1.0, 6000.0 * static_cast<double>(unknowns));
    const double f = std::floor(8e9 / per);
    std::size_t byMemory = 0;
    if (f >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        byMemory = std::numeric_limits<std::size_t>::max();
    else if (f > 0)
        byMemory = static_cast<std::size_t>(f);
    return std::max<std::size_t>(1, std::min(byMemory, pool::threads()));
}

}  // namespace

error::Result<Scene> modes_scene(const ModesTask& task, const stack::Structure& structure) {
    auto axis = task.along();
    if (!axis) return std::unexpected(std::move(axis.error()));
    auto cut = task.cut();
    if (!cut) return std::unexpected(std::move(cut.error()));
    auto w = task.across();
    if (!w) return std::unexpected(std::move(w.error()));
    const Pair along{*cut - ((*w)[1] - (*w)[0]), *cut};
    const Pair x = *axis == Axis::Y ? *w : along;
    const Pair y = *axis == Axis::Y ? along : *w;
    auto z = window_z(task.z_um, task.layer, structure, task.step_nm);
    if (!z) return std::unexpected(std::move(z.error()));
    if (auto l = units::Wavelength::um(task.wavelength_um); !l) return std::unexpected(std::move(l.error()));
    return scene(structure, x, y, *z, task.wavelength_um);
}

error::Result<std::optional<ModesSetup>> modes_setup(const run::Job& job, const halt::Ask& stopped) {
    auto read = modes_task_until(job, std::nullopt, stopped);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    // Once stopped, the records and what was drawn from them are released
    // after the caller has its answer.
    std::optional<ModesTask>& task = *read;
    struct Release {
        std::optional<ModesTask>& task;
        std::optional<stack::Structure> plain;
        ~Release() {
            reclaim::release_later([&]() noexcept { return std::move(plain); });
            reclaim::release_later([&]() noexcept { return std::move(task); });
        }
    } release{task, std::nullopt};
    const ModesTask& t = *task;
    if (auto r = t.validate(); !r) return std::unexpected(std::move(r.error()));
    const std::size_t count = t.modes ? static_cast<std::size_t>(*t.modes) : 2;
    if (!(t.wavelength_um > 0 && std::isfinite(t.wavelength_um))) return error::fail(wavelength_error(t.wavelength_um));
    const double step = t.step_nm / 1000;
    auto axis = t.along();
    if (!axis) return std::unexpected(std::move(axis.error()));
    auto across = t.across();
    if (!across) return std::unexpected(std::move(across.error()));
    auto cut = t.cut();
    if (!cut) return std::unexpected(std::move(cut.error()));
    std::string view = text::fmt("cross-section at {} = {} um", letter(*axis), *cut);

    auto st = named_stack(t.stack, t.core_nm, t.bottom_oxide_um);
    if (!st) return std::unexpected(std::move(st.error()));
    auto drawn = draw_until(*st, t.rect, t.circle, t.ring, stopped);
    if (drawn.failed()) return std::unexpected(std::move(drawn).error());
    if (drawn.stopped()) return std::nullopt;
    std::optional<stack::Structure>& plain = release.plain;
    plain = std::move(*drawn);
    auto z = window_z(t.z_um, t.layer, *plain, t.step_nm);
    if (!z) return std::unexpected(std::move(z.error()));
    auto guide = modes_guide_until(t, *plain, *z, stopped);
    if (!guide) return std::unexpected(std::move(guide.error()));
    if (!*guide) return std::nullopt;
    std::vector<double> wavelengths{t.wavelength_um};
    if (const SweepSpec* w = t.wavelength_sweep()) {
        wavelengths.push_back(w->from);
        wavelengths.push_back(w->to);
    }
    if (auto r = check_threshold(t, *plain, wavelengths, *z); !r) return std::unexpected(std::move(r.error()));

    Frame frame = Frame::make(*axis, *cut, t.rect, t.circle, t.ring);
    auto framed = draw_until(std::move(*st), frame.rect, frame.circle, frame.ring, stopped);
    if (framed.failed()) return std::unexpected(std::move(framed).error());
    if (framed.stopped()) return std::nullopt;
    return ModesSetup{.task = std::move(*task),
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
    auto nodes = cross_section_nodes(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.plane_y,
                                     s.across[0], s.across[1], s.z[0], s.z[1], s.step);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    const std::size_t nx = nodes->first.size(), ny = nodes->second.size();
    // No walls: both components at every node.
    const auto unknowns = checked::product<std::size_t>(nx, ny, std::size_t{2});
    // Lossless materials at the wavelength give a real operator (the job's
    // sections have no PML).
    const stack::LayerStack& st = s.frame_structure.stack();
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
    return mode::vector::check_solve_memory(nx, ny, unknowns ? *unknowns : SIZE_MAX,
                                            s.threshold ? std::nullopt : std::optional<std::size_t>(s.count), real);
}

error::Result<std::optional<Modes>> modes_solve(const ModesSetup& s, const CrossSection& section, double wavelength,
                                                const halt::Ask& stopped) {
    Modes modes;
    if (s.threshold) {
        const mode::vector::ContourOptions options{std::nullopt, 16, 1e-10, 40};
        auto found = mode::vector::modes_above_until(section, options, stopped, wavelength, *s.threshold);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        modes = std::move((*found)->modes);
    } else {
        auto found = mode::vector::modes_until(section, s.count, std::nullopt, stopped, wavelength);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        modes = std::move(**found);
    }
    std::stable_sort(modes.begin(), modes.end(), [](const VectorMode& a, const VectorMode& b) {
        return std::strong_order(a.effective_index().real(), b.effective_index().real()) > 0;
    });
    return modes;
}

run::Point<Event> modes_sweep_point(const ModesSetup& s, const run::Job& job, const run::Stop& stop, std::size_t p) {
    return modes_sweep_point(s, job, [&stop] { return stop.reason().has_value(); }, p);
}

run::Point<Event> modes_sweep_point(const ModesSetup& s, const run::Job& job, const halt::Ask& stopped,
                                    std::size_t p) {
    if (stopped()) return halt::stopped;
    const SweepSpec& sw = *s.task.sweep;
    const double value =
        (static_cast<double>(p) * (sw.to - sw.from)) / static_cast<double>(sw.points - 1) + sw.from;
    const bool by_wavelength = sw.parameter == "wavelength";
    const double wavelength = by_wavelength ? value : s.wavelength;

    std::vector<Event> events;
    std::optional<CrossSection> section;
    if (by_wavelength) {
        if (!(value > 0 && std::isfinite(value))) return error::fail(wavelength_error(value));
        auto cs = cross_section(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.plane_y,
                                s.across[0], s.across[1], s.z[0], s.z[1], s.step, value);
        if (!cs) return std::unexpected(std::move(cs.error()));
        section.emplace(std::move(*cs));
    }
    std::vector<Event> geometry;  // sweep_shapes and sweep_permittivity of a shape sweep
    if (!by_wavelength) {
        std::vector<RectSpec> rects;
        std::vector<CircleSpec> circles;
        std::vector<RingSpec> rings;
        if (sw.parameter == "width") {
            const std::uint64_t k = sw.rect.value_or(0);
            if (k >= s.task.rect.size())
                return error::fail(task_error(text::fmt("the width sweep's rect {} isn't there", k)));
            rects = s.task.rect;
            (s.axis == Axis::Y ? rects[k].size_um[0] : rects[k].size_um[1]) = value;
            circles = s.task.circle;
            rings = s.task.ring;
        } else if (std::find(s.task.parameter_names.begin(), s.task.parameter_names.end(), sw.parameter) !=
                   s.task.parameter_names.end()) {
            auto at = modes_task_until(job, params::Point{sw.parameter, value}, stopped);
            if (!at) return std::unexpected(std::move(at.error()));
            if (!*at) return halt::stopped;
            rects = std::move((*at)->rect);
            circles = std::move((*at)->circle);
            rings = std::move((*at)->ring);
        } else {
            return error::fail(task_error(text::fmt(
                "unknown sweep parameter \"{}\": wavelength, width or a parameter of [task.parameters]",
                sw.parameter)));
        }
        const ModesTask& t = s.task;
        auto st = named_stack(t.stack, t.core_nm, t.bottom_oxide_um);
        if (!st) return std::unexpected(std::move(st.error()));
        auto plain = draw_until(*st, rects, circles, rings, stopped);
        if (plain.failed()) return std::unexpected(std::move(plain).error());
        if (plain.stopped()) return halt::stopped;
        const Frame frame = Frame::make(s.axis, s.cut, rects, circles, rings);
        auto framed = draw_until(std::move(*st), frame.rect, frame.circle, frame.ring, stopped);
        if (framed.failed()) return std::unexpected(std::move(framed).error());
        if (framed.stopped()) {
            reclaim::release_later([&]() noexcept { return std::move(*plain); });
            return halt::stopped;
        }
        // Asking, as its first lookups build the frame's spatial indexes.
        auto view = framed->side_view_until(frame.plane_y, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step,
                                               s.wavelength, stopped);
        if (view.failed()) return std::unexpected(std::move(view).error());
        if (view.stopped()) {
            // Both drawn structures go once the caller has its answer, as
            // after a stop in the framing: freeing many shapes is work of its
            // own.
            reclaim::release_later([&]() noexcept { return std::move(*plain); });
            reclaim::release_later([&]() noexcept { return std::move(*framed); });
            return halt::stopped;
        }
        raster::Raster& side = *view;
        round3(side);
        geometry.emplace_back(SweepShapes{p, value, scene_shapes(*plain)});
        geometry.emplace_back(SweepPermittivity{p, value, {s.view, s.axes, s.wavelength, std::move(side)}});
        auto cs = cross_section(*framed, frame.rect, frame.circle, frame.ring, frame.plane_y, s.across[0],
                                s.across[1], s.z[0], s.z[1], s.step, s.wavelength);
        if (!cs) return std::unexpected(std::move(cs.error()));
        section.emplace(std::move(*cs));
        // Done with; once the caller waits only for the point's end (which
        // its next question brings), they too go after its answer.
        reclaim::release_later([&]() noexcept { return std::move(*plain); });
        reclaim::release_later([&]() noexcept { return std::move(*framed); });
    }

    auto solved = modes_solve(s, *section, wavelength, stopped);
    if (!solved) return std::unexpected(std::move(solved.error()));
    if (!*solved) return halt::stopped;
    const Modes& modes = **solved;

    SweepPoint sp{sw.parameter, value, wavelength, {}, {}};
    for (const VectorMode& m : modes) {
        sp.effective_indices.push_back(m.effective_index());
        sp.te_fractions.push_back(m.te_fraction());
    }
    events.emplace_back(std::move(sp));
    for (Event& e : geometry) events.push_back(std::move(e));
    const std::size_t n = modes.size();
    const std::string across = across_letter(s.axis);
    for (std::size_t i = 0; i < n; ++i) {
        if (stopped()) return halt::stopped;
        auto fields = modes[i].fields(*section);
        if (!fields) return std::unexpected(std::move(fields.error()));
        auto [component, field] =
            signed_field(*fields, *section, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step, across);
        raster::Raster bright = intensity(*fields, *section, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step);
        round3(field);
        round3(bright);
        events.emplace_back(SweepMode{p, value, text::fmt("mode {} of {}", i + 1, n), wavelength,
                                      modes[i].effective_index(), modes[i].te_fraction(), std::move(bright),
                                      std::move(component), std::move(field), s.cut});
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto r = modes[i].residual(*section);
        if (!r) return std::unexpected(std::move(r.error()));
        events.emplace_back(SolveError{p, value, text::fmt("eigen-residual, mode {} of {}", i + 1, n), *r});
    }
    return events;
}

error::Result<void> modes(const run::Job& job, run::Run& run, const run::Stop& stop) {
    const halt::Ask stopped = [&stop] { return stop.reason().has_value(); };
    auto setup = modes_setup(job, stopped);
    if (!setup) return std::unexpected(std::move(setup.error()));
    if (!*setup) return {};
    const ModesSetup& s = **setup;
    if (auto fits = modes_memory(s); !fits) return fits;

    auto sc = modes_scene(s.task, s.plain);
    if (!sc) return std::unexpected(std::move(sc.error()));
    {
        auto recorded = record_until(run, Event(std::move(*sc)), stopped);
        if (recorded.failed()) return std::unexpected(std::move(recorded).error());
        if (recorded.stopped()) return {};
    }
    if (s.task.propagation)
        if (auto r = run.record(Event(Cut{std::string(letter(s.axis)), s.cut})); !r) return r;
    {
        auto side = s.frame_structure.side_view_until(s.frame.plane_y, s.across[0], s.across[1], s.z[0], s.z[1],
                                                      s.step, s.wavelength, stopped);
        if (side.failed()) return std::unexpected(std::move(side).error());
        if (side.stopped()) return {};
        auto recorded =
            record_until(run, Event(Permittivity{s.view, s.axes, s.wavelength, std::move(*side)}), stopped);
        if (recorded.failed()) return std::unexpected(std::move(recorded).error());
        if (recorded.stopped()) return {};
    }
    auto section = cross_section(s.frame_structure, s.frame.rect, s.frame.circle, s.frame.ring, s.frame.plane_y,
                                 s.across[0], s.across[1], s.z[0], s.z[1], s.step, s.wavelength);
    if (!section) return std::unexpected(std::move(section.error()));
    const std::size_t unknowns = section->unknowns();
    if (auto r = run.record(Event(Solver{"mode::vector",
                                         {section->nx() - 1, section->ny() - 1},
                                         s.step,
                                         unknowns,
                                         solver_details(s)}));
        !r)
        return r;

    auto solved = modes_solve(s, *section, s.wavelength, stopped);
    if (!solved) return std::unexpected(std::move(solved.error()));
    if (!*solved) return {};
    const Modes& modes = **solved;
    const std::size_t n = modes.size();
    const std::string across = across_letter(s.axis);
    for (std::size_t i = 0; i < n; ++i) {
        if (stop.reason()) return {};
        auto fields = modes[i].fields(*section);
        if (!fields) return std::unexpected(std::move(fields.error()));
        const std::string label = text::fmt("mode {} of {}", i + 1, n);
        raster::Raster bright = intensity(*fields, *section, s.across[0], s.across[1], s.z[0], s.z[1], s.step);
        if (auto r = run.record(Event(Mode{label, s.wavelength, modes[i].effective_index(), modes[i].te_fraction(),
                                           std::move(bright), s.cut}));
            !r)
            return r;
        auto [component, field] =
            signed_field(*fields, *section, s.across[0], s.across[1], s.z[0], s.z[1], s.step, across);
        if (auto r = run.record(Event(ModeField{label, s.wavelength, std::move(component), std::move(field)})); !r)
            return r;
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto res = modes[i].residual(*section);
        if (!res) return std::unexpected(std::move(res.error()));
        if (auto r = run.record(Event(SolveError{std::nullopt, s.wavelength,
                                                 text::fmt("eigen-residual, mode {} of {}", i + 1, n), *res}));
            !r)
            return r;
    }
    if (!s.task.sweep) return {};
    const SweepSpec& sw = *s.task.sweep;
    if (auto r = run.record(Event(Sweep{sw.parameter, sw.from, sw.to, sw.points})); !r) return r;
    return run.sweep(stop, 0, static_cast<std::size_t>(sw.points), chunk_of(unknowns),
                     [&](std::size_t p) { return modes_sweep_point(s, job, stop, p); });
}

error::Result<void> check_modes(const run::Job& job, const halt::Ask& stopped) {
    TAV_TRY(task, modes_task_until(job, std::nullopt, stopped));
    if (!*task) return {};
    const ModesTask& t = **task;
    TAV_TRY_VOID(t.validate());
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um));
    auto drawn = draw_until(*st, t.rect, t.circle, t.ring, stopped);
    if (drawn.failed()) return std::unexpected(std::move(drawn).error());
    if (drawn.stopped()) return {};
    const stack::Structure* s = &*drawn;
    TAV_TRY(z, window_z(t.z_um, t.layer, *s, t.step_nm));
    TAV_TRY(guided, modes_guide_until(t, *s, *z, stopped));
    if (!*guided) return {};
    std::vector<double> sweep_wavelengths;
    if (const SweepSpec* w = t.wavelength_sweep()) sweep_wavelengths = {w->from, w->to};
    if (t.modes_above) {
        const double nominal[] = {t.wavelength_um};
        TAV_TRY_VOID(check_materials(*st, nominal));
        TAV_TRY_VOID(check_materials(*st, sweep_wavelengths));
    }
    std::vector<double> all{t.wavelength_um};
    all.insert(all.end(), sweep_wavelengths.begin(), sweep_wavelengths.end());
    TAV_TRY_VOID(check_threshold(t, *s, all, *z));
    if (const SweepSpec* p = t.parameter_sweep()) {
        for (double value : {p->from, p->to}) {
            TAV_TRY(at, modes_task_until(job, params::Point{p->parameter, value}, stopped));
            if (!*at) return {};
            TAV_TRY(ast, named_stack((*at)->stack, (*at)->core_nm, (*at)->bottom_oxide_um));
            auto drawn_at = draw_until(std::move(*ast), (*at)->rect, (*at)->circle, (*at)->ring, stopped);
            if (drawn_at.failed())
                return error::fail(task_error(
                    text::fmt("at the sweep's {} = {}: {}", p->parameter, value, drawn_at.error().to_text())));
            if (drawn_at.stopped()) return {};
        }
    }
    if (!st->layer(t.layer)) return error::fail(task_error(st->no_layer(t.layer)));
    TAV_TRY_VOID(check_materials(*st, all));
    // The solve must fit in memory, as the run will find.
    TAV_TRY(setup, modes_setup(job, stopped));
    if (!*setup) return {};
    return modes_memory(**setup);
}

}  // namespace job
