// src/job/structure.cpp — the structure job.
#include "job/structure.hpp"

#include <cmath>

#include "job/params.hpp"
#include "job/scene.hpp"
#include "text/text.hpp"

namespace job {
namespace {

error::Result<void> check_wavelength(double w) {
    if (w > 0 && std::isfinite(w)) return {};
    return error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

}  // namespace

error::Result<stack::Structure> StructureTask::structure() const {
    TAV_TRY(st, named_stack(stack, core_nm, bottom_oxide_um));
    return draw(std::move(*st), rect, circle, ring);
}

error::Result<Scene> structure_scene(const StructureTask& task, const stack::Structure& structure) {
    TAV_TRY(z, window_z(task.z_um, task.layer, structure, task.step_nm));
    TAV_TRY_VOID(check_wavelength(task.wavelength_um));
    return scene(structure, task.x_um, task.y_um, *z, task.wavelength_um);
}

error::Result<void> structure(const run::Job& job, run::Run& run, const run::Stop& stop) {
    TAV_TRY(task, params::task<StructureTask>(job));
    const StructureTask& t = *task;
    TAV_TRY_VOID(t.validate());
    TAV_TRY(built, t.structure());
    const stack::Structure& s = *built;
    TAV_TRY_VOID(check_wavelength(t.wavelength_um));

    TAV_TRY(sc, structure_scene(t, s));
    TAV_TRY_VOID(run.record(Event(std::move(*sc))));

    const double step = t.step_nm / 1000;
    {
        TAV_TRY(top, s.top_view(t.layer, t.x_um[0], t.x_um[1], t.y_um[0], t.y_um[1], step, t.wavelength_um));
        Permittivity e{text::fmt("top view of layer {}", t.layer), {"x", "y"}, t.wavelength_um, std::move(*top)};
        TAV_TRY_VOID(run.record(Event(std::move(e))));
    }  // the top view's raster is freed before the side view is made

    if (stop.reason()) return {};

    TAV_TRY(z, window_z(t.z_um, t.layer, s, t.step_nm));
    const double y = t.side_y_um.value_or(0.0);
    TAV_TRY(side, s.side_view(y, t.x_um[0], t.x_um[1], (*z)[0], (*z)[1], step, t.wavelength_um));
    Permittivity e{text::fmt("side view at y = {} um", y), {"x", "z"}, t.wavelength_um, std::move(*side)};
    return run.record(Event(std::move(e)));
}

}  // namespace job
