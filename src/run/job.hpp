// src/run/job.hpp — a job file and the parsed job record.
//
// A job file is written in TOML, JSON or YAML; its top level holds the same
// four keys in every format:
//     name             text, required
//     timeout_minutes  number (an integer is taken as a double), optional
//     solver           table with one optional text `direct`, optional
//     task             table of any content (the job kinds read it), optional
// Every other key, at the top or inside `solver`, is refused. `Job::load`
// reads a file and takes the format from its extension (TOML when there is
// none); `Job::parse_as` decodes a text in a format the caller names. Both
// return the first failure and never a partial job:
//   * a document that does not decode: `Parse` with what "job" (the file's
//     path for `load`) and the reader's message;
//   * a bad name: `InvalidValue` "job name"; a bad timeout: "timeout"; a bad
//     `direct`: the "backend" error of `backend::Choice::parse`.
//
// Whatever the format, the task is one `json::Value` object (see task.hpp
// for its value kinds, the date-time form and the key order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/choice.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "json/value.hpp"
#include "run/record.hpp"

namespace run {

enum class Format { Toml, Json, Yaml };

// The longest job name: its run folder "YYYYMMDD-HHMMSS-<name>-<suffix>"
// (16 bytes before it, at most 7 after) must fit in the 255 bytes that a
// file name may have on the usual file systems, so that a job that loads
// never fails for its folder's name.
inline constexpr std::size_t max_file_name_bytes = 255;
inline constexpr std::size_t max_name_bytes = max_file_name_bytes - 16 - 7;

// "toml", "json", "yaml": the extension of the job's copy in a run folder.
std::string_view extension(Format f);
// The format named by a path's extension ("toml"; "json"; "yaml" or "yml";
// ASCII letters in any case), or nothing. A file name whose only dot is its
// first character (".toml") has no extension.
std::optional<Format> format_from_path(const std::filesystem::path& path);

// The `solver` table as written.
struct SolverFile {
    std::optional<std::string> direct;
    bool operator==(const SolverFile&) const = default;
    static const ::run::record::Record<SolverFile>& record();
};

// The top level as decoded, before its values are checked.
struct JobFile {
    std::string name;
    std::optional<double> timeout_minutes;
    std::optional<SolverFile> solver;
    json::Value task = json::Object();  // always an object
    static const ::run::record::Record<JobFile>& record();
};

// A duration of whole seconds and nanoseconds (below 1e9).
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
    // The duration in seconds as a double (for run::Stop::after_seconds,
    // which treats anything beyond its clock as no deadline).
    double as_seconds() const { return static_cast<double>(seconds) + static_cast<double>(nanos) * 1e-9; }
    bool operator==(const Duration&) const = default;
};

// 60 × minutes seconds rounded to the nearest nanosecond (ties to even),
// computed exactly. Minutes must be positive and finite; a duration beyond
// 2^64 − 1 seconds saturates at that many seconds (the run then has no
// deadline, never an immediate one).
Duration duration_from_minutes(double minutes);

class Job {
public:
    // Reads the file (UTF-8) and parses it in the format of its extension.
    static error::Result<Job> load(const std::filesystem::path& path);
    // Parses a text in the given format; the job keeps its own copy.
    static error::Result<Job> parse_as(std::string_view text, Format format);
    // The same two, asking `until` as the document is read (once per 64
    // KiB of text): stopped once it has answered true. A large document
    // takes seconds to decode.
    static halt::Outcome<Job> load_until(const std::filesystem::path& path, const halt::Ask& until);
    static halt::Outcome<Job> parse_until(std::string_view text, Format format, const halt::Ask& until);

    const std::string& name() const { return name_; }
    // The source text, byte for byte.
    const std::string& text() const { return text_; }
    const std::optional<double>& timeout_minutes() const { return timeout_minutes_; }
    const std::optional<SolverFile>& solver() const { return solver_; }
    // The direct-solver choice; automatic when the file names none.
    const backend::Choice& direct() const { return direct_; }
    // 60 × timeout_minutes; nothing without a timeout.
    const std::optional<Duration>& timeout() const { return timeout_; }
    // The task table: an object whose keys ascend in byte order.
    const json::Value& task() const { return task_; }
    Format format() const { return format_; }

private:
    Job() : direct_(backend::Choice::automatic()) {}
    // `parse_until`, the job taking `*owned` (the text itself) as its text
    // when given rather than copying it.
    static halt::Outcome<Job> parse_text(std::string_view text, std::string* owned, Format format,
                                         const halt::Ask& until);
    std::string name_;
    std::string text_;
    std::optional<double> timeout_minutes_;
    std::optional<SolverFile> solver_;
    backend::Choice direct_;
    std::optional<Duration> timeout_;
    json::Value task_;
    Format format_ = Format::Toml;
};

}  // namespace run
