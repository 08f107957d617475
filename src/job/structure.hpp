// src/job/structure.hpp — the structure job: the scene of a layered
// structure and two permittivity views of it, solving nothing.
//
// Events after "started": "scene", "permittivity" (top view through the
// middle of `layer`), then — unless a stop is due after the top view —
// "permittivity" (side view along x at `side_y_um`, or y = 0).
#pragma once

#include <functional>
#include <optional>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "job/event.hpp"
#include "job/task.hpp"
#include "reclaim/reclaim.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"
#include "stack/stack.hpp"

namespace job {

// Hands a structure task's records and the shapes drawn from them to the
// thread's release when it ends, so that after a stop they are released
// once the caller has its answer (see reclaim::release_later).
struct ReleaseDrawn {
    StructureTask& task;
    stack::Structure& drawn;
    ~ReleaseDrawn();
};

// The named stack with a read task's shapes drawn on it, asking `until`
// (when set) as they are drawn (see draw_until) and, for a job large enough
// to ask (params::asks_stop), once after: stopped once it has answered
// true, the task's records and what was drawn then released once the caller
// has its answer.
halt::Outcome<stack::Structure> drawn_until(const run::Job& job, StructureTask& task, const halt::Ask& until);

// The memory a structure task's two views need at their peak (a view of
// 10^8 cells is a line of GBs), against what the process may count on
// (checked::memory_room): refused, with both figures, before either view is
// made. `z` is the task's z window (`window_z`).
error::Result<void> check_view_memory(const StructureTask& task, const Pair& z);

// Runs a "structure" job into the open run (called by `execute`).
error::Result<void> structure(const run::Job& job, run::Run& run, const run::Stop& stop);
// The dry run of a structure job (called by `check`); it ends early,
// passing, once `until` answers true (its phases are long for a task of
// many shapes).
error::Result<void> check_structure(const run::Job& job, const halt::Ask& until);
// The scene of a structure task: its x and y windows, its z window
// (`window_z`) and its wavelength, which must be positive and finite.
halt::Outcome<Scene> structure_scene(const StructureTask& task, const stack::Structure& structure,
                                     const halt::Ask& until);
// Records an event unless the stop predicate ends its formatting or its
// writing (a view of millions of cells, or a scene of many shapes, takes a
// while to write out): stopped, and then nothing is recorded.
halt::Outcome<void> record_until(run::Run& run, Event&& event, const halt::Ask& until);

}  // namespace job
