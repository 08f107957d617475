// src/compact/touchstone/file.cpp — bounded reads, whole-file replacement.
#include "compact/touchstone/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <optional>

#include "checked/memory.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "fileio/fileio.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

using fileio::io;

bool is_link(const std::filesystem::path& path) {
    struct stat link;
    return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
}

// What a chain of symbolic links from `path` ends at (a relative link read
// from its own folder); nothing after 40 links, the system's own limit.
std::optional<std::filesystem::path> last_of_links(std::filesystem::path path) {
    for (int links = 0; links < 40; ++links) {
        if (!is_link(path)) return path;
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return std::nullopt;
}

}  // namespace

error::Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(read_text(path, max_bytes, never));
}

halt::Outcome<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     halt::Meter& progress) {
    TAV_TRY(text, fileio::read_file(path, static_cast<std::size_t>(max_bytes), progress));
    const auto valid = fileio::valid_utf8(*text, progress);
    if (valid.stopped()) {
        // Stopped: the text goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(*text); });
        return halt::stopped;
    }
    if (!*valid) return error::fail(io(path, std::string("stream did not contain valid UTF-8")));
    return std::move(*text);
}

error::Result<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(replace_file(path, pieces, never));
}

halt::Outcome<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces,
                                 halt::Meter& progress) {
    if (auto e = fileio::nul_in_path(path)) return error::fail(std::move(*e));
    // A symbolic link is followed: the file it names is replaced, the link
    // stays.
    std::filesystem::path target = path;
    struct stat st;
    bool exists = false;
    if (::stat(path.c_str(), &st) == 0) {
        exists = true;
        if (!S_ISREG(st.st_mode)) {
            // The input reader's refusal names what the path is (a folder, a
            // FIFO, a device); nothing is written.
            TAV_TRY_VOID(fileio::open_regular(path));  // it became a regular file meanwhile
        }
        if (is_link(path)) {
            std::error_code ec;
            const auto resolved = std::filesystem::canonical(path, ec);
            if (!ec) target = resolved;
        }
    } else if (const int e = errno; is_link(path)) {
        // A link that names no file yet: the file it names is made, as
        // writing through the link would make it, and the link stays. A
        // loop of links is refused as opening it would be.
        if (e != ENOENT) return error::fail(io(path, e));
        const auto named = last_of_links(path);
        if (!named) return error::fail(io(path, ELOOP));
        target = *named;
    }
    TAV_TRY(replacement, fileio::Replacement::beside(target, path));
    // The replacement keeps the permissions of the file it replaces.
    if (exists && ::fchmod(replacement->fd(), st.st_mode & 07777) != 0) return error::fail(replacement->failed(errno));
    for (const std::string& piece : pieces) {
        // At most a question's worth of bytes a write; a stop drops the new
        // file, the target stays as it was.
        for (std::size_t at = 0; at < piece.size(); at += poll_bytes) {
            const std::string_view part = std::string_view(piece).substr(at, poll_bytes);
            if (const int e = fileio::write_all(replacement->fd(), part); e != 0)
                return error::fail(replacement->failed(e));
            if (progress.add(static_cast<double>(part.size()))) return halt::stopped;
        }
    }
    return replacement->commit();
}

error::Result<Touchstone> Touchstone::read(const std::filesystem::path& path) {
    TAV_TRY(text, read_text(path, max_file_bytes));
    const std::string name = fileio::path_text(path);
    return parse_named(*text, ports_from_name(path), name);
}

halt::Outcome<Touchstone> Touchstone::read_until(const std::filesystem::path& path, const halt::Ask& until) {
    halt::Meter progress(until, poll_bytes);
    TAV_TRY(text, read_text(path, max_file_bytes, progress));
    const std::string name = fileio::path_text(path);
    auto t = parse_counted(*text, ports_from_name(path), name, progress);
    if (progress.stopped()) {
        // Stopped: the text goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(*text); });
        return halt::stopped;
    }
    return t;
}

}  // namespace compact::touchstone
