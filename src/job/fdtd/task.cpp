// src/job/fdtd/task.cpp — key tables of the fdtd task records.
#include "job/fdtd/task.hpp"

#include <algorithm>

#include "job/rules.hpp"
#include "text/text.hpp"

namespace job::fdtd {

using decode::field;

// Ties the text keys of an fdtd task to the struct members that hold them. Each `record()` hands
// out one constant table whose entries pair a member pointer with its key and a flag; in the
// entries spelled out here the flag is true only where the member is a plain value, not an
// optional or a vector. `FdtdTask` joins its own keys with those of `SceneFields`, while its
// sub-tables and its source and monitor entries have records of their own. On a filled entry,
// `only` walks what `given` lists to refuse keys its type has no use for.
const decode::Record<BoundarySpec>& BoundarySpec::record() {
    using T = BoundarySpec;
    static constexpr decode::Field<T> fields[] = {
        field<&T::x>("x", false),
        field<&T::y>("y", false),
        field<&T::z>("z", false),
        field<&T::bloch>("bloch", false),
    };
    static constexpr decode::Record<T> r{"BoundarySpec", fields};
    // The table has static storage, so the reference stays valid after the call and every caller
    // sees the same object.
    return r;
}

const decode::Record<SpectrumSpec>& SpectrumSpec::record() {
    using T = SpectrumSpec;
    // A plain number can't show that its key was left out: a missing `points` would look like the
    // default 0. So these three are flagged true, while the `spectrum` key itself is flagged false
    // in `FdtdTask`.
    static constexpr decode::Field<T> fields[] = {
        field<&T::from_um>("from_um", true),
        field<&T::to_um>("to_um", true),
        field<&T::points>("points", true),
    };
    static constexpr decode::Record<T> r{"SpectrumSpec", fields};
    return r;
}

const decode::Record<StopSpec>& StopSpec::record() {
    using T = StopSpec;
    static constexpr decode::Field<T> fields[] = {
        field<&T::until>("until", false),
        field<&T::fraction>("fraction", false),
        field<&T::time_um>("time_um", false),
        field<&T::limit_um>("limit_um", false),
    };
    static constexpr decode::Record<T> r{"StopSpec", fields};
    return r;
}

const decode::Record<ViewSpec>& ViewSpec::record() {
    using T = ViewSpec;
    // `field` needs its namespace here: inside this struct the bare name finds the member
    // `ViewSpec::field` before the using-declaration above.
    static constexpr decode::Field<T> fields[] = {
        decode::field<&T::field>("field", false),
        decode::field<&T::z_um>("z_um", false),
        decode::field<&T::every_um>("every_um", false),
    };
    static constexpr decode::Record<T> r{"ViewSpec", fields};
    return r;
}

const decode::Record<ItemSpec>& ItemSpec::record() {
    using T = ItemSpec;
    static constexpr decode::Field<T> fields[] = {
        field<&T::type>("type", true),
        field<&T::name>("name", false),
        field<&T::normal>("normal", false),
        field<&T::at_um>("at_um", false),
        field<&T::direction>("direction", false),
        field<&T::x_um>("x_um", false),
        field<&T::y_um>("y_um", false),
        field<&T::z_um>("z_um", false),
        field<&T::position_um>("position_um", false),
        field<&T::component>("component", false),
        field<&T::polarization>("polarization", false),
        field<&T::center_um>("center_um", false),
        field<&T::waist_um>("waist_um", false),
        field<&T::focus_um>("focus_um", false),
        field<&T::angle_deg>("angle_deg", false),
        field<&T::wavelengths_um>("wavelengths_um", false),
    };
    static constexpr decode::Record<T> r{"ItemSpec", fields};
    return r;
}

// Goes by hand through the same keys and order as `record()`. A key added there but not here would
// never reach `only`, which would then accept it for every type. The views point at string
// literals, so they outlive the entry.
std::vector<std::string_view> ItemSpec::given() const {
    std::vector<std::string_view> out;
    const auto add = [&](bool has, std::string_view key) {
        if (has) out.push_back(key);
    };
    add(name.has_value(), "name");
    add(normal.has_value(), "normal");
    add(at_um.has_value(), "at_um");
    add(direction.has_value(), "direction");
    add(x_um.has_value(), "x_um");
    add(y_um.has_value(), "y_um");
    add(z_um.has_value(), "z_um");
    add(position_um.has_value(), "position_um");
    add(component.has_value(), "component");
    add(polarization.has_value(), "polarization");
    add(center_um.has_value(), "center_um");
    add(waist_um.has_value(), "waist_um");
    add(focus_um.has_value(), "focus_um");
    add(angle_deg.has_value(), "angle_deg");
    add(wavelengths_um.has_value(), "wavelengths_um");
    return out;
}

error::Result<void> ItemSpec::only(std::string_view label, std::span<const std::string_view> takes) const {
    for (std::string_view key : given()) {
        // With x_um and waist_um given and only x_um taken, x_um passes here and waist_um ends the
        // loop with the error; later keys are not reported.
        if (std::find(takes.begin(), takes.end(), key) != takes.end()) continue;
        std::string row;
        for (std::size_t i = 0; i < takes.size(); ++i) {
            if (i > 0) row += ", ";
            row += takes[i];
        }
        return error::fail(task_error(text::fmt("{}: a {} doesn't take {} (it takes {})", label, type, key, row)));
    }
    return {};
}

const decode::Record<FdtdTask>& FdtdTask::record() {
    using T = FdtdTask;
    using S = SceneFields<T>;
    static constexpr std::array model{
        field<&T::dimensions>("dimensions", false),
        field<&T::polarization>("polarization", false),
        field<&T::dispersion>("dispersion", false),
    };
    static constexpr std::array z{field<&T::z_um>("z_um", false)};
    static constexpr std::array grid{
        field<&T::courant>("courant", false),
        field<&T::pml_cells>("pml_cells", false),
        field<&T::boundaries>("boundaries", false),
        field<&T::spectrum>("spectrum", false),
    };
    static constexpr std::array items{
        field<&T::source>("source", false),
        field<&T::monitor>("monitor", false),
        field<&T::stop>("stop", false),
        field<&T::view>("view", false),
    };
    // The order of the groups is the order of the keys in the joined table. `z` is a group of its
    // own, though it holds one key, so that z_um can stand between the shared window and step
    // keys.
    static constexpr auto fields = key_table<T>(S::head, model, S::window, z, S::step, grid, S::shapes, items);
    static constexpr decode::Record<T> r{"FdtdTask", fields, task_also};
    return r;
}

}  // namespace job::fdtd
