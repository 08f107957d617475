// src/job/dispatch.cpp — the dispatcher and the dry runs.
#include "job/dispatch.hpp"

#include <chrono>
#include <functional>
#include <new>

#include "job/event.hpp"
#include "job/fdfd/run.hpp"
#include "job/fdtd/run.hpp"
#include "job/modes.hpp"
#include "job/params.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "job/structure.hpp"
#include "text/text.hpp"

namespace job {
namespace {

error::Result<std::string> read_kind(const run::Job& job) {
    const json::Value* kind = job.task().find("kind");
    if (!kind || !kind->is_string()) return error::fail(task_error("needs a kind, e.g. kind = \"structure\""));
    std::string k = *kind->if_string();
    TAV_TRY_VOID(check_direct(job, k));
    return k;
}

error::Error unknown_kind(std::string_view kind) {
    return task_error(text::fmt("unknown kind \"{}\": structure, modes, fdtd or fdfd", kind));
}

// The dry run of a structure job; it ends early, passing, once `stopped`
// answers true (its phases are long for a task of many shapes).
error::Result<void> check_structure(const run::Job& job, const std::function<bool()>& stopped) {
    TAV_TRY(read, params::task_until<StructureTask>(job, stopped));
    if (!*read) return {};
    const StructureTask& task = **read;
    TAV_TRY_VOID(task.validate());
    TAV_TRY(drawn, drawn_until(job, *read, stopped));
    if (!*drawn) return {};
    const stack::Structure& s = **drawn;
    const ReleaseDrawn release{*read, **drawn};
    TAV_TRY(z, window_z(task.z_um, task.layer, s, task.step_nm));
    if (!s.stack().layer(task.layer))
        return error::fail(task_error(s.stack().no_layer(task.layer)));
    const double w[] = {task.wavelength_um};
    TAV_TRY_VOID(check_materials(s.stack(), w));
    return check_view_memory(task, *z);
}

// The dry run of a modes job; it ends early, passing, once `stopped`
// answers true.
error::Result<void> check_modes(const run::Job& job, const std::function<bool()>& stopped) {
    TAV_TRY(task, modes_task_until(job, std::nullopt, stopped));
    if (!*task) return {};
    const ModesTask& t = **task;
    TAV_TRY_VOID(t.validate());
    TAV_TRY(st, named_stack(t.stack, t.core_nm, t.bottom_oxide_um));
    TAV_TRY(drawn, draw_until(*st, t.rect, t.circle, t.ring, stopped));
    if (!*drawn) return {};
    const std::optional<stack::Structure>& s = *drawn;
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
            if (!drawn_at)
                return error::fail(task_error(
                    text::fmt("at the sweep's {} = {}: {}", p->parameter, value, drawn_at.error().to_text())));
            if (!*drawn_at) return {};
        }
    }
    if (!st->layer(t.layer)) return error::fail(task_error(st->no_layer(t.layer)));
    TAV_TRY_VOID(check_materials(*st, all));
    // The solve must fit in memory, as the run will find.
    TAV_TRY(setup, modes_setup(job, stopped));
    if (!*setup) return {};
    return modes_memory(**setup);
}

error::Error out_of_memory() {
    return error::Error::invalid("job", "it needs more memory than this machine can give");
}

error::Result<void> execute_kind(const run::Job& job, run::Run& run, const run::Stop& stop,
                                 const std::function<error::Result<void>()>& before_finished) {
    TAV_TRY(kind, read_kind(job));
    TAV_TRY_VOID(run.record(Event(Started{job.name(), *kind})));

    error::Result<void> done;
    if (*kind == "structure") {
        done = structure(job, run, stop);
    } else if (*kind == "modes") {
        done = modes(job, run, stop);
    } else if (*kind == "fdfd") {
        done = fdfd::run(job, run, stop);
    } else if (*kind == "fdtd") {
        done = fdtd::run(job, run, stop);
    } else {
        done = error::fail(unknown_kind(*kind));
    }
    if (!done) return done;
    if (before_finished) TAV_TRY_VOID(before_finished());

    const auto elapsed = std::chrono::steady_clock::now() - run.started();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    Finished f;
    if (auto r = reason(stop)) f.stopped = std::string(*r);
    f.seconds = seconds;
    return run.record(Event(std::move(f)));
}

error::Result<void> check_kind(const run::Job& job, const std::function<bool()>& stopped) {
    TAV_TRY(kind, read_kind(job));
    if (*kind == "structure") return check_structure(job, stopped);
    if (*kind == "modes") return check_modes(job, stopped);
    if (*kind == "fdfd") return fdfd::check(job, stopped);
    if (*kind == "fdtd") return fdtd::check(job, stopped);
    return error::fail(unknown_kind(*kind));
}

}  // namespace

std::optional<std::string_view> reason(const run::Stop& stop) {
    if (auto r = stop.reason()) return std::string_view(run::to_text(*r));
    return std::nullopt;
}

error::Result<void> execute(const run::Job& job, run::Run& run, const run::Stop& stop,
                            const std::function<error::Result<void>()>& before_finished) {
    // Input sizes drive the views' allocations; the cell limits keep them
    // bounded, and a machine that still runs out gets an error, never an
    // exception through this border.
    try {
        return execute_kind(job, run, stop, before_finished);
    } catch (const std::bad_alloc&) {
        return error::fail(out_of_memory());
    }
}

error::Result<void> check(const run::Job& job, const std::function<bool()>& stopped) {
    try {
        return check_kind(job, stopped);
    } catch (const std::bad_alloc&) {
        return error::fail(out_of_memory());
    }
}

}  // namespace job
