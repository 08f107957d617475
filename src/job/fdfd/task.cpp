// src/job/fdfd/task.cpp — the key tables and the checks of an fdfd task.
#include "job/fdfd/task.hpp"

#include <cmath>

#include "job/rules.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job::fdfd {

using decode::field;

// Both objects are static, so the returned reference stays valid after the call. Only y_um is
// flagged false, matching validate(), which accepts a port without one.
const decode::Record<PortSpec>& PortSpec::record() {
    using T = PortSpec;
    static constexpr decode::Field<T> fields[] = {
        field<&T::x_um>("x_um", true),
        field<&T::side>("side", true),
        field<&T::y_um>("y_um", false),
    };
    static constexpr decode::Record<T> r{"PortSpec", fields};
    return r;
}

const decode::Record<WavelengthSweep>& WavelengthSweep::record() {
    using T = WavelengthSweep;
    static constexpr decode::Field<T> fields[] = {
        field<&T::parameter>("parameter", true),
        field<&T::from>("from", true),
        field<&T::to>("to", true),
        field<&T::points>("points", true),
    };
    static constexpr decode::Record<T> r{"WavelengthSweep", fields};
    return r;
}

// The keys shared through SceneFields are interleaved with this job's own, which is why the own
// ones are split into three small arrays instead of one. A new member of the task needs an entry
// in one of these groups to be part of the table.
const decode::Record<FdfdTask>& FdfdTask::record() {
    using T = FdfdTask;
    using S = SceneFields<T>;
    static constexpr std::array polarization{field<&T::polarization>("polarization", false)};
    static constexpr std::array grid{
        field<&T::pml_cells>("pml_cells", false),
        field<&T::field_um>("field_um", false),
    };
    static constexpr std::array ports{
        field<&T::port>("port", false),
        field<&T::sweep>("sweep", false),
    };
    static constexpr auto fields = key_table<T>(S::head, polarization, S::window, S::step, grid, S::shapes, ports);
    static constexpr decode::Record<T> r{"FdfdTask", fields, task_also};
    return r;
}

namespace {

// How far a port's window may reach beyond the task's (µm).
constexpr double window_tolerance_um = 1e-9;

// Coordinates are compared exactly, so ports a hair apart count as different places. A port
// without y_um also differs from one that spells out a range, even if that range is the whole
// window. Once the has_value() tests agree, checking a.y_um alone is enough to dereference both.
bool same_place(const PortSpec& a, const PortSpec& b) {
    if (a.x_um != b.x_um || a.side != b.side || a.y_um.has_value() != b.y_um.has_value()) return false;
    return !a.y_um || ((*a.y_um)[0] == (*b.y_um)[0] && (*a.y_um)[1] == (*b.y_um)[1]);
}

}  // namespace

// The first failing check decides the error. The window's y_um is checked before the ports because
// their ranges are measured against it.
error::Result<void> FdfdTask::validate() const {
    TAV_TRY_VOID(check_window("x_um", x_um));
    TAV_TRY_VOID(check_window("y_um", y_um));
    TAV_TRY_VOID(check_step(step_nm));
    TAV_TRY_VOID(check_cells("x_um", x_um, step_nm));
    TAV_TRY_VOID(check_cells("y_um", y_um, step_nm));
    TAV_TRY_VOID(check_finite("field_um", field_um));
    // An unset pml_cells passes; only an explicit 0 is refused.
    if (pml_cells && *pml_cells == 0)
        return error::fail(task_error("pml_cells must be at least 1: without PMLs the window's walls send everything "
                                      "back, and the S-parameters are a closed box's"));
    if (port.size() > max_ports)
        return error::fail(task_error(text::fmt(
            "an fdfd job takes at most {} ports, got {}: every port is a solve of its own at every wavelength",
            max_ports, port.size())));
    for (std::size_t k = 0; k < port.size(); ++k) {
        const PortSpec& p = port[k];
        TAV_TRY_VOID(check_finite("a port's x_um", p.x_um));
        if (p.y_um) {
            TAV_TRY_VOID(check_window("a port's y_um", *p.y_um));
            const double lo = (*p.y_um)[0], hi = (*p.y_um)[1];
            // The tolerance absorbs rounding in the given numbers: with a window ending at 2, a
            // port ending at 2.0000000005 passes and one ending at 2.00000001 fails.
            if (lo < y_um[0] - window_tolerance_um || hi > y_um[1] + window_tolerance_um)
                return error::fail(task_error(
                    text::fmt("the port at x = {} um: its y_um, {} to {}, must lie inside the window's, {} to {}",
                              p.x_um, lo, hi, y_um[0], y_um[1])));
        }
        // Each port is compared with the earlier ones only, so a pair is tested once. The message
        // counts from 1: j = 0 and k = 2 are reported as ports 1 and 3.
        for (std::size_t j = 0; j < k; ++j)
            if (same_place(port[j], p))
                return error::fail(task_error(text::fmt(
                    "ports {} and {} are the same (x = {} um, {}): each port needs its own place", j + 1, k + 1,
                    p.x_um, p.side)));
    }
    if (sweep) {
        const WavelengthSweep& s = *sweep;
        if (s.parameter != "wavelength")
            return error::fail(task_error(text::fmt("an fdfd job sweeps the wavelength, not \"{}\"", s.parameter)));
        TAV_TRY_VOID(check_sweep(s.points, s.from, s.to));
        // Only the two ends are tested as wavelengths, and the converted values are dropped;
        // wavelengths() places the other points between them.
        TAV_TRY_VOID(units::Wavelength::um(s.from));
        TAV_TRY_VOID(units::Wavelength::um(s.to));
    }
    return {};
}

// Without a sweep the list holds just wavelength_um. A sweep needs at least two points, since the
// spacing divides by points − 1 and a single point would give 0/0.
std::vector<double> FdfdTask::wavelengths() const {
    if (!sweep) return {wavelength_um};
    const WavelengthSweep& s = *sweep;
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(s.points));
    const double span = s.to - s.from, last = static_cast<double>(s.points - 1);
    // From 1.5 to 2.0 with 3 points, span is 0.5 and last is 2, giving 1.5, 1.75 and 2.0; both
    // ends are included.
    for (std::uint64_t i = 0; i < s.points; ++i) out.push_back((static_cast<double>(i) * span) / last + s.from);
    return out;
}

}  // namespace job::fdfd
