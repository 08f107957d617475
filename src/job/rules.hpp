// src/job/rules.hpp — the validation rules shared by every job kind.
//
// Each rule passes or returns its first failure. Most failures are task
// errors (`task_error`: a `Parse` error whose what is "task"); the material
// rules return the shared wavelength and validity errors, the solver rule
// the backend registry's errors. Rules never change their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "job/event.hpp"
#include "run/job.hpp"
#include "stack/stack.hpp"

namespace job {

struct ModesTask;

// The error of a rule that a task breaks: `Parse` {what "task", message},
// displayed "can't read task: {message}".
error::Error task_error(std::string message);
error::Error task_error(std::string_view message);
error::Error task_error(const char* message);

// The largest and smallest number of cells a window may hold at its step.
inline constexpr double max_cells = 10000;
inline constexpr double min_cells = 2;

// step_nm > 0 and finite.
error::Result<void> check_step(double step_nm);
// An absent value, or a finite one.
error::Result<void> check_finite(std::string_view name, const std::optional<double>& value);
// Both ends finite and to > from.
error::Result<void> check_window(std::string_view label, const Pair& window);
// Between 2 (unrounded) and 10000 (rounded) cells along the window at the
// step; callers check the window and the step first.
error::Result<void> check_cells(std::string_view label, const Pair& window, double step_nm);
// The most points a sweep may have: each point is a solve with events of its
// own, so a sweep beyond this would run for days and fill the disk.
inline constexpr std::uint64_t max_sweep_points = 10000;

// At least 2 points, finite ends that differ, at most `max_sweep_points`.
error::Result<void> check_sweep(std::uint64_t points, double from, double to);
// A range of 2 points or more from `from` to `to` must have ends that
// differ: equal ends would give one value repeated at every point.
// Refused as "{ends} must differ, got {from} for both".
error::Result<void> check_distinct_ends(std::string_view ends, double from, double to);
// The job's direct-solver choice must be known to the registry, and only
// "fdfd" jobs may choose anything but "auto".
error::Result<void> check_direct(const run::Job& job, std::string_view kind);
// Each wavelength positive and finite and inside the range of every
// material of the stack (substrate, cover, then each layer's core and
// background, bottom-up).
error::Result<void> check_materials(const stack::LayerStack& stack, std::span<const double> wavelengths);
// With `modes_above`: the threshold must lie below the highest index that
// the cross-section holds at each wavelength.
error::Result<void> check_threshold(const ModesTask& task, const stack::Structure& structure,
                                    std::span<const double> wavelengths, const Pair& z_window);

}  // namespace job
