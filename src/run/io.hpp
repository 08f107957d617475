// src/run/io.hpp — file errors of the run module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace run {

// The `Io` error of a failed file operation on `path`: the path written as
// text (bytes that are not UTF-8 shown as U+FFFD) and the operating system's
// message for `errnum` (an errno value).
error::Error io(const std::filesystem::path& path, int errnum);
// The same with a reason of the caller's.
error::Error io(const std::filesystem::path& path, std::string reason);

// A path written as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are valid UTF-8.
bool valid_utf8(std::string_view bytes);

}  // namespace run
