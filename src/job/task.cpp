// src/job/task.cpp — key tables of the task records, and the plane of a
// modes task.
#include "job/task.hpp"

#include <algorithm>

#include "job/rules.hpp"
#include "text/text.hpp"

namespace job {

using decode::field;

// The tables are static constexpr inside the function, so they are built at compile time and the
// returned reference stays valid after the call. The other shape records follow the same pattern:
// a field table that pairs each key with its member and says whether it is required, a list of
// expression names, and one record over both.
const decode::Record<RectSpec>& RectSpec::record() {
    static constexpr decode::Field<RectSpec> fields[] = {
        field<&RectSpec::layer>("layer", true),
        field<&RectSpec::center_um>("center_um", true),
        field<&RectSpec::size_um>("size_um", true),
    };
    // These are the two geometry keys without their `_um` suffix. `layer`, which holds a string,
    // has no entry here.
    static constexpr std::string_view expressions[] = {"center", "size"};
    static constexpr decode::Record<RectSpec> r{"RectSpec", fields, expressions};
    return r;
}

const decode::Record<CircleSpec>& CircleSpec::record() {
    static constexpr decode::Field<CircleSpec> fields[] = {
        field<&CircleSpec::layer>("layer", true),
        field<&CircleSpec::center_um>("center_um", true),
        field<&CircleSpec::radius_um>("radius_um", true),
    };
    static constexpr std::string_view expressions[] = {"center", "radius"};
    static constexpr decode::Record<CircleSpec> r{"CircleSpec", fields, expressions};
    return r;
}

const decode::Record<RingSpec>& RingSpec::record() {
    static constexpr decode::Field<RingSpec> fields[] = {
        field<&RingSpec::layer>("layer", true),
        field<&RingSpec::center_um>("center_um", true),
        field<&RingSpec::radius_um>("radius_um", true),
        field<&RingSpec::width_um>("width_um", true),
    };
    static constexpr std::string_view expressions[] = {"center", "radius", "width"};
    static constexpr decode::Record<RingSpec> r{"RingSpec", fields, expressions};
    return r;
}

const decode::Record<PolygonSpec>& PolygonSpec::record() {
    static constexpr decode::Field<PolygonSpec> fields[] = {
        field<&PolygonSpec::layer>("layer", true),
        field<&PolygonSpec::points_um>("points_um", true),
    };
    static constexpr std::string_view expressions[] = {"points"};
    static constexpr decode::Record<PolygonSpec> r{"PolygonSpec", fields, expressions};
    return r;
}

const decode::Record<StructureTask>& StructureTask::record() {
    using T = StructureTask;
    using S = SceneFields<T>;
    // A std::array rather than a plain array, because `key_table` deduces the length of each run
    // from the array type.
    static constexpr std::array own{
        field<&T::z_um>("z_um", false),
        field<&T::side_y_um>("side_y_um", false),
    };
    // Joins 7 + 2 + 2 + 1 + 4 = 16 entries, with this task's own two keys between the window and
    // the step. `x_um` and `y_um` are plain pairs here, so `S::window` marks them required.
    static constexpr auto fields = key_table<T>(S::head, S::window, own, S::step, S::shapes);
    static constexpr decode::Record<T> r{"StructureTask", fields, task_also};
    return r;
}

const decode::Record<SweepSpec>& SweepSpec::record() {
    using T = SweepSpec;
    static constexpr decode::Field<T> fields[] = {
        field<&T::parameter>("parameter", true),
        field<&T::from>("from", true),
        field<&T::to>("to", true),
        field<&T::points>("points", true),
        field<&T::rect>("rect", false),
    };
    static constexpr decode::Record<T> r{"SweepSpec", fields};
    return r;
}

const decode::Record<ModesTask>& ModesTask::record() {
    using T = ModesTask;
    using S = SceneFields<T>;
    // A run of one entry, kept apart so that `propagation` can be listed between `layer` and the
    // window.
    static constexpr std::array propagation{field<&T::propagation>("propagation", false)};
    static constexpr std::array plane{
        field<&T::z_um>("z_um", false),
        field<&T::cut_x_um>("cut_x_um", false),
        field<&T::cut_y_um>("cut_y_um", false),
    };
    static constexpr std::array search{
        field<&T::modes>("modes", false),
        field<&T::modes_above>("modes_above", false),
    };
    static constexpr std::array sweep{field<&T::sweep>("sweep", false)};
    // Joins 7 + 1 + 2 + 3 + 1 + 2 + 4 + 1 = 21 entries. The windows are optional pairs in this
    // task, so the table accepts a task without them, and `across` reports the one that turns out
    // to be needed.
    static constexpr auto fields =
        key_table<T>(S::head, propagation, S::window, plane, S::step, search, S::shapes, sweep);
    static constexpr decode::Record<T> r{"ModesTask", fields, task_also};
    return r;
}

std::string_view letter(Axis a) { return a == Axis::X ? "x" : "y"; }

// The comparison is exact, so "X" or an empty string is an error, while an absent key means y.
// `across` and `cut` start from this result and pass its error on.
error::Result<Axis> ModesTask::along() const {
    if (!propagation) return Axis::Y;
    if (*propagation == "x") return Axis::X;
    if (*propagation == "y") return Axis::Y;
    return error::fail(task_error(text::fmt("unknown propagation \"{}\": x or y", *propagation)));
}

// Only the window perpendicular to the propagation axis is looked at: a task along y without
// `x_um` fails even when `y_um` is given.
error::Result<Pair> ModesTask::across() const {
    TAV_TRY(axis, along());
    const auto& window = *axis == Axis::Y ? x_um : y_um;
    if (!window)
        return error::fail(task_error(text::fmt("a modes job along {} needs {}, its window across the guide",
                                                letter(*axis), *axis == Axis::Y ? "x_um" : "y_um")));
    return *window;
}

error::Result<double> ModesTask::cut() const {
    TAV_TRY(axis, along());
    const auto& c = *axis == Axis::X ? cut_x_um : cut_y_um;
    return c.value_or(0.0);
}

// The pointer refers into this task's own `sweep`, so it must not outlive the task or a
// reassignment of that member.
const SweepSpec* ModesTask::wavelength_sweep() const {
    return sweep && sweep->parameter == "wavelength" ? &*sweep : nullptr;
}

// Null means either that there is no sweep or that its parameter is not among the task's names;
// test `sweep` itself to tell the two apart. The search is linear and does not depend on the names
// being sorted.
const SweepSpec* ModesTask::parameter_sweep() const {
    if (!sweep) return nullptr;
    const bool named = std::find(parameter_names.begin(), parameter_names.end(), sweep->parameter) != parameter_names.end();
    return named ? &*sweep : nullptr;
}

}  // namespace job
