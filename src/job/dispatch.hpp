// src/job/dispatch.hpp — the two entry points of the job layer.
//
// `execute` runs a parsed job into an open run folder: it reads the task's
// `kind` (a text, else "needs a kind, e.g. kind = \"structure\""), checks the
// direct-solver choice, records "started", runs the job kind and, when the
// kind returns success (also when the stop token ended it early), records
// "finished" with the stop reason and the seconds since the run was
// created. A failing kind's error is returned at once: the log keeps the
// events so far and gets no "finished".
//
// `check` is the dry run of the same job: the same kind and solver checks,
// then the kind's validation and as much of its set-up as needs no solve,
// writing nothing. Its long phases (the scan for a guide; the port modes and
// the sources' surfaces of an "fdtd" job) ask `until` (none: never); once
// it answers true, the check ends early and returns what it found by then
// (success when nothing), so a caller that may have stopped it looks at its
// own token.
//
// Kinds, each with its run and its dry run: "structure" (job/structure.hpp),
// "modes" (job/modes.hpp), "fdtd" (job/fdtd/run.hpp) and "fdfd"
// (job/fdfd/run.hpp). Any other fails with "unknown kind \"k\": structure,
// modes, fdtd or fdfd", the list made from the dispatcher's one table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "run/job.hpp"
#include "run/run.hpp"
#include "run/stop.hpp"

namespace job {

// `before_finished`, when set, runs once the job kind has ended well and
// before "finished" is recorded (a caller's last work on the run, whose own
// stop then shows in that event); its error ends the run like the kind's.
error::Result<void> execute(const run::Job& job, run::Run& run, const run::Stop& stop,
                            const std::function<error::Result<void>()>& before_finished = {});
// `notes`, when given, gets what the run would say of its results before
// computing them: a port window that clips its mode (FDTD and FDFD jobs).
error::Result<void> check(const run::Job& job, const halt::Ask& until = {}, std::vector<std::string>* notes = nullptr);
// "requested" when a stop was asked for, else "timeout" once the deadline
// has passed, else nothing.
std::optional<std::string_view> reason(const run::Stop& stop);

}  // namespace job
