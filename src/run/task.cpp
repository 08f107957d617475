// src/run/task.cpp — date-time values of the task table.
#include "run/task.hpp"

namespace run {
namespace {

// Reads exactly n digits at s[i] into v.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int& v) {
    // Needs i <= s.size(), or the unsigned subtraction would wrap; the helpers keep this by moving
    // i only past characters they have matched.
    if (s.size() - i < n) return false;
    v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const char c = s[i + k];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    // The position moves only once all n digits are read; on failure i stays put, though v may
    // hold a partial number.
    i += n;
    return true;
}

// Steps past c if it is next and otherwise leaves i alone, so alternatives can be chained with ||.
bool lit(std::string_view s, std::size_t& i, char c) {
    if (i < s.size() && s[i] == c) {
        ++i;
        return true;
    }
    return false;
}

bool date(std::string_view s, std::size_t& i) {
    int y = 0, m = 0, d = 0;
    if (!digits(s, i, 4, y) || !lit(s, i, '-') || !digits(s, i, 2, m) || !lit(s, i, '-') || !digits(s, i, 2, d))
        return false;
    // The month must be checked before it indexes the table below.
    if (m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, so 1900-02-29 meets a limit of 28 and is refused.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int limit = days[m - 1] + (m == 2 && leap ? 1 : 0);
    return d <= limit;
}

bool time(std::string_view s, std::size_t& i) {
    int h = 0, m = 0, sec = 0;
    if (!digits(s, i, 2, h) || !lit(s, i, ':') || !digits(s, i, 2, m) || !lit(s, i, ':') || !digits(s, i, 2, sec))
        return false;
    // Second 60 is let through for leap seconds, at any hour and minute.
    if (h > 23 || m > 59 || sec > 60) return false;
    if (lit(s, i, '.')) {
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        // A point needs at least one digit after it: 07:32:00. is refused, 07:32:00.5 accepted.
        if (i == start) return false;
    }
    return true;
}

bool offset(std::string_view s, std::size_t& i) {
    if (lit(s, i, 'Z') || lit(s, i, 'z')) return true;
    if (!(lit(s, i, '+') || lit(s, i, '-'))) return true;  // none: local
    int h = 0, m = 0;
    if (!digits(s, i, 2, h) || !lit(s, i, ':') || !digits(s, i, 2, m)) return false;
    return h <= 23 && m <= 59;
}

}  // namespace

std::optional<std::string_view> datetime_text(const json::Value& v) {
    const json::Object* o = v.if_object();
    // The size test comes first, so at(0) is reached only when there is a member.
    if (!o || o->size() != 1 || o->at(0).key != datetime_key) return std::nullopt;
    const std::string* s = o->at(0).value.if_string();
    if (!s) return std::nullopt;
    // The view borrows the string's characters and is valid only while that string lives
    // unchanged.
    return std::string_view(*s);
}

bool is_toml_datetime(std::string_view s) {
    std::size_t i = 0;
    // A colon at index 2 marks a local time such as 07:32:00, since a date has a year digit there.
    // No offset is read, so 07:32:00Z fails the end test.
    if (s.size() >= 3 && s[2] == ':') return time(s, i) && i == s.size();
    if (!date(s, i)) return false;
    if (i == s.size()) return true;
    if (!(lit(s, i, 'T') || lit(s, i, 't') || lit(s, i, ' '))) return false;
    if (!time(s, i)) return false;
    if (!offset(s, i)) return false;
    // A missing offset passes without moving i, so trailing text is caught here:
    // 1979-05-27T07:32:00x stops at 19 of 20 characters.
    return i == s.size();
}

}  // namespace run
