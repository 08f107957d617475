// src/job/rules.cpp — the shared validation rules and the task checks.
#include "job/rules.hpp"

#include <cmath>
#include <functional>

#include "backend/direct.hpp"
#include "checked/checked.hpp"
#include "halt/ask.hpp"
#include "job/scan.hpp"
#include "job/task.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job {
namespace {

// Nearest whole number, halves away from zero (std::round does this).
double nearest(double x) { return std::round(x); }

// One digit, a point, one digit, "e" and the exponent: 1.5e12, 5.0e-4.
std::string one_decimal_exponent(double x) { return text::sci(x, 1); }

error::Error wavelength_error(double w) {
    return error::Error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

// Written so that NaN fails too: `x > 0` is false for it, and the second test refuses infinity.
// Callers test the negation, so all such values land on their error path.
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

error::Error outside(const material::Material& m, double w) {
    return error::Error(error::OutsideValidity{m.name(), w, m.shortest_um(), m.longest_um()});
}

// Both ends of the range count as inside. A NaN wavelength compares false and so reads as out of
// range, but the callers here refuse it earlier with `wavelength_error`.
bool in_range(const material::Material& m, double w) { return m.shortest_um() <= w && w <= m.longest_um(); }

}  // namespace

error::Error task_error(std::string message) { return error::Error::parse("task", std::move(message)); }
error::Error task_error(std::string_view message) { return task_error(std::string(message)); }
// A string literal converts equally well to `std::string` and to `std::string_view`, so without
// this overload a call such as `task_error("…")` would be ambiguous.
error::Error task_error(const char* message) { return task_error(std::string(message)); }

// Must run before `check_cells`, which divides by the step.
error::Result<void> check_step(double step_nm) {
    if (positive_finite(step_nm)) return {};
    return error::fail(task_error(text::fmt("step_nm must be positive, got {}", step_nm)));
}

// An absent value passes, so optional keys can be handed over as they are. NaN and both infinities
// are refused.
error::Result<void> check_finite(std::string_view name, const std::optional<double>& value) {
    if (!value || std::isfinite(*value)) return {};
    return error::fail(task_error(text::fmt("{} must be a number, got {}", name, *value)));
}

// The ends must differ, so an empty window such as [1, 1] is refused. The finite tests are needed
// beside the comparison, since [0, inf] is in order and would pass it.
error::Result<void> check_window(std::string_view label, const Pair& w) {
    if (std::isfinite(w[0]) && std::isfinite(w[1]) && w[1] > w[0]) return {};
    return error::fail(
        task_error(text::fmt("{} must go from a smaller to a larger number, got [{}, {}]", label, w[0], w[1])));
}

// The window is in micrometres and the step in nanometres, hence the division by 1000: a window of
// 10 um at a step of 20 nm gives 10 / 0.02 = 500 cells. Callers run `check_window` and
// `check_step` first.
error::Result<void> check_cells(std::string_view label, const Pair& w, double step_nm) {
    const double span = w[1] - w[0];
    const double n = span / (step_nm / 1000);
    // The upper limit is tested on the rounded count and the lower one on the exact quotient. A
    // window that exceeds `max_cells` by less than half a cell therefore still passes, while one
    // any amount short of `min_cells` doesn't.
    const double r = nearest(n);
    // NaN spans (callers check windows first) count as too many, never as a
    // count converted with undefined behaviour.
    if (!(r <= max_cells)) {
        // Counts are printed from a saturated integer below 10^12 and in the
        // exponent form beyond, so no double is ever converted out of range.
        const std::string count = r < 1e12 ? text::fmt("{}", checked::saturating_u64(r)) : one_decimal_exponent(r);
        return error::fail(task_error(text::fmt(
            "{} at a step of {} nm is {} cells, more than {}: take a larger step_nm or a smaller window", label,
            step_nm, count, static_cast<std::uint64_t>(max_cells))));
    }
    if (n < min_cells) {
        // Rounding to six decimals hides the noise of the subtraction: a window [0.1, 0.3] spans
        // 0.19999999999999998 and is shown as 0.2. Spans below 0.001 um take the exponent form,
        // because this rounding would eat their digits.
        const std::string shown = span >= 0.001 ? text::num(std::round(span * 1e6) / 1e6) : one_decimal_exponent(span);
        return error::fail(task_error(text::fmt(
            "{} is {} um across, less than {} cells at a step of {} nm: take a smaller step_nm or a larger window",
            label, shown, static_cast<std::uint64_t>(min_cells), step_nm)));
    }
    return {};
}

// The finite test comes before the comparison of the ends, as NaN never equals anything and would
// pass as distinct. A falling sweep, with `from` above `to`, is accepted.
error::Result<void> check_sweep(std::uint64_t points, double from, double to) {
    if (points < 2 || !std::isfinite(from) || !std::isfinite(to))
        return error::fail(task_error("a sweep needs from, to and at least 2 points"));
    TAV_TRY_VOID(check_distinct_ends("a sweep's from and to", from, to));
    if (points > max_sweep_points)
        return error::fail(task_error(text::fmt(
            "a sweep of {} points is more than {}: every point is a solve of its own, so take fewer points or "
            "split the sweep into several jobs",
            points, max_sweep_points)));
    return {};
}

// The comparison is exact, so ends that differ in the last bit pass. NaN passes as well;
// `check_sweep` has refused it by then.
error::Result<void> check_distinct_ends(std::string_view ends, double from, double to) {
    if (from == to) return error::fail(task_error(text::fmt("{} must differ, got {} for both", ends, from)));
    return {};
}

// The backend is looked up first for every kind of job, so its error wins over the one about the
// kind. Only whether the lookup succeeds matters here. After that an fdfd job may name any
// backend, and other jobs only leave the choice at Auto.
error::Result<void> check_direct(const run::Job& job, std::string_view kind) {
    {
        TAV_TRY(found, backend::direct(job.direct()));
    }  // released at once
    if (kind == "fdfd") return {};
    if (job.direct().kind() == backend::Choice::Kind::Auto) return {};
    return error::fail(task_error(
        text::fmt("[solver] direct = \"{}\" is for fdfd jobs: a {} job has no direct solve to give a backend",
                  job.direct().to_text(), kind)));
}

// Every layer's core and background must cover every wavelength, whether or not the task's window
// reaches that layer. The first failure is returned, and an empty list of wavelengths passes.
error::Result<void> check_materials(const stack::LayerStack& stack, std::span<const double> wavelengths) {
    for (double w : wavelengths) {
        if (!positive_finite(w)) return error::fail(wavelength_error(w));
        if (!in_range(stack.substrate(), w)) return error::fail(outside(stack.substrate(), w));
        if (!in_range(stack.cover(), w)) return error::fail(outside(stack.cover(), w));
        for (const stack::Layer& l : stack.layers()) {
            if (!in_range(l.core, w)) return error::fail(outside(l.core, w));
            if (!in_range(l.background, w)) return error::fail(outside(l.background, w));
        }
    }
    return {};
}

// Finds, for each wavelength, the highest index among the materials the cross-section holds, and
// refuses a threshold that isn't below it. Without `modes_above` there is nothing to check.
error::Result<void> check_threshold(const ModesTask& task, const stack::Structure& structure,
                                    std::span<const double> wavelengths, const Pair& z) {
    if (!task.modes_above) return {};
    const double t = *task.modes_above;
    // A quarter of the grid step, in micrometres: a step of 20 nm gives 0.005 um.
    const double h = task.step_nm / 4000;
    TAV_TRY(axis, task.along());
    TAV_TRY(window, task.across());
    TAV_TRY(cut, task.cut());
    const double a0 = (*window)[0], a1 = (*window)[1], c = *cut;
    // The scan count saturates; the validation caps it near 40000 for the
    // windows and steps it lets through.
    const ScanLine line{*axis, c, a0, a1, h};
    const halt::Ask never;
    const stack::LayerStack& st = structure.stack();

    for (double w : wavelengths) {
        if (!positive_finite(w)) return error::fail(wavelength_error(w));
        double highest = 0;
        // The range is tested before the model is evaluated. Only the real part of the
        // permittivity counts, and a negative one, as metals have, is clamped to 0 so that the
        // root isn't NaN: 12.25 gives 3.5, -100 gives 0.
        auto count = [&](const material::Material& m) -> error::Result<void> {
            if (!in_range(m, w)) return error::fail(outside(m, w));
            const double n = std::sqrt(std::max(m.model().permittivity(w).real(), 0.0));
            if (n > highest) highest = n;
            return {};
        };
        // Layers are stacked upwards from z = 0, so the substrate is in view only when the window
        // starts below it.
        if (z[0] < 0)
            TAV_TRY_VOID(count(st.substrate()));
        double bottom = 0;
        for (std::size_t li = 0; li < st.layers().size(); ++li) {
            const stack::Layer& l = st.layers()[li];
            const double top = bottom + l.thickness;
            // Strict on both sides, so a layer that merely touches the window isn't counted: one
            // from 0 to 0.22 is left out of a window [0.22, 1].
            if (bottom < z[1] && top > z[0]) {
                TAV_TRY_VOID(count(l.background));
                halt::LocalMeter meter(never, static_cast<double>(stack::kWorkPerPoll));
                // The outcome is dereferenced without a test for a stop, which holds only because
                // the meter carries the empty `never`. With a real ask, the stopped case would
                // have to be handled here.
                const bool meets = *line_meets(structure, li, line, meter);
                if (meets)
                    TAV_TRY_VOID(count(l.core));
            }
            bottom = top;
        }
        // After the loop `bottom` is the top of the whole stack, or 0 without layers.
        if (z[1] > bottom)
            TAV_TRY_VOID(count(st.cover()));
        // Each wavelength must pass by itself: with highest indices of 3.5 and 3.4, a threshold of
        // 3.45 is refused at the second. Equality is refused too.
        if (t >= highest)
            return error::fail(task_error(text::fmt(
                "modes_above = {} is not below the highest index the cross-section holds at {} um, {:.4}: no mode "
                "lies above it (the cladding's index gives every guided mode)",
                t, w, highest)));
    }
    return {};
}

error::Result<void> StructureTask::validate() const {
    TAV_TRY_VOID(check_window("x_um", x_um));
    TAV_TRY_VOID(check_window("y_um", y_um));
    if (z_um)
        TAV_TRY_VOID(check_window("z_um", *z_um));
    TAV_TRY_VOID(check_finite("side_y_um", side_y_um));
    // Without a `side_y_um` the cut lies at y = 0, so a window [1, 3] is refused unless the key is
    // given. A cut on the window's edge is accepted.
    const double s = side_y_um.value_or(0.0);
    if (!(y_um[0] <= s && s <= y_um[1]))
        return error::fail(task_error(
            text::fmt("the side view's cut, side_y_um = {}{}, is outside y_um [{}, {}]: give a side_y_um inside it", s,
                      side_y_um ? "" : " by default", y_um[0], y_um[1])));
    // The step and the windows are known to be good before any cells are counted, as `check_cells`
    // relies on both.
    TAV_TRY_VOID(check_step(step_nm));
    TAV_TRY_VOID(check_cells("x_um", x_um, step_nm));
    TAV_TRY_VOID(check_cells("y_um", y_um, step_nm));
    if (z_um)
        TAV_TRY_VOID(check_cells("z_um", *z_um, step_nm));
    return {};
}

error::Result<void> ModesTask::validate() const {
    constexpr std::uint64_t most_modes = 50;
    if (modes && *modes > most_modes)
        return error::fail(task_error(text::fmt(
            "modes must be at most {}, got {}: the solve's time and memory grow with the modes asked for, and a "
            "guide has a few",
            most_modes, *modes)));
    TAV_TRY(axis, along());
    // The names and fields below are chosen once by axis, so the checks are written once. For
    // modes along y the window is `x_um` and the cut `cut_y_um`; giving `y_um` or `cut_x_um` is an
    // error rather than being ignored.
    const bool along_y = *axis == Axis::Y;
    const std::string_view prop = letter(*axis);
    const std::string_view other = along_y ? "x" : "y";
    const std::string_view along_key = along_y ? "y_um" : "x_um";
    const std::string_view across_key = along_y ? "x_um" : "y_um";
    const std::string_view other_cut_key = along_y ? "cut_x_um" : "cut_y_um";
    const auto& along_window = along_y ? y_um : x_um;
    const auto& across_window = along_y ? x_um : y_um;
    const auto& other_cut = along_y ? cut_x_um : cut_y_um;
    auto wrong_axis = [&](std::string_view key) {
        return error::fail(task_error(text::fmt("{} is for a modes job along {}; this one's modes travel along {} "
                                                "(propagation = \"{}\")",
                                                key, other, prop, prop)));
    };
    if (along_window) return wrong_axis(along_key);
    if (other_cut) return wrong_axis(other_cut_key);
    if (!across_window)
        return error::fail(
            task_error(text::fmt("a modes job along {} needs {}, its window across the guide", prop, across_key)));
    TAV_TRY_VOID(check_window(across_key, *across_window));
    if (z_um)
        TAV_TRY_VOID(check_window("z_um", *z_um));
    TAV_TRY_VOID(check_finite("cut_x_um", cut_x_um));
    TAV_TRY_VOID(check_finite("cut_y_um", cut_y_um));
    if (modes && *modes == 0) return error::fail(task_error("modes must be at least 1, got 0"));
    if (modes_above) {
        if (modes)
            return error::fail(task_error(text::fmt("modes = {} and modes_above = {} are two ways to choose the modes: "
                                                    "give a count or a threshold, not both",
                                                    *modes, *modes_above)));
        // Only the sign and finiteness can be judged from the task alone; `check_threshold`
        // compares the value with the materials.
        if (!positive_finite(*modes_above))
            return error::fail(
                task_error(text::fmt("modes_above must be a positive effective index, got {}", *modes_above)));
    }
    TAV_TRY_VOID(check_step(step_nm));
    TAV_TRY_VOID(check_cells(across_key, *across_window, step_nm));
    if (z_um)
        TAV_TRY_VOID(check_cells("z_um", *z_um, step_nm));
    if (!sweep) return {};
    const SweepSpec& s = *sweep;
    TAV_TRY_VOID(check_sweep(s.points, s.from, s.to));
    if (s.parameter == "width") {
        // An absent `rect` means the first rectangle. The index counts from 0 and the message from
        // 1, so `rect = 2` in a job of two is reported as rectangle 3 of 2. The checked addition
        // keeps the largest index from wrapping to 0. A job without rectangles fails here as well.
        const std::uint64_t index = s.rect.value_or(0);
        if (index >= rect.size())
            return error::fail(task_error(
                text::fmt("the width sweep's rect {} isn't there: rect counts from 0, so it is rectangle {} of the "
                          "job's {}",
                          index, checked::add<std::uint64_t>(index, 1).value_or(index), rect.size())));
        if (!(s.from > 0) || !(s.to > 0))
            return error::fail(task_error(text::fmt("a width sweep's widths must be positive, got {} to {}", s.from, s.to)));
        return {};
    }
    if (s.parameter == "wavelength") {
        // Called for their errors alone; the converted wavelengths are dropped.
        TAV_TRY_VOID(units::Wavelength::um(s.from));
        TAV_TRY_VOID(units::Wavelength::um(s.to));
        return {};
    }
    // Tested after the built-in names, so `width` and `wavelength` keep their own meaning whatever
    // the parameters are called.
    if (parameter_sweep()) {
        if (s.rect)
            return error::fail(task_error(
                text::fmt("the sweep of the parameter \"{}\" takes no rect: rect is for a width sweep", s.parameter)));
        return {};
    }
    return error::fail(task_error(text::fmt(
        "unknown sweep parameter \"{}\": wavelength, width or a parameter of [task.parameters]", s.parameter)));
}

}  // namespace job
