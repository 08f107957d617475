// src/run/run.hpp — the run folder of a job, its events log and point sweeps.
//
// `Run::create` makes a folder "YYYYMMDD-HHMMSS-<job name>" (UTC) under the
// runs directory (created with its parents if missing), taking the suffix
// -2, -3, ... when the name exists already, even when other processes create
// folders there at the same moment. The folder receives the job's text as
// job.toml / job.json / job.yaml, `meta.json` and an empty `events.jsonl`:
//     {
//       "tavrinel": "0.5.2",
//       "job": "demo",
//       "started": "2026-12-10T13:23:01Z",
//       "threads": 8
//     }
// Files are created with permission bits 0o666, folders 0o777, both before
// the process's file-creation mask.
//
// Events. A run records one compact JSON object per line of `events.jsonl`
// and hands every line to the operating system before `record` returns, so a
// process killed at any moment leaves every recorded line intact (at most a
// torn last line, which `replay` ignores). A write that fails part-way (a
// full disk, a file-size limit) has the line's bytes cut back out before
// the `Io` error is returned: the log then ends with its last whole line.
// The run does not know the event record of the job layer: anything it can
// render is recordable:
//   * a `json::Value`;
//   * any type with a member `void write_json(std::string& out) const` that
//     appends exactly one compact JSON object (the job layer's event record
//     does this, so `run` does not depend on the job layer);
//   * a line already rendered, through `record_line`;
//   * a line handed over in pieces as they are made, through `line`.
// A line holding a line feed is refused ("an event's line has a newline").
//
// Before each line (a line in pieces: before its first piece) the run looks
// whether `events.jsonl` of its folder's path is still the file it writes:
// a folder removed or moved, or a log removed or moved, while the job runs
// would otherwise take every later line into a file that nobody can read
// back, the loss seen only when the finished job's log is read. The line is
// then refused, nothing written, with an `Io` error that says so: naming
// the run folder, "the run folder was removed while the job was running"
// (or "moved"); naming the log when the folder is still in place, "the
// events log was removed ..." (or "moved"). It costs one `stat` of the log's
// path per line. The path is looked up as given: under a relative runs
// directory, a change of the working directory while the job runs reads as
// a move (the log would not be read back from there either).
//
// A file named `stop` put into the run folder by anyone (a user, a script on
// another machine that sees the folder) asks the job to stop: the job layer
// looks for it with the folder (`stop_asked`), about once a second, and the
// job then ends as on a requested stop.
//
// A run belongs to one thread; `sweep` evaluates points on the pool and
// records on the calling thread.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "fileio/fileio.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "run/job.hpp"
#include "run/stop.hpp"
#include "text/date.hpp"

namespace run {

// The version text written into meta.json.
inline constexpr std::string_view version = TAV_VERSION;

// The highest numeric suffix tried for a run folder whose name exists;
// beyond it `Run::create` gives up with an `Io` error.
inline constexpr std::uint64_t max_run_suffix = 100000;

// A UTC calendar date and time of day, and that of a count of seconds.
using text::UtcTime;
using text::utc_from_seconds;

// The number of threads the work uses: that of the pool's arena the caller
// runs in (meta.json's "threads").
std::size_t hardware_threads();

// Something the events log can hold: it appends one compact JSON object.
template <class E>
concept JsonRecord = requires(const E& e, std::string& out) { e.write_json(out); };

// What a sweep's point function returns for one point: an error; stopped
// (the point was not computed because the job is to stop); or its events,
// in the order they are to be recorded.
template <class E>
using Point = halt::Outcome<std::vector<E>>;

class Run {
public:
    // Creates the run folder under `runs_dir` for `job` (the wall clock's
    // current reading names it).
    static error::Result<Run> create(const std::filesystem::path& runs_dir, const Job& job);
    // The same with a wall-clock reading of the caller's.
    static error::Result<Run> create(const std::filesystem::path& runs_dir, const Job& job,
                                     std::chrono::system_clock::time_point now);
    // The same, asking `until` between pieces of `kLinePiece` bytes of the
    // job's copy (a job file of tens of MB takes a while to write): stopped
    // once it answered true, and then neither the copy nor the folder is
    // left.
    static halt::Outcome<Run> create_until(const std::filesystem::path& runs_dir, const Job& job,
                                           const halt::Ask& until);
    static halt::Outcome<Run> create_until(const std::filesystem::path& runs_dir, const Job& job,
                                           std::chrono::system_clock::time_point now, const halt::Ask& until);

