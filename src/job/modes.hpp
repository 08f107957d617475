// src/job/modes.hpp — the modes job: the guided modes of a cross-section of
// a layered structure, solved with the full-vector finite-difference mode
// solver once and, with a `[task.sweep]`, again at every point of a sweep
// over the wavelength, a rectangle's width or a task parameter. Reading the
// task and the guide check are shared with the dry run.
//
// Events after "started": "scene", "cut" (only with `propagation`),
// "permittivity", "solver", per mode "mode" then "mode_field", per mode
// "solve_error"; with a sweep "sweep" and per point, in point order,
// "sweep_point", ["sweep_shapes", "sweep_permittivity"], per mode
// "sweep_mode", per mode "solve_error". A stop ends the job with success
// inside a solve, before each mode's events, before each chunk of sweep
// points and at the start of a point.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "job/views.hpp"
#include "mode/vector/modes.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/params.hpp"
#include "job/task.hpp"
#include "run/job.hpp"
#include "stack/stack.hpp"

namespace job {

// The modes task at its nominal parameters (no point) or at a point of a
// parameter sweep, with `parameter_names` filled from the job's table, read
// asking `until` (see params::task_until): stopped once it has answered
// true.
halt::Outcome<ModesTask> modes_task_until(const run::Job& job, const std::optional<params::Point>& point,
                                          const halt::Ask& until);
// The task's layer must meet the z window, and the line across the guide
// at the cut must meet a drawn shape.
error::Result<void> modes_guide(const ModesTask& task, const stack::Structure& structure, const Pair& z_window);
// The same, asking `until` as the line is scanned: stopped when it
// answered true before the scan was done, done when the cross-section holds
// a guide.
halt::Outcome<void> modes_guide_until(const ModesTask& task, const stack::Structure& structure, const Pair& z_window,
                                      const halt::Ask& until);
// The "scene" of a modes job: the across window, a square of its width along
// the propagation axis ending at the cut, and the z window.
error::Result<Scene> modes_scene(const ModesTask& task, const stack::Structure& structure);

// What a modes job derives once from its task at the nominal parameters.
struct ModesSetup {
    ModesTask task;
    Axis axis = Axis::Y;
    Pair across{};
    double cut = 0;
    std::string view;                  // "cross-section at y = 0 um"
    std::array<std::string, 2> axes;   // the across letter and "z"
    std::size_t count = 2;             // modes asked for, without a threshold
    std::optional<double> threshold;   // `modes_above`
    double wavelength = 0;             // µm
    double step = 0;                   // µm
    stack::Structure plain;            // job coordinates
    Pair z{};
    Frame frame;
    stack::Structure frame_structure;  // the stack drawn with the frame's shapes
};

// Steps 1 to 5 of a modes job and its frame: the task read and validated,
// the wavelength, the structure, the z window, the guide and the threshold
// checks. Stopped when `until` answered true while the task was read
// (see params::task_until), the shapes drawn (see draw_until) or the guide
// scanned; what was made is then released once the caller has its answer.
halt::Outcome<ModesSetup> modes_setup(const run::Job& job, const halt::Ask& until);

// Refuses a solve whose estimated memory (from the section's node counts,
// before any cell is made) exceeds the machine's, as the solver would; the
// run and the dry run ask it alike.
error::Result<void> modes_memory(const ModesSetup& setup);

// The modes of a section by the job's search rule (a count nearest the
// highest index, or every mode above the threshold), ordered by real
// effective index, highest first (stable).
halt::Outcome<std::vector<mode::vector::VectorMode>> modes_solve(const ModesSetup& setup,
                                                                 const mode::vector::CrossSection& section,
                                                                 double wavelength_um, const halt::Ask& until);

// The events of sweep point p (nothing when the stop token fired).
run::Point<Event> modes_sweep_point(const ModesSetup& setup, const run::Job& job, const run::Stop& stop,
                                    std::size_t p);
// The same, asking `until`: nothing once it has answered true.
run::Point<Event> modes_sweep_point(const ModesSetup& setup, const run::Job& job, const halt::Ask& until,
                                    std::size_t p);

// Runs a "modes" job into the run (called by `execute` after "started").
error::Result<void> modes(const run::Job& job, run::Run& run, const run::Stop& stop);
// The dry run of a modes job (called by `check`); it ends early, passing,
// once `until` answers true.
error::Result<void> check_modes(const run::Job& job, const halt::Ask& until);

}  // namespace job
