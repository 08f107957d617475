// src/job/modes.hpp — reading a modes task and checking that its
// cross-section holds a guide (shared by the modes job and the dry run).
#pragma once

#include <functional>
#include <optional>

#include "error/error.hpp"
#include "job/params.hpp"
#include "job/task.hpp"
#include "run/job.hpp"
#include "stack/stack.hpp"

namespace job {

// The modes task at its nominal parameters (no point) or at a point of a
// parameter sweep, with `parameter_names` filled from the job's table.
error::Result<ModesTask> modes_task(const run::Job& job, const std::optional<params::Point>& point);
// The task's layer must meet the z window, and the line across the guide
// at the cut must meet a drawn shape.
error::Result<void> modes_guide(const ModesTask& task, const stack::Structure& structure, const Pair& z_window);
// The same, asking `stopped` as the line is scanned: false when it answered
// true before the scan was done, true when the cross-section holds a guide.
error::Result<bool> modes_guide_until(const ModesTask& task, const stack::Structure& structure, const Pair& z_window,
                                      const std::function<bool()>& stopped);

}  // namespace job