    Run(Run&& other) noexcept = default;
    Run& operator=(Run&& other) noexcept = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // Closes events.jsonl (every line was written already).
    ~Run() = default;

    const std::filesystem::path& dir() const { return dir_; }
    // The monotonic instant taken when the run was ready.
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Appends one line (without its line feed) and hands it to the OS.
    error::Result<void> record_line(std::string_view line);
    // The same, asking `until` between pieces of `kLinePiece` bytes of a
    // long line: once it answers true the line's bytes already written are
    // taken back, the log ends with the line before, and the answer is
    // stopped.
    halt::Outcome<void> record_line_until(std::string_view line, const halt::Ask& until);
    static constexpr std::size_t kLinePiece = std::size_t{4} << 20;
    // A line of at most this many bytes is copied with its line feed and
    // handed over at once; a longer one in place, piece by piece.
    static constexpr std::size_t kCopiedLine = 65536;
    // Starts a line written in pieces (see `Line`).
    class Line;
    error::Result<Line> line();
    // Renders and records one event.
    error::Result<void> record(const json::Value& event);
    template <JsonRecord E>
    error::Result<void> record(const E& event) {
        std::string line;
        line.reserve(128);
        event.write_json(line);
        return record_line(line);
    }

    // Evaluates the points start, start + 1, ..., end − 1 in chunks of
    // `chunk` (0 counts as 1) on the thread pool; before each chunk, returns
    // success if the stop token has fired. After each chunk, records the
    // points' events in point order on this thread; a point without result
    // ends the sweep (success), a point's error or a recording error ends it
    // with that error. The log thus reads the same on any number of threads.
    // `point(i)` must be safe to call concurrently; it returns `Point<E>`.
    template <class F>
    error::Result<void> sweep(const Stop& stop, std::size_t start, std::size_t end, std::size_t chunk, F&& point);

    // Whether the run folder is still where it was made (its path names the
    // folder made for the run). Safe from any thread: it reads only what
    // never changes after the run is made.
    bool folder_in_place() const;
    // Whether a file (or anything else) named `stop` is in the run folder:
    // the way to stop a job from outside its process, on any machine that
    // sees the folder. Safe from any thread, as `folder_in_place`.
    bool stop_asked() const;
    // The name of that file; no file of the run has it.
    static constexpr std::string_view kStopFile = "stop";
    // Nothing when `events_` names the log being written, else the `Io`
    // error that says what became of the folder or the log (see above).
    error::Result<void> in_place() const;

private:
    // Takes the log back to `start`, the bytes after it being a line dropped
    // before its end: by `cut_later`, else in place. False with errno set
    // when it failed.
    bool cut_back(off_t start);
    // Cutting a line of GBs back out truncates its pages away, which costs
    // the kernel time per GB; copying the lines before it to a new log
    // takes several times that per byte copied (in 64 KiB pieces: nothing
    // large is held). After a request whose caller waits for the answer (a
    // deferring `reclaim::Releases`), and when the lines before take at
    // most a `kCopyPerCut`-th of the line's bytes, those are copied to a new
    // log that takes the log's name instead, and the old file is closed
    // after the answer: the cheaper of the two. False when it was not done
    // (then nothing changed).
    static constexpr off_t kCopyPerCut = 8;
    bool cut_later(off_t start);
    // The `Io` error of a write that failed (with `errnum`) while the line
    // that began at `start` was written, once that line's bytes are cut back out
    // (as far as the system lets them be; a negative `start` cuts nothing).
    error::Error failed_write(off_t start, int errnum);
    // A file as the system knows it, whatever its name.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
    };
    Run(std::filesystem::path dir, std::filesystem::path events, fileio::Fd fd, FileId dir_id, FileId events_id)
        : dir_(std::move(dir)), events_(std::move(events)), fd_(std::move(fd)), dir_id_(dir_id), events_id_(events_id),
          started_(std::chrono::steady_clock::now()) {}

