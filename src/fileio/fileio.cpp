// src/fileio/fileio.cpp — file errors, UTF-8 checks, reading input files and
// writing files whole.
#include "fileio/fileio.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "checked/memory.hpp"
#include "checked/room.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace fileio {

bool valid_utf8(std::string_view s) { return text::valid_utf8(s); }

// The pieces are cut before a byte that starts a sequence (never inside
// one), so they depend on the text only and are all valid exactly when the
// whole is. Valid text starts a sequence at least every 4 bytes: a longer
// run of continuation bytes is not UTF-8.
halt::Outcome<bool> valid_utf8(std::string_view s, halt::Meter& meter) {
    constexpr std::size_t piece = utf8_piece_bytes;
    if (s.size() <= 2 * piece) {
        const bool ok = text::valid_utf8(s);
        if (meter.add(static_cast<double>(s.size()))) return halt::stopped;
        return ok;
    }
    std::vector<std::size_t> cuts{0};
    for (std::size_t at = piece; at < s.size(); at += piece) {
        for (std::size_t run = 0; at < s.size() && text::continues_utf8(s[at]); ++at)
            if (++run > 3) return false;
        if (at < s.size()) cuts.push_back(at);
    }
    cuts.push_back(s.size());
    std::vector<char> ok(cuts.size() - 1, 0);
    const bool checked = pool::for_batches(
        ok.size(), 1, read_piece_bytes / piece,
        [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ok[i] = text::valid_utf8(s.substr(cuts[i], cuts[i + 1] - cuts[i])) ? 1 : 0;
        },
        [&](std::size_t b, std::size_t e) { return !meter.add(static_cast<double>(cuts[e] - cuts[b])); });
    if (!checked) return halt::stopped;
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

error::Error io(const std::filesystem::path& path, std::string reason) {
    return error::Error::io(path_text(path), std::move(reason));
}

namespace {

// The system's message for an error number.
std::string errno_text(int errnum) {
    char buf[256];
    // The GNU strerror_r returns the message (possibly not in buf).
    return std::string(strerror_r(errnum, buf, sizeof buf));
}

}  // namespace

error::Error io(const std::filesystem::path& path, int errnum) { return io(path, errno_text(errnum)); }

namespace {

// What a file that is not a regular one is, for the message.
const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::optional<error::Error> nul_in_path(const std::filesystem::path& path) {
    if (path.native().find('\0') == std::string::npos) return std::nullopt;
    return io(path, std::string("the path holds a NUL byte, which no file name can"));
}

error::Result<Opened> open_with(const std::filesystem::path& path, int flags, mode_t mode) {
    Fd fd(::open(path.c_str(), flags, mode));
    if (!fd) return error::fail(io(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error::fail(io(path, errno));
    return Opened{std::move(fd), st};
}

error::Result<Opened> open_regular(const std::filesystem::path& path) {
    if (auto e = nul_in_path(path)) return error::fail(std::move(*e));
    // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer (and
    // is then refused); on a regular file the flag changes nothing.
    TAV_TRY(opened, open_with(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const struct stat& st = opened->st;
    if (!S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) return error::fail(io(path, EISDIR));
        return error::fail(io(path, text::fmt("is {}, not a regular file", file_kind(st.st_mode))));
    }
    return std::move(*opened);
}

error::Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
    halt::Meter never({}, static_cast<double>(read_piece_bytes));
    return halt::unstopped(read_file(path, limit, never));
}

halt::Outcome<std::string> read_file(const std::filesystem::path& path, std::size_t limit, halt::Meter& meter) {
    TAV_TRY(opened, open_regular(path));
    const int fd = opened->fd.get();
    const struct stat& st = opened->st;
    auto too_large = [&] {
        return io(path, text::fmt("holds more than {} bytes, the most an input file may hold", limit));
    };
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit) return error::fail(too_large());
    std::string text;
    std::size_t asked = 0;  // the room last asked for
    try {
        // Read straight into the text, never initialised first: room for the
        // size the file reports and one byte more, which tells a file of
        // exactly that size from one that grew (or that reports 0), then
        // doubled as needed up to one byte beyond the limit.
        std::size_t size = 0;
        std::size_t capacity = std::min<std::size_t>(
            limit, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : std::size_t{65535}) + 1;
        while (true) {
            ssize_t n = 0;
            int e = 0;
            asked = capacity;
            checked::fill_room(text, capacity, [&](char* p, std::size_t) noexcept {
                n = ::read(fd, p + size, std::min(capacity - size, read_piece_bytes));
                e = errno;
                return size + (n > 0 ? static_cast<std::size_t>(n) : 0);
            });
            if (n < 0) {
                if (e == EINTR) continue;
                return error::fail(io(path, e));
            }
            if (n == 0) break;
            size += static_cast<std::size_t>(n);
            if (size > limit) return error::fail(too_large());
            if (meter.add(static_cast<double>(n))) {
                opened->fd.close();
                reclaim::release_later([&] { return std::move(text); });
                return halt::stopped;
            }
            if (size == capacity) capacity = capacity > limit / 2 ? limit + 1 : capacity * 2;
        }
    } catch (const std::bad_alloc&) {
        return error::fail(
            io(path, text::fmt("{}: its text, read whole, needs {}", errno_text(ENOMEM), text::bytes(asked))));
    }
    return text;
}

int Fd::close() noexcept {
    if (fd_ < 0) return 0;
    const int closed = ::close(std::exchange(fd_, -1));
    return closed == 0 ? 0 : errno;
}

int write_all(int fd, std::string_view data, std::size_t* written) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            if (written != nullptr) *written = done;
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written != nullptr) *written = done;
    return 0;
}

namespace {

// A new file for writing, or -1 with errno set (EEXIST when the name is taken).
int make_new(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

}  // namespace

error::Result<Replacement> Replacement::beside(const std::filesystem::path& target,
                                               const std::filesystem::path& shown) {
    static std::atomic<unsigned long> made{0};
    const std::filesystem::path folder = target.parent_path();
    // A name taken meanwhile (a file left by a process of the same id) is
    // passed over, a hundred times at most.
    int e = EEXIST;
    for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
        const std::string name = "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(made.fetch_add(1));
        std::filesystem::path temp = folder.empty() ? std::filesystem::path(name) : folder / name;
        Fd fd(make_new(temp));
        e = errno;
        if (fd) return Replacement(std::move(fd), std::move(temp), target, shown);
    }
    return error::fail(io(shown, e));
}

error::Result<Replacement> Replacement::at(std::filesystem::path temp, std::filesystem::path target,
                                           const std::filesystem::path& shown) {
    Fd fd(make_new(temp));
    if (!fd) return error::fail(io(shown, errno));
    return Replacement(std::move(fd), std::move(temp), std::move(target), shown);
}

Replacement::~Replacement() {
    if (temp_.empty()) return;
    fd_.close();
    ::unlink(temp_.c_str());
}

error::Error Replacement::failed(int errnum) const { return io(shown_, errnum); }

error::Result<void> Replacement::rename() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return error::fail(failed(errno));
    temp_.clear();
    return {};
}

error::Result<void> Replacement::commit() {
    if (const int e = fd_.close(); e != 0) return error::fail(failed(e));
    return rename();
}

error::Result<Fd> Replacement::commit_open() {
    TAV_TRY_VOID(rename());
    return std::move(fd_);
}

}  // namespace fileio
