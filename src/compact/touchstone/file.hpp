// src/compact/touchstone/file.hpp — files of the Touchstone layer: reading a
// bounded regular file as UTF-8 text and replacing a file whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compact/touchstone/reader.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "error/error.hpp"
#include "halt/outcome.hpp"

namespace compact::touchstone {

// The whole content of a regular file of at most `max_bytes` bytes (read by
// the system's one input-file reader: paths with NUL bytes, FIFOs, devices
// and folders are refused), checked to be UTF-8.
error::Result<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes);
// The same, the read and the UTF-8 check counted in `progress`: stopped
// once it says stop.
halt::Outcome<std::string> read_text(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     halt::Meter& progress);

// Writes the concatenated pieces to a new file in the target's folder and
// renames it over the target, so that a failure at any point leaves the old
// file as it was. A target that exists but isn't a regular file is refused.
error::Result<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces);
// The same, the bytes written counted in `progress`: stopped once it says
// stop, the new file removed and the target as it was.
halt::Outcome<void> replace_file(const std::filesystem::path& path, std::span<const std::string> pieces,
                                 halt::Meter& progress);

// The text of a record in pieces (head, data chunks, tail) whose
// concatenation is `Touchstone::write`'s text.
error::Result<std::vector<std::string>> render(const Touchstone& t, std::optional<std::size_t> significant_digits);
// The same, the text rendered counted in `progress`: stopped once it says
// stop.
halt::Outcome<std::vector<std::string>> render(const Touchstone& t, std::optional<std::size_t> significant_digits,
                                               halt::Meter& progress);

}  // namespace compact::touchstone
