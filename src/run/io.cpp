// src/run/io.cpp — file errors and UTF-8 checks.
#include "run/io.hpp"

#include <cstring>

#include "text/utf8.hpp"

namespace run {

bool valid_utf8(std::string_view s) { return text::valid_utf8(s); }

std::string lossy_utf8(std::string_view s) { return text::lossy_utf8(s); }

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

error::Error io(const std::filesystem::path& path, std::string reason) {
    return error::Error::io(path_text(path), std::move(reason));
}

error::Error io(const std::filesystem::path& path, int errnum) {
    char buf[256];
    // The GNU strerror_r returns the message (possibly not in buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return io(path, std::string(msg));
}

}  // namespace run