    std::filesystem::path dir_;
    std::filesystem::path events_;
    fileio::Fd fd_;
    FileId dir_id_;     // the folder made by `create`
    FileId events_id_;  // the file behind `fd_`
    std::chrono::steady_clock::time_point started_;
    std::string buffer_;
};

// One line of the log handed to the OS in pieces as they are made, for a
// line too long to be held whole (a field map of tens of millions of values
// is formatted while it is written). `add` writes its pieces at once, in
// order; `end` adds the line feed. A piece holding a line feed is refused.
// A line dropped before its end (refused, failed or abandoned) is taken
// back out: the log then ends with the line before. Nothing else is
// recorded while a line is open; `add` may be called from another thread
// than the run's, one call at a time.
class Run::Line {
public:
    Line(Line&& other) noexcept;
    Line& operator=(Line&&) = delete;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();

    error::Result<void> add(std::span<const std::string_view> pieces);
    error::Result<void> add(std::string_view piece) { return add(std::span<const std::string_view>(&piece, 1)); }
    error::Result<void> end();

private:
    friend class Run;
    Line(Run& run, off_t start) : run_(&run), start_(start) {}
    // Takes the line's bytes back out of the log.
    void take_back() noexcept;
    // Writes `bytes`; on failure takes the line back and says why.
    error::Result<void> write(std::string_view bytes);

    Run* run_;
    off_t start_;
};

// Reads `events.jsonl` of a run folder back: one value per complete line, in
// file order, objects ordered by key. A last line without its line feed (a
// run cut off while writing) is left out.
error::Result<std::vector<json::Value>> replay(const std::filesystem::path& dir);
// The same walk over the complete lines, each handed (trailing white space
// trimmed) to `each` instead of being parsed here: for readers that render
// lines without holding every value at once. A line that `each` refuses
// fails as an unreadable line of `replay` does.
// Where a walk goes on: a byte offset at the start of a line and that
// line's number (from 1).
struct ReplayFrom {
    std::uint64_t byte = 0;
    std::int32_t line = 1;
};
error::Result<void> replay_lines(const std::filesystem::path& dir,
                                 const std::function<json::ReadResult<void>(std::string_view)>& each);
// The same from `from`, which is then moved past the last complete line
// read: a second walk reads only the lines written since the first. While a
// line of `long_line` bytes or more is being read, `until` is asked once
// per 64 KiB read; once it answers true, that line is skipped unread (a
// view's scene of hundreds of MB takes a second to read) and the walk goes
// on with the lines after it.
inline constexpr std::size_t long_line = 4096;
error::Result<void> replay_lines(const std::filesystem::path& dir,
                                 const std::function<json::ReadResult<void>(std::string_view)>& each,
                                 ReplayFrom& from, const halt::Ask& until = {});

template <class F>
error::Result<void> Run::sweep(const Stop& stop, std::size_t start, std::size_t end, std::size_t chunk, F&& point) {
    using Result = std::invoke_result_t<F&, std::size_t>;
    if (end <= start) return {};
    if (chunk == 0) chunk = 1;
    std::size_t next = start;
    std::size_t left = end - start;
    std::vector<std::optional<Result>> slots;
    while (true) {
        const std::size_t n = chunk < left ? chunk : left;
        if (stop.reason()) return {};
        slots.clear();
        slots.resize(n);
        pool::for_each_index(n, [&](std::size_t k) { slots[k].emplace(point(next + k)); });
        for (std::size_t k = 0; k < n; ++k) {
            Result& r = *slots[k];
            if (r.failed()) return halt::failure_of(std::move(r));
            if (r.stopped()) return {};
            for (const auto& event : *r)
                TAV_TRY_VOID(record(event));
        }
        next += n;
        left -= n;
        if (left == 0) return {};
    }
}

}  // namespace run
