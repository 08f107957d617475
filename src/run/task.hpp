// src/run/task.hpp — the task table of a job, the same whatever the format.
//
// The task is a `json::Value` object holding only these kinds:
//   String, Int (signed 64-bit), Float (double, possibly non-finite from a
//   TOML file), Bool, Array (any mix, nested freely), Object (a table), and
//   a date-time.
// A date-time is held as an object with exactly one member, the reserved key
// `datetime_key`, whose value is the date-time's text in TOML notation
// (1979-05-27T07:32:00Z, 1979-05-27 07:32:00.5, 1979-05-27, 07:32:00, ...).
// In JSON and YAML documents a mapping whose first key is the reserved key
// becomes such a value, and its text must be a TOML date-time; a TOML file's
// date-times land in the same form. Every other object is a table.
// Every object of the task, at every depth, holds each key once and lists
// its keys in ascending byte order. Null never occurs.
#pragma once

#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace run {

inline constexpr std::string_view datetime_key = "$__toml_private_datetime";

// The text of a date-time value, or nothing when `v` is not one.
std::optional<std::string_view> datetime_text(const json::Value& v);

// Whether `text` is a date-time in TOML notation: an offset date-time, a
// local date-time, a local date or a local time (fractions of a second
// allowed, 'T', 't' or one blank between date and time, 'Z', 'z' or ±HH:MM
// as offset), with every field in its range.
bool is_toml_datetime(std::string_view text);

}  // namespace run
