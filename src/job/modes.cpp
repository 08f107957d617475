// src/job/modes.cpp — the modes task at a point and the guide check.
#include "job/modes.hpp"

#include <cmath>

#include "checked/checked.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/rules.hpp"
#include "job/scan.hpp"
#include "run/task.hpp"
#include "text/text.hpp"

namespace job {

// Reads a modes task, at its nominal parameters or at a sweep point, and checks that its
// cross-section can hold a guide. The check first places the task's layer in the stack and
// compares it with the z window, then scans a line across the guide for a drawn shape. Both halves
// ask `until`, so either can end as stopped instead of done or failed.
halt::Outcome<ModesTask> modes_task_until(const run::Job& job, const std::optional<params::Point>& point,
                                          const halt::Ask& until) {
    TAV_TRY(task, params::task_until<ModesTask>(job, point, until));
    // A date-time can also be held as an object, and its members are not parameter names.
    if (const json::Value* p = job.task().find("parameters"); p && p->is_object() && !run::datetime_text(*p))
        for (const json::Member* m : decode::sorted(*p->if_object())) task->parameter_names.push_back(m->key);
    return std::move(*task);
}

error::Result<void> modes_guide(const ModesTask& task, const stack::Structure& structure, const Pair& z) {
    return halt::unstopped(modes_guide_until(task, structure, z, {}));
}

halt::Outcome<void> modes_guide_until(const ModesTask& task, const stack::Structure& structure, const Pair& z,
                                      const halt::Ask& until) {
    const stack::LayerStack& st = structure.stack();
    // `b` is the height of the found layer's bottom, summed from 0 over the layers before it:
    // below a second layer 0.25 thick, a first one of 1 gives 1 to 1.25.
    double b = 0;
    const stack::Layer* found = nullptr;
    for (const stack::Layer& l : st.layers()) {
        if (l.name == task.layer) {
            found = &l;
            break;
        }
        b += l.thickness;
    }
    if (!found) return error::fail(task_error(st.no_layer(task.layer)));
    const double t = b + found->thickness;
    // Touching is not enough: a window from 1.25 to 2 is refused for a layer that ends at 1.25.
    if (!(b < z[1] && z[0] < t))
        return error::fail(task_error(
            text::fmt("z_um, {} to {}, doesn't reach the layer {} ({} to {} um): the cross-section would hold no guide",
                      z[0], z[1], task.layer, b, t)));
    TAV_TRY(axis, task.along());
    TAV_TRY(window, task.across());
    TAV_TRY(cut, task.cut());
    const double lo = (*window)[0], hi = (*window)[1];
    // Any point of the line inside any layer's shape: layer by layer, each
    // through its spatial index.
    const ScanLine line{*axis, *cut, lo, hi, task.step_nm / 4000};
    // Asks `until` during the indexing too, ahead of the scan that uses the indexes.
    if (until) TAV_TRY_VOID(structure.index_until(until));
    // One meter serves all layers, so its count carries on from one to the next.
    halt::LocalMeter poll(until, static_cast<double>(stack::kWorkPerPoll));
    for (std::size_t li = 0; li < structure.shapes().size(); ++li) {
        TAV_TRY(meets, line_meets(structure, li, line, poll));
        if (*meets) return {};
    }
    // Reached when no layer's shape meets the line, also when the structure has no shapes at all.
    return error::fail(task_error(
        text::fmt("the cross-section at {} = {} um meets no shape between {} = {} and {} um: there is no guide there "
                  "to solve",
                  letter(*axis), *cut, *axis == Axis::Y ? "x" : "y", lo, hi)));
}

}  // namespace job
