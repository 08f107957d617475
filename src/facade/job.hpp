// src/facade/job.hpp — whole jobs from outside: check a job without running
// it, or run it into a new run folder and read its events back.
//
// A job is given as a file path (its extension picks the format: toml, json,
// yaml or yml, anything else TOML) or as a text with the name of its format
// ("toml", "json", "yaml" or "yml", ASCII letters in any case).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "json/read.hpp"
#include "run/job.hpp"
#include "run/stop.hpp"

namespace facade {

struct JobSource {
    struct Path {
        std::filesystem::path path;
    };
    struct Text {
        std::string text;
        std::string format;  // as the caller wrote it
    };
    std::variant<Path, Text> form;

    static JobSource from_path(std::filesystem::path p) { return JobSource{Path{std::move(p)}}; }
    static JobSource from_text(std::string text, std::string format) {
        return JobSource{Text{std::move(text), std::move(format)}};
    }

    // Reads the job. A text in an unknown format is `InvalidValue` "job
    // format": is "toml", "json", "yaml" or "yml", not "<name>".
    error::Result<run::Job> load() const;
    // The same, asking `until` as the document is read: stopped once it
    // has answered true.
    halt::Outcome<run::Job> load_until(const halt::Ask& until) const;
};

// What a run left: its folder, every line of its events log rendered again
// as compact JSON with the members of every object in byte order of their
// names, and why it stopped early (the `stopped` text of a last "finished"
// event), if it did.
struct JobRun {
    std::filesystem::path dir;
    std::vector<std::string> events;
    std::optional<std::string> stopped;
};

// The dry run: loads the job and validates it without a run folder.
error::Result<void> check_job(const JobSource& source);
// The same, stopped by `stop`: the load and the check's long phases ask it,
// and once it answers the call ends early with what it found by then
// (success when nothing); its caller looks at the token.
error::Result<void> check_job(const JobSource& source, const run::Stop& stop);
// The same, with `notes` given what the run would say of its results
// before computing them (`job::check`).
error::Result<void> check_job(const JobSource& source, const run::Stop& stop, std::vector<std::string>* notes);

// Loads the job, creates its run folder under `runs_dir` and runs it. The
// run's stop token shares `stop`'s flag; its deadline is the earlier of
// `stop`'s and the job's own `timeout_minutes` from now. A job that fails
// returns its error; its folder keeps the events written so far. The events
// are read back before "finished" is recorded, so a stop asked meanwhile
// shows there; once a stop has been requested, lines of 4 KiB or more are
// left out of `events` (a requested stop's caller drops them). A stop
// requested while the job is read ends the call before any folder exists:
// no folder, no events, stopped "requested". (A deadline is first looked at
// by the run, which then records it.) `made`, when given, is set to the run
// folder as soon as the folder exists and left empty while none does: a
// caller that drops the result or gets an error can still name the folder.
error::Result<JobRun> run_job(const JobSource& source, const std::filesystem::path& runs_dir, const run::Stop& stop,
                              std::filesystem::path* made = nullptr);

}  // namespace facade
