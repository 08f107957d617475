// src/text/date.cpp — the civil date of a count of seconds.
#include "text/date.hpp"

#include "text/text.hpp"

namespace text {

UtcTime utc_from_seconds(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const std::int64_t days = seconds / 86400;
    const std::int64_t sod = seconds % 86400;
    // Civil date from days since 1970-01-01 (eras of 400 years starting on
    // 1 March, so that the leap day ends a year).
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    UtcTime t;
    t.date = fmt("{:04}-{:02}-{:02}", y, m, d);
    t.time = fmt("{:02}:{:02}:{:02}", sod / 3600, sod / 60 % 60, sod % 60);
    return t;
}

}  // namespace text
