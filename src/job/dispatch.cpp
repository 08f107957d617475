// src/job/dispatch.cpp — the dispatcher of the runs and of the dry runs,
// which each job kind keeps beside its run.
#include "halt/ask.hpp"
#include "job/dispatch.hpp"

#include <chrono>
#include <functional>
#include <iterator>
#include <new>

#include "job/event.hpp"
#include "job/fdfd/run.hpp"
#include "job/fdtd/run.hpp"
#include "job/modes.hpp"
#include "job/rules.hpp"
#include "job/structure.hpp"
#include "text/text.hpp"

namespace job {
namespace {

error::Result<std::string> read_kind(const run::Job& job) {
    const json::Value* kind = job.task().find("kind");
    if (!kind || !kind->is_string()) return error::fail(task_error("needs a kind, e.g. kind = \"structure\""));
    std::string k = *kind->if_string();
    TAV_TRY_VOID(check_direct(job, k));
    return k;
}

// Each job kind by its name, with its run and its dry run, in the order the
// message lists them.
struct JobKind {
    std::string_view name;
    error::Result<void> (*run)(const run::Job&, run::Run&, const run::Stop&);
    // `notes`, when given, gets what the dry run found worth a word but not
    // a refusal (only fdtd and fdfd have such).
    error::Result<void> (*check)(const run::Job&, const halt::Ask&, std::vector<std::string>* notes);
};
constexpr JobKind kinds[] = {
    {"structure", structure,
     [](const run::Job& job, const halt::Ask& until, std::vector<std::string>*) { return check_structure(job, until); }},
    {"modes", modes,
     [](const run::Job& job, const halt::Ask& until, std::vector<std::string>*) { return check_modes(job, until); }},
    {"fdtd", fdtd::run, fdtd::check},
    {"fdfd", fdfd::run, fdfd::check},
};

// The kind of that name; fails with "unknown kind" and the list of kinds.
error::Result<const JobKind*> find_kind(std::string_view name) {
    for (const JobKind& k : kinds)
        if (k.name == name) return &k;
    return error::fail(task_error(text::fmt("unknown kind \"{}\": {}", name, text::either_of(kinds))));
}

error::Error out_of_memory() {
    return error::Error::invalid("job", "it needs more memory than this machine can give");
}

error::Result<void> execute_kind(const run::Job& job, run::Run& run, const run::Stop& stop,
                                 const std::function<error::Result<void>()>& before_finished) {
    TAV_TRY(kind, read_kind(job));
    TAV_TRY_VOID(run.record(Event(Started{job.name(), *kind})));

    TAV_TRY(found, find_kind(*kind));
    TAV_TRY_VOID((*found)->run(job, run, stop));
    // A run ended by its folder's removal reports that, not what reading
    // the log back then meets.
    TAV_TRY_VOID(run.in_place());
    if (before_finished) TAV_TRY_VOID(before_finished());

    const auto elapsed = std::chrono::steady_clock::now() - run.started();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
    Finished f;
    if (auto r = reason(stop)) f.stopped = std::string(*r);
    f.seconds = seconds;
    return run.record(Event(std::move(f)));
}

error::Result<void> check_kind(const run::Job& job, const halt::Ask& until, std::vector<std::string>* notes) {
    TAV_TRY(kind, read_kind(job));
    TAV_TRY(found, find_kind(*kind));
    return (*found)->check(job, until, notes);
}

}  // namespace

std::optional<std::string_view> reason(const run::Stop& stop) {
    if (auto r = stop.reason()) return std::string_view(run::to_text(*r));
    return std::nullopt;
}

error::Result<void> execute(const run::Job& job, run::Run& run, const run::Stop& stop,
                            const std::function<error::Result<void>()>& before_finished) {
    // Input sizes drive the views' allocations; the cell limits keep them
    // bounded, and a machine that still runs out gets an error, never an
    // exception through this border.
    try {
        // The run folder is looked at with the stop's questions, about once
        // a second: a folder removed or moved while a long solve runs ends
        // the solve within about a second, and the next record reports it;
        // a file `stop` put into it ends the job as a requested stop.
        const run::Stop watched =
            stop.watched([&run] { return !run.folder_in_place() || run.stop_asked(); }, std::chrono::seconds(1));
        return execute_kind(job, run, watched, before_finished);
    } catch (const std::bad_alloc&) {
        return error::fail(out_of_memory());
    }
}

error::Result<void> check(const run::Job& job, const halt::Ask& until, std::vector<std::string>* notes) {
    try {
        return check_kind(job, until, notes);
    } catch (const std::bad_alloc&) {
        return error::fail(out_of_memory());
    }
}

}  // namespace job
