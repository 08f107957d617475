// src/run/run.cpp — creating run folders, recording events, replaying them.
#include "run/run.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstring>
#include <utility>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "json/read.hpp"
#include "reclaim/reclaim.hpp"
#include "run/io.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace run {
namespace {

enum class Written { Whole, Stopped, Failed, Refused };

// Writes `line` and (when `feed`) a line feed to `fd` with gathered
// writes, at most `piece` bytes of the line at a time, asking `until`
// (when set) before each piece after the first; Failed with errno set on
// failure. With `one_line`, a piece that holds a line feed is refused
// before it is written (Refused): a line of GBs is looked through piece by
// piece, between the questions, rather than all before the first.
Written write_line_in_place(int fd, std::string_view line, std::size_t piece,
                            const halt::Ask& until, bool feed_it = true, bool one_line = false) {
    static const char feed = '\n';
    std::size_t done = 0;
    const std::size_t total = line.size() + (feed_it ? 1 : 0);
    while (done < total) {
        if (done > 0 && done < line.size() && until()) return Written::Stopped;
        iovec parts[2];
        int count = 0;
        if (done < line.size()) {
            const std::size_t n = std::min(line.size() - done, piece);
            if (one_line && line.substr(done, n).find('\n') != std::string_view::npos) return Written::Refused;
            parts[count++] = iovec{const_cast<char*>(line.data() + done), n};
            if (done + n == line.size() && feed_it) parts[count++] = iovec{const_cast<char*>(&feed), 1};
        } else {
            parts[count++] = iovec{const_cast<char*>(&feed), 1};
        }
        const ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Written::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    return Written::Whole;
}

// Creates or truncates `path` and writes `content` into it, in pieces of
// `Run::kLinePiece` bytes asking `until` (when set) between them: false
// once it answered true, and the file is then removed, so that no file is
// left holding part of its content.
error::Result<bool> write_file(const std::filesystem::path& path, std::string_view content,
                               const halt::Ask& until = {}) {
    fileio::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return error::fail(io(path, errno));
    const Written w = write_line_in_place(fd.get(), content, Run::kLinePiece, until, false);
    if (w == Written::Failed || w == Written::Refused) return error::fail(io(path, errno));
    if (const int e = fd.close(); e != 0) return error::fail(io(path, e));
    if (w == Written::Whole) return true;
    if (::unlink(path.c_str()) != 0) return error::fail(io(path, errno));
    return false;
}

// Whether the bytes at the end of `s` form a character with the Unicode
// White_Space property; its length in bytes, else 0.
std::size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
    const unsigned char c = b(1);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && b(2) == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
    if (s.size() >= 3) {
        const unsigned char x = b(3), y = b(2);
        if (x == 0xE1 && y == 0x9A && c == 0x80) return 3;                  // U+1680
        if (x == 0xE2 && y == 0x80 && (c <= 0x8A || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;  // U+2000–200A, 2028, 2029, 202F
        if (x == 0xE2 && y == 0x81 && c == 0x9F) return 3;                  // U+205F
        if (x == 0xE3 && y == 0x80 && c == 0x80) return 3;                  // U+3000
    }
    return 0;
}

// The bytes before a character that `s` ends inside of (a line cut while it
// was written, at any byte): `s` when it ends between characters.
std::string_view before_split_character(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        const char c = s[s.size() - back];
        if (text::continues_utf8(c)) continue;  // look further back
        const std::size_t length = text::utf8_announced(c);
        return length > back ? s.substr(0, s.size() - back) : s;
    }
    return s;
}

}  // namespace

std::size_t hardware_threads() { return pool::threads(); }

error::Result<Run> Run::create(const std::filesystem::path& runs_dir, const Job& job) {
    return create(runs_dir, job, std::chrono::system_clock::now());
}

error::Result<Run> Run::create(const std::filesystem::path& runs_dir, const Job& job,
                               std::chrono::system_clock::time_point now) {
    return halt::unstopped(create_until(runs_dir, job, now, {}));
}

halt::Outcome<Run> Run::create_until(const std::filesystem::path& runs_dir, const Job& job,
                                     const halt::Ask& until) {
    return create_until(runs_dir, job, std::chrono::system_clock::now(), until);
}

halt::Outcome<Run> Run::create_until(const std::filesystem::path& runs_dir, const Job& job,
                                     std::chrono::system_clock::time_point now, const halt::Ask& until) {
    const std::int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const UtcTime t = utc_from_seconds(secs);
    std::string compact_date, compact_time;
    for (char c : t.date)
        if (c != '-') compact_date.push_back(c);
    for (char c : t.time)
        if (c != ':') compact_time.push_back(c);
    const std::string base = text::fmt("{}-{}-{}", compact_date, compact_time, job.name());

    if (auto e = nul_in_path(runs_dir)) return error::fail(std::move(*e));
    // An empty path names no folder, as it names no file to open (the
    // working directory is ".").
    if (runs_dir.empty()) return error::fail(io(runs_dir, ENOENT));
    {
        std::error_code ec;
        std::filesystem::create_directories(runs_dir, ec);
        if (ec) return error::fail(io(runs_dir, ec.value()));
    }

    std::filesystem::path dir = runs_dir / base;
    for (std::uint64_t counter = 2;; ++counter) {
        if (::mkdir(dir.c_str(), 0777) == 0) break;
        if (errno != EEXIST) return error::fail(io(dir, errno));
        // Bounded: a name that exists whatever the suffix (a file system
        // that answers "exists" to everything) must not spin for ever.
        if (counter > max_run_suffix)
            return error::fail(io(dir, text::fmt("{} run folders of this name exist already", max_run_suffix)));
        dir = runs_dir / text::fmt("{}-{}", base, counter);
    }
    struct stat made {};
    if (::stat(dir.c_str(), &made) != 0) return error::fail(io(dir, errno));
    const FileId dir_id{made.st_dev, made.st_ino};

    const std::filesystem::path job_file = dir / text::fmt("job.{}", extension(job.format()));
    TAV_TRY(whole, write_file(job_file, job.text(), until));
    if (!*whole) {
        // Stopped: the folder made here goes too, as a stopped read of the
        // job leaves none.
        if (::rmdir(dir.c_str()) != 0) return error::fail(io(dir, errno));
        return halt::stopped;
    }

    json::Object meta;
    meta.push_back("tavrinel", json::Value(version));
    meta.push_back("job", json::Value(job.name()));
    meta.push_back("started", json::Value(text::fmt("{}T{}Z", t.date, t.time)));
    meta.push_back("threads", json::Value(hardware_threads()));
    TAV_TRY_VOID(write_file(dir / "meta.json", json::to_pretty_text(json::Value(std::move(meta)))));

    std::filesystem::path events = dir / "events.jsonl";
    TAV_TRY(opened, fileio::open_with(events, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    const FileId events_id{opened->st.st_dev, opened->st.st_ino};
    return Run(std::move(dir), std::move(events), std::move(opened->fd), dir_id, events_id);
}

error::Result<void> Run::record_line(std::string_view line) {
    return halt::unstopped(record_line_until(line, {}));
}

error::Result<void> Run::in_place() const {
    struct stat st {};
    const auto is = [&st](FileId id) { return st.st_dev == id.dev && st.st_ino == id.ino; };
    if (::stat(events_.c_str(), &st) == 0) {
        if (is(events_id_)) return {};
    } else if (errno != ENOENT && errno != ENOTDIR) {
        // The path cannot be looked at (a folder made unreadable): the log
        // could not be read back either.
        return error::fail(io(events_, errno));
    }
    // Some other file or nothing at the log's path: the log was removed
    // when no name is left to it, else moved; and the folder with it when
    // its path no longer names the folder made for the run.
    struct stat own {};
    const std::string_view what = ::fstat(fd_.get(), &own) == 0 && own.st_nlink == 0 ? "removed" : "moved";
    if (::stat(dir_.c_str(), &st) != 0 || !is(dir_id_))
        return error::fail(io(dir_, text::fmt("the run folder was {} while the job was running", what)));
    return error::fail(io(events_, text::fmt("the events log was {} while the job was running", what)));
}

bool Run::folder_in_place() const {
    struct stat st {};
    return ::stat(dir_.c_str(), &st) == 0 && st.st_dev == dir_id_.dev && st.st_ino == dir_id_.ino;
}

bool Run::stop_asked() const {
    struct stat st {};
    return ::stat((dir_ / kStopFile).c_str(), &st) == 0;
}

halt::Outcome<void> Run::record_line_until(std::string_view line, const halt::Ask& until) {
    TAV_TRY_VOID(in_place());
    const auto has_newline = [] { return error::fail(error::Error::parse("event", "an event's line has a newline")); };
    // The line and its line feed go to the OS in order, so a line is either
    // wholly in the file or (after a crash mid-call) torn at its end. Long
    // lines (views of millions of cells) are handed over in place with their
    // line feed, not copied first, piece by piece, each piece looked through
    // for a line feed as it goes; a stop between pieces, or a line feed,
    // takes the line back.
    if (line.size() > kCopiedLine) {
        const off_t start = ::lseek(fd_.get(), 0, SEEK_CUR);
        if (start < 0) return error::fail(io(events_, errno));
        const Written w = write_line_in_place(fd_.get(), line, kLinePiece, until, true, true);
        if (w == Written::Whole) return {};
        if (w == Written::Failed) return error::fail(failed_write(start, errno));
        if (!cut_back(start)) return error::fail(io(events_, errno));
        if (w == Written::Refused) return has_newline();
        return halt::stopped;
    }
    if (line.find('\n') != std::string_view::npos) return has_newline();
    buffer_.assign(line);
    buffer_.push_back('\n');
    std::size_t written = 0;
    if (const int e = fileio::write_all(fd_.get(), buffer_, &written); e != 0) {
        const off_t at = ::lseek(fd_.get(), 0, SEEK_CUR);
        return error::fail(failed_write(at < 0 ? at : at - static_cast<off_t>(written), e));
    }
    return {};
}

error::Error Run::failed_write(off_t start, int errnum) {
    // A write that fails part-way (a full disk, a file-size limit) leaves
    // the line's first bytes in the log: they are cut off again, so that the
    // log still ends with its last whole line. The error is the write's.
    if (start >= 0) cut_back(start);
    return io(events_, errnum);
}

error::Result<Run::Line> Run::line() {
    TAV_TRY_VOID(in_place());
    const off_t start = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (start < 0) return error::fail(io(events_, errno));
    return Line(*this, start);
}

Run::Line::Line(Line&& o) noexcept : run_(std::exchange(o.run_, nullptr)), start_(o.start_) {}

Run::Line::~Line() {
    if (run_ != nullptr) take_back();
}

void Run::Line::take_back() noexcept { std::exchange(run_, nullptr)->cut_back(start_); }

error::Result<void> Run::Line::write(std::string_view bytes) {
    const int e = fileio::write_all(run_->fd_.get(), bytes);
    if (e == 0) return {};
    return error::fail(std::exchange(run_, nullptr)->failed_write(start_, e));
}

error::Result<void> Run::Line::add(std::span<const std::string_view> pieces) {
    TAV_ASSERT(run_ != nullptr, "an open line");
    for (const std::string_view piece : pieces) {
        if (!piece.empty() && std::memchr(piece.data(), '\n', piece.size()) != nullptr) {
            take_back();
            return error::fail(error::Error::parse("event", "an event's line has a newline"));
        }
        TAV_TRY_VOID(write(piece));
    }
    return {};
}

error::Result<void> Run::Line::end() {
    TAV_ASSERT(run_ != nullptr, "an open line");
    TAV_TRY_VOID(write("\n"));
    run_ = nullptr;
    return {};
}

bool Run::cut_back(off_t start) {
    if (cut_later(start)) return true;
    return ::ftruncate(fd_.get(), start) == 0 && ::lseek(fd_.get(), start, SEEK_SET) >= 0;
}

bool Run::cut_later(off_t start) {
    if (reclaim::Releases::deferring_here() == nullptr) return false;
    const off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end < start || start > (end - start) / kCopyPerCut) return false;
    // The lines before go to a new log that takes the log's name once they
    // are all in it; given up on the way, it goes and nothing changed.
    auto fresh = fileio::Replacement::at(dir_ / "events.jsonl.cut", events_, events_);
    if (!fresh) return false;
    struct stat made {};  // the new log, known by `in_place` once it has the name
    if (::fstat(fresh->fd(), &made) != 0) return false;
    {
        const fileio::Fd from(::open(events_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!from) return false;
        char buf[65536];
        for (off_t at = 0; at < start;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(start - at, sizeof buf));
            const ssize_t got = ::pread(from.get(), buf, want, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || fileio::write_all(fresh->fd(), std::string_view(buf, static_cast<std::size_t>(got))) != 0)
                return false;
            at += got;
        }
    }
    auto to = fresh->commit_open();
    if (!to) return false;
    // The old log, its name now the new one's, is closed (and its pages
    // dropped) after the caller has its answer; at once when it cannot be
    // kept.
    fileio::Fd old = std::exchange(fd_, std::move(*to));
    events_id_ = FileId{made.st_dev, made.st_ino};
    reclaim::release_later([&] { return std::move(old); });
    return true;
}

error::Result<void> Run::record(const json::Value& event) {
    std::string line;
    line.reserve(128);
    json::write(line, event);
    return record_line(line);
}

error::Result<void> replay_lines(const std::filesystem::path& dir,
                                 const std::function<json::ReadResult<void>(std::string_view)>& each) {
    ReplayFrom from;
    return replay_lines(dir, each, from);
}

error::Result<void> replay_lines(const std::filesystem::path& dir,
                                 const std::function<json::ReadResult<void>(std::string_view)>& each,
                                 ReplayFrom& from, const halt::Ask& until) {
    const std::filesystem::path log = dir / "events.jsonl";
    TAV_TRY(opened, open_regular(log));  // a FIFO put in its place must not block
    const int fd = opened->fd.get();
    const struct stat& st = opened->st;
    if (from.byte > 0 && ::lseek(fd, static_cast<off_t>(from.byte), SEEK_SET) < 0)
        return error::fail(io(log, errno));
    std::string pending;  // bytes of the line being read
    // After a stop, the buffer (a whole view's or scene's line, GBs) is
    // released once the caller has its answer.
    struct Release {
        std::string& buffer;
        ~Release() { reclaim::release_later([&] { return std::move(buffer); }); }
    } release{pending};
    // Room for the rest of the log up front: a log of one view of millions
    // of cells is one long line, which then grows without copies; reserved
    // pages that are never written cost nothing.
    if (static_cast<std::uint64_t>(st.st_size) > from.byte) {
        try {
            pending.reserve(static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - from.byte) + 1);
        } catch (const std::exception&) {
            // Too large to reserve at once: the buffer grows as it reads.
        }
    }
    char buf[65536];
    std::int32_t& n = from.line;
    bool eof = false;
    bool dropping = false;  // skipping the rest of a long line
    std::uint64_t dropped_at = 0;
    std::size_t searched = 0;  // bytes of `pending` known to hold no line feed
    while (true) {
        // Complete lines already buffered.
        std::size_t start = 0;
        while (true) {
            const std::size_t nl = pending.find('\n', std::max(start, searched));
            if (nl == std::string::npos) break;
            std::string_view line(pending.data() + start, nl + 1 - start);
            start = nl + 1;
            from.byte += line.size();
            if (!valid_utf8(line)) return error::fail(io(log, std::string("stream did not contain valid UTF-8")));
            while (std::size_t k = trailing_space(line)) line.remove_suffix(k);
            if (auto read = each(line); !read)
                return error::fail(error::Error::parse(text::fmt("{} line {}", path_text(log), n), read.error().to_text()));
            ++n;
        }
        pending.erase(0, start);
        searched = pending.size();
        if (eof) break;
        if (!dropping && pending.size() >= long_line && until()) {
            dropping = true;
            dropped_at = from.byte;
            from.byte += pending.size();
            pending.clear();
            searched = 0;
        }
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error::fail(io(log, errno));
        }
        if (got == 0) {
            eof = true;
        } else if (dropping) {
            // Skipped up to the line's end; what follows is read as usual.
            const std::size_t size = static_cast<std::size_t>(got);
            const void* nl = std::memchr(buf, '\n', size);
            const std::size_t end = nl == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1;
            from.byte += end;
            if (nl != nullptr) {
                dropping = false;
                ++n;
                pending.append(buf + end, size - end);
            }
        } else {
            pending.append(buf, static_cast<std::size_t>(got));
        }
    }
    opened->fd.close();
    // A dropped line that never ended: the next walk starts at it.
    if (dropping) from.byte = dropped_at;
    // What is left has no line feed: an unfinished last line, ignored (its
    // bytes must still be UTF-8, as every line read, but for a character
    // that the cut split).
    if (!pending.empty() && !valid_utf8(before_split_character(pending)))
        return error::fail(io(log, std::string("stream did not contain valid UTF-8")));
    return {};
}

error::Result<std::vector<json::Value>> replay(const std::filesystem::path& dir) {
    std::vector<json::Value> out;
    TAV_TRY_VOID(replay_lines(dir, [&](std::string_view line) -> json::ReadResult<void> {
        TAV_TRY(v, json::parse(line));
        v->sort_keys();
        out.push_back(std::move(*v));
        return {};
    }));
    return out;
}

}  // namespace run
