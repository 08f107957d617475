// src/facade/job.cpp — check_job and run_job.
#include "facade/job.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "job/dispatch.hpp"
#include "job/visit.hpp"
#include "json/read.hpp"
#include "json/sorted.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "run/run.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"

namespace facade {

error::Result<run::Job> JobSource::load() const { return halt::unstopped(load_until({})); }

namespace {

// A job given as text, read in the format it names (in any case).
halt::Outcome<run::Job> parse_text(const JobSource::Text& t, const halt::Ask& until) {
    std::string lower = t.format;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    run::Format format;
    if (lower == "toml") format = run::Format::Toml;
    else if (lower == "json") format = run::Format::Json;
    else if (lower == "yaml" || lower == "yml") format = run::Format::Yaml;
    else
        return error::invalid("job format",
                              text::fmt("is \"toml\", \"json\", \"yaml\" or \"yml\", not {}", text::quoted(t.format)));
    return run::Job::parse_until(t.text, format, until);
}

// The room a job's checks count on, measured once as it begins, in the dry
// run as in the run: with the pool's threads started first (under an
// address-space limit they start before a call's first parallel pass) and
// an arena held for a step run apart, so that what they map is in the
// process's size in a fresh process as after other jobs.
checked::JobRoom job_room() {
    (void)pool::room_for_threads();
    pool::spare_arena();
    return checked::JobRoom();
}

}  // namespace

halt::Outcome<run::Job> JobSource::load_until(const halt::Ask& until) const {
    return std::visit(
        job::Each{[&](const Path& p) -> halt::Outcome<run::Job> { return run::Job::load_until(p.path, until); },
                  [&](const Text& t) { return parse_text(t, until); }},
        form);
}

error::Result<void> check_job(const JobSource& source) { return check_job(source, run::Stop::make()); }

error::Result<void> check_job(const JobSource& source, const run::Stop& stop) {
    return check_job(source, stop, nullptr);
}

error::Result<void> check_job(const JobSource& source, const run::Stop& stop, std::vector<std::string>* notes) {
    const halt::Ask until = stop.ask();
    auto job = source.load_until(until);
    if (job.stopped()) return {};
    if (job.failed()) return halt::failure_of(std::move(job));
    const checked::JobRoom room = job_room();
    auto outcome = job::check(*job, until, notes);
    // Past the check's last question, the job's document (large for a task
    // of many shapes) is released once the caller has its answer.
    reclaim::release_after_answer([&]() noexcept { return std::move(*job); });
    return outcome;
}

namespace {

// The run's token: the caller's flag, the earlier of the two deadlines.
run::Stop run_stop(const run::Stop& caller, const run::Job& job) {
    std::optional<run::Stop::Clock::time_point> deadline = caller.deadline();
    if (const auto& t = job.timeout()) {
        if (auto own = run::Stop::deadline_after(t->as_seconds()))
            deadline = deadline ? std::min(*deadline, *own) : *own;
    }
    return run::Stop::sharing(caller, deadline);
}

// `dir` is set to the run's folder once it is made.
error::Result<JobRun> run_loaded(const run::Job& job, const std::filesystem::path& runs_dir, const run::Stop& caller,
                                 std::filesystem::path& dir) {
    const run::Stop stop = run_stop(caller, job);
    // Past the job's own deadline the caller waits only for the run's end.
    if (reclaim::Releases* r = reclaim::Releases::here(); r != nullptr && stop.deadline()) r->defer_at(*stop.deadline());
    JobRun out;
    // The log is read back line by line; only the last event's "type" and
    // "stopped" are kept besides the rendered texts. The lines before
    // "finished" are read back while the run is still open, so that a stop
    // asked during that read (a large view takes seconds to render) shows in
    // the "finished" event recorded after it. Once a stop is requested (its
    // caller drops the events) only lines shorter than `run::long_line` are
    // rendered: "finished" still is, long views are not.
    std::optional<std::string> last_stopped;
    run::ReplayFrom from;  // the second read goes on where the first ended
    auto read_back = [&](const std::filesystem::path& dir) -> error::Result<void> {
        TAV_TRY_VOID(run::replay_lines(dir, [&](std::string_view line) -> json::ReadResult<void> {
            if (line.size() >= run::long_line && stop.requested()) return {};
            // A long line (a view's scene of hundreds of MB) asks the stop
            // as it is rendered; a stopped one is left out like the above.
            auto r = json::sorted_text_until(line, [&stop] { return stop.requested(); });
            if (r.stopped()) return {};
            if (r.failed()) return halt::failure_of(std::move(r));
            std::string text = std::move(*r);
            last_stopped.reset();
            // Only a "finished" event's text is looked into (it is short).
            if (text.size() < run::long_line && text.find("\"finished\"") != std::string::npos) {
                auto v = json::parse(text);
                const json::Value* type = v ? v->find("type") : nullptr;
                const json::Value* stopped = v ? v->find("stopped") : nullptr;
                if (type && type->is_string() && *type->if_string() == "finished" && stopped && stopped->is_string())
                    last_stopped = *stopped->if_string();
            }
            out.events.push_back(std::move(text));
            return {};
        }, from, [&stop] { return stop.requested(); }));
        return {};
    };
    {
        const sparse::kernels::CallingThreadBlas on_this_thread;
        // A stop while the job's copy is written leaves no folder, as one
        // while the job is read.
        auto made = run::Run::create_until(runs_dir, job, [&stop] { return stop.requested(); });
        if (made.stopped()) return JobRun{{}, {}, std::string(run::to_text(run::StopReason::Requested))};
        if (made.failed()) return halt::failure_of(std::move(made));
        run::Run& r = *made;
        dir = r.dir();
        TAV_TRY_VOID(job::execute(job, r, stop, [&] { return read_back(r.dir()); }));
        out.dir = r.dir();
    }  // the run is closed here
    TAV_TRY_VOID(read_back(out.dir));  // "finished"
    out.stopped = std::move(last_stopped);
    return out;
}

}  // namespace

error::Result<JobRun> run_job(const JobSource& source, const std::filesystem::path& runs_dir, const run::Stop& stop,
                              std::filesystem::path* made) {
    std::filesystem::path own;
    std::filesystem::path& dir = made != nullptr ? *made : own;
    dir.clear();
    auto job = source.load_until([&stop] { return stop.requested(); });
    if (job.stopped()) return JobRun{{}, {}, std::string(run::to_text(run::StopReason::Requested))};
    if (job.failed()) return halt::failure_of(std::move(job));
    // Past the run's last question, what it leaves (the job's document, large
    // for a view of many shapes, and the memory the allocator keeps free) is
    // released once the caller has its answer: freeing the document of a
    // view of many shapes takes long enough to delay the answer to a stop
    // made then.
    struct Release {
        ~Release() { reclaim::release_free_memory_after_answer(); }
    } release;
    const checked::JobRoom room = job_room();
    try {
        auto out = run_loaded(*job, runs_dir, stop, dir);
        reclaim::release_after_answer([&]() noexcept { return std::move(*job); });
        return out;
    } catch (const std::bad_alloc&) {
        // The events are read back whole: about as much as the log holds.
        std::error_code ec;
        const std::uintmax_t log = dir.empty() ? 0 : std::filesystem::file_size(dir / "events.jsonl", ec);
        if (dir.empty() || ec) return error::invalid("job", "its events don't fit in memory");
        return error::invalid("job", text::fmt("its events don't fit in memory: read back, they need about the {} "
                                               "of its log",
                                               text::bytes(log)));
    }
}

}  // namespace facade
