// src/job/job.hpp — the job model: task records (read by run/record.hpp), task
// parameters, validation rules, stack presets and scenes, the events-log
// record, the structure and modes jobs, the effective index of a layer
// column and the dispatcher.
#pragma once

#include "job/dispatch.hpp"  // IWYU pragma: export
#include "job/event.hpp"     // IWYU pragma: export
#include "job/fdfd/device.hpp"     // IWYU pragma: export
#include "job/fdfd/plane.hpp"      // IWYU pragma: export
#include "job/fdfd/run.hpp"        // IWYU pragma: export
#include "job/fdfd/task.hpp"       // IWYU pragma: export
#include "job/modes.hpp"     // IWYU pragma: export
#include "job/params.hpp"    // IWYU pragma: export
#include "job/rules.hpp"     // IWYU pragma: export
#include "job/scene.hpp"     // IWYU pragma: export
#include "job/slab_index.hpp" // IWYU pragma: export
#include "job/structure.hpp" // IWYU pragma: export
#include "job/task.hpp"      // IWYU pragma: export
#include "job/views.hpp"     // IWYU pragma: export
