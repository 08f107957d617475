// src/text/date.hpp — the calendar date and time of day of a moment.
#pragma once

#include <cstdint>
#include <string>

namespace text {

// A UTC calendar date and time of day.
struct UtcTime {
    std::string date;  // "YYYY-MM-DD" (year zero-padded to at least 4 digits)
    std::string time;  // "HH:MM:SS"
};

// The proleptic Gregorian date and time of `seconds` after
// 1970-01-01T00:00:00Z (negative counts as 0).
UtcTime utc_from_seconds(std::int64_t seconds);

}  // namespace text
