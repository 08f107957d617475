// src/fileio/fileio.hpp — file errors, reading input files and writing
// files whole, shared by the modules that read and write users' files (runs,
// compact models).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "error/error.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"

namespace fileio {

// The `Io` error of a failed file operation on `path`: the path written as
// text (bytes that are not UTF-8 shown as U+FFFD) and the operating system's
// message for `errnum` (an errno value).
error::Error io(const std::filesystem::path& path, int errnum);
// The same with a reason of the caller's.
error::Error io(const std::filesystem::path& path, std::string reason);

// A path written as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);
// The same for a text read whole: a large one is checked in pieces of
// 1 MiB, in parallel, batches of `read_piece_bytes` counted in `meter`;
// stopped once it has halted.
halt::Outcome<bool> valid_utf8(std::string_view bytes, halt::Meter& meter);

// ---- reading input files ----------------------------------------------------
//
// Every file the system reads whole goes through `read_file`: job files,
// and likewise Touchstone files and circuit descriptions; the events log of
// a run is opened by `open_regular` and read as a stream. Neither blocks on
// what a path names, and `read_file` never reads without end:
//   * a path holding a NUL byte is refused (the system calls would read only
//     the part before it);
//   * the file is opened without blocking (a FIFO without a writer opens at
//     once) and refused unless it is a regular file: a FIFO, a device such
//     as /dev/zero, a socket; a directory gives "Is a directory";
//   * at most `limit` bytes are read, checked against the file's size first
//     and again while reading (a file that grows, or a size the system
//     reports as 0), so an endless file never exhausts memory;
//   * the file is read in pieces of at most `read_piece_bytes`, each counted
//     in the caller's meter when given, so that a long read stops between
//     two pieces.

// The most bytes of one input file read whole: 64 MiB.
inline constexpr std::size_t max_file_bytes = std::size_t{64} << 20;

// The most bytes `read_file` reads at once: 4 MiB.
inline constexpr std::size_t read_piece_bytes = std::size_t{4} << 20;

// A text longer than two of these is checked for UTF-8 in pieces of about
// this many bytes, in parallel (see `valid_utf8`); a shorter one whole.
inline constexpr std::size_t utf8_piece_bytes = std::size_t{1} << 20;

// The `Io` error of a path holding a NUL byte, or nothing.
std::optional<error::Error> nul_in_path(const std::filesystem::path& path);

// ---- descriptors and writing ----------------------------------------------

// An open file descriptor, closed when dropped: no path that leaves a
// function early forgets it.
class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the descriptor now: 0, or the errno of a failed close (a write
    // the system kept back and could not make). Never tried twice: the
    // descriptor is gone either way.
    int close() noexcept;

private:
    int fd_ = -1;
};

// Writes the whole of `data` to `fd`, a write that a signal interrupted
// tried again: 0, or the errno of the write that failed, when `written`
// (if given) holds the bytes that went out before it.
int write_all(int fd, std::string_view data, std::size_t* written = nullptr);

// A file written under a name of its own in the folder of the file it
// replaces, then renamed over it: readers of `target` find the old file or
// the whole new one, never part of it. Dropped before `commit`, the new
// file is closed and removed, and `target` stays as it was. Errors name
// `shown`, the path the caller was given.
class Replacement {
public:
    // A new file beside `target` named ".{name}.tmp-{process}-{n}", a name
    // no other writer of this process or another one takes.
    static error::Result<Replacement> beside(const std::filesystem::path& target, const std::filesystem::path& shown);
    // The new file `temp` (made, not opened: it must not exist yet).
    static error::Result<Replacement> at(std::filesystem::path temp, std::filesystem::path target,
                                         const std::filesystem::path& shown);
    Replacement(Replacement&& other) noexcept
        : fd_(std::move(other.fd_)), temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)),
          shown_(std::move(other.shown_)) {}
    Replacement& operator=(Replacement&&) = delete;
    ~Replacement();

    int fd() const noexcept { return fd_.get(); }
    // The `Io` error of `errnum`, naming the caller's path.
    error::Error failed(int errnum) const;
    // Closes the new file (a failed close is an error: what it held may be
    // lost) and renames it over `target`.
    error::Result<void> commit();
    // Renames the new file over `target` and hands its descriptor on, open
    // for more writing.
    error::Result<Fd> commit_open();

private:
    Replacement(Fd fd, std::filesystem::path temp, std::filesystem::path target, std::filesystem::path shown)
        : fd_(std::move(fd)), temp_(std::move(temp)), target_(std::move(target)), shown_(std::move(shown)) {}
    error::Result<void> rename();

    Fd fd_;
    std::filesystem::path temp_;  // empty once renamed
    std::filesystem::path target_;
    std::filesystem::path shown_;
};

// A file opened by `open_with`: its descriptor and what fstat said of it
// once it was open.
struct Opened {
    Fd fd;
    struct stat st;
};
// Opens `path` with open(2)'s `flags` and `mode` and asks fstat about it; on
// either failure the `Io` error names the path (and no descriptor is left
// open).
error::Result<Opened> open_with(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Opens a regular file for reading without blocking; the descriptor with
// what fstat said of the file, or the `Io` error naming the path.
error::Result<Opened> open_regular(const std::filesystem::path& path);

// The whole content of a regular file of at most `limit` bytes.
error::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = max_file_bytes);
// The same, counting the bytes of each piece read in `meter`: stopped once
// it has halted, what was read released (or handed to the thread's
// deferring release, see reclaim::release_later).
halt::Outcome<std::string> read_file(const std::filesystem::path& path, std::size_t limit, halt::Meter& meter);

}  // namespace fileio
