// src/compact/touchstone/file.cpp — bounded reads, whole-file replacement.
#include "compact/touchstone/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "pool/pool.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace compact::touchstone {

namespace {

std::string os_message(int errnum) {
    char buf[256];
    return std::string(strerror_r(errnum, buf, sizeof buf));
}

error::Error io(const std::filesystem::path& path, std::string reason) {
    return error::Error::io(path_text(path), std::move(reason));
}
error::Error io(const std::filesystem::path& path, int errnum) { return io(path, os_message(errnum)); }

bool holds_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

constexpr const char* nul_reason = "the path contains a NUL byte";

// Large texts are checked in pieces in parallel, cut before an ASCII byte
// (never inside a sequence); the pieces depend on the text only.
bool valid_utf8_parallel(std::string_view s) {
    constexpr std::size_t piece = std::size_t{1} << 20;
    if (s.size() <= 2 * piece) return text::valid_utf8(s);
    std::vector<std::size_t> cuts{0};
    for (std::size_t at = piece; at < s.size(); at += piece) {
        while (at < s.size() && static_cast<unsigned char>(s[at]) >= 0x80 && at - cuts.back() < 2 * piece) ++at;
        if (at >= s.size()) break;
        if (static_cast<unsigned char>(s[at]) >= 0x80) return text::valid_utf8(s);  // no ASCII byte near: one pass
        cuts.push_back(at);
    }
    cuts.push_back(s.size());
    std::vector<char> ok(cuts.size() - 1, 0);
    pool::for_each_index(ok.size(), [&](std::size_t i) {
        ok[i] = text::valid_utf8(s.substr(cuts[i], cuts[i + 1] - cuts[i])) ? 1 : 0;
    });
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// Closes a descriptor when dropped.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

error::Result<FileText> read_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
    if (holds_nul(path)) return error::fail(io(path, nul_reason));
    Fd f;
    // Non-blocking, so that opening a FIFO never waits for a writer.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f.fd < 0) return error::fail(io(path, errno));
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return error::fail(io(path, errno));
    if (S_ISDIR(st.st_mode)) return error::fail(io(path, EISDIR));
    if (!S_ISREG(st.st_mode)) return error::fail(io(path, "not a regular file (a device, FIFO or socket)"));
    const auto too_large = [&] {
        return io(path, text::fmt("the file is larger than {} bytes, the most a Touchstone file may hold", max_bytes));
    };
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return error::fail(too_large());
    FileText text;
    try {
        // One byte more than the size shows the end without growing; a file
        // that grew meanwhile is read on, within the bound.
        text.capacity = static_cast<std::size_t>(st.st_size) + 1;
        text.data = std::make_unique_for_overwrite<char[]>(text.capacity);
        while (true) {
            if (text.size == text.capacity) {
                if (text.capacity > max_bytes) break;
                const std::size_t grown = std::min<std::uint64_t>(max_bytes + 1, text.capacity * 2);
                auto bigger = std::make_unique_for_overwrite<char[]>(grown);
                std::memcpy(bigger.get(), text.data.get(), text.size);
                text.data = std::move(bigger);
                text.capacity = grown;
            }
            const ssize_t n = ::read(f.fd, text.data.get() + text.size, text.capacity - text.size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return error::fail(io(path, errno));
            }
            if (n == 0) break;
            text.size += static_cast<std::size_t>(n);
        }
        if (text.size > max_bytes) return error::fail(too_large());
    } catch (const std::bad_alloc&) {
        return error::fail(io(path, ENOMEM));
    }
    if (!valid_utf8_parallel(text.view())) return error::fail(io(path, "stream did not contain valid UTF-8"));
    return text;
}

error::Result<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces) {
    if (holds_nul(path)) return error::fail(io(path, nul_reason));
    // A symbolic link is followed: the file it names is replaced, the link
    // stays.
    std::filesystem::path target = path;
    struct stat st;
    bool exists = false;
    if (::stat(path.c_str(), &st) == 0) {
        exists = true;
        if (S_ISDIR(st.st_mode)) return error::fail(io(path, EISDIR));
        if (!S_ISREG(st.st_mode)) return error::fail(io(path, "not a regular file (a device, FIFO or socket)"));
        struct stat link;
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            std::error_code ec;
            const auto resolved = std::filesystem::canonical(path, ec);
            if (!ec) target = resolved;
        }
    }
    static std::atomic<unsigned long> made{0};
    const std::filesystem::path folder = target.parent_path();
    Fd f;
    std::filesystem::path temp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = "." + target.filename().native() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(made.fetch_add(1));
        temp = folder.empty() ? std::filesystem::path(name) : folder / name;
        f.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f.fd >= 0 || errno != EEXIST) break;
    }
    if (f.fd < 0) return error::fail(io(path, errno));
    const auto fail = [&](int e) {
        ::close(f.fd);
        f.fd = -1;
        ::unlink(temp.c_str());
        return error::fail(io(path, e));
    };
    // The replacement keeps the permissions of the file it replaces.
    if (exists && ::fchmod(f.fd, st.st_mode & 07777) != 0) return fail(errno);
    for (const std::string& piece : pieces) {
        const char* p = piece.data();
        std::size_t left = piece.size();
        while (left > 0) {
            const ssize_t n = ::write(f.fd, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    const int closed = ::close(f.fd);
    f.fd = -1;
    if (closed != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return error::fail(io(path, e));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return error::fail(io(path, e));
    }
    return {};
}

error::Result<Touchstone> Touchstone::read(const std::filesystem::path& path) {
    auto text = read_text(path, max_file_bytes);
    if (!text) return error::fail(std::move(text.error()));
    const std::string name = path_text(path);
    return parse_named(text->view(), ports_from_name(path), name);
}

}  // namespace compact::touchstone
