// src/compact/touchstone/file.hpp — files of the Touchstone layer: reading a
// bounded regular file as UTF-8 text, replacing a file whole, and paths as
// text for messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compact/touchstone/touchstone.hpp"
#include "error/error.hpp"

namespace compact::touchstone {

// A path written as text, bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The bytes of a file, read into memory that was not initialised first.
struct FileText {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// The whole content of a regular file of at most `max_bytes` bytes, checked
// to be UTF-8. FIFOs, devices and folders are refused without reading (a
// FIFO is never waited on), and so is a path holding a NUL byte.
error::Result<FileText> read_text(const std::filesystem::path& path, std::uint64_t max_bytes);

// Writes the concatenated pieces to a new file in the target's folder and
// renames it over the target, so that a failure at any point leaves the old
// file as it was. A target that exists but isn't a regular file is refused.
error::Result<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces);

// The text of a record in pieces (head, data chunks, tail) whose
// concatenation is `Touchstone::write`'s text.
error::Result<std::vector<std::string>> render(const Touchstone& t, std::optional<std::size_t> significant_digits);

}  // namespace compact::touchstone
