// src/json/sorted.hpp — a JSON text rewritten compactly with the members of
// every object in ascending byte order of their names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halt/ask.hpp"
#include "json/read.hpp"

namespace json {

// An object whose members, written, take at most this many bytes is put in
// key order through a copy of them; a longer one (a few members holding
// large arrays) by rotations in place, never copied aside.
inline constexpr std::size_t sorted_copy_bytes = std::size_t{1} << 20;

// The compact form of the JSON text with the members of every object in
// ascending byte order of their names (a repeated name keeps its last
// value), numbers and texts by the writer's rules: exactly what reading the
// text into a value, `sort_keys` and `to_text` would give, or the reader's
// error for a text that does not read. The value is never built: a number
// already in the writer's form is copied as it stands, and a large member
// (an array of millions of numbers) is moved in place, never copied aside.
// Asks `until` (when set) once per `text_step` bytes of text read (a line
// of hundreds of MB takes seconds): stopped once it has answered true.
ReadOutcome<std::string> sorted_text_until(std::string_view text, const halt::Ask& until);

}  // namespace json
