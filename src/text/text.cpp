// src/text/text.cpp — number forms and template filling.
#include "text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

namespace text {
namespace {

// Splits a shortest scientific form "d.ddde±x" into its digits and the
// decimal exponent of the first digit.
struct Digits {
    bool negative = false;
    std::string digits;  // no leading zeros except for the value 0
    // For example, 12.5 is held as digits "125" with exponent 1.
    int exponent = 0;    // value = 0.d1d2d3... * 10^(exponent + 1)
};

// Expects the output of `std::to_chars` and does not validate it: "-1.25e-07" becomes negative,
// digits "125", exponent -7. Special values must be filtered out before, as their letters would be
// taken for digits.
Digits split_scientific(std::string_view s) {
    Digits d;
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') {
        d.negative = true;
        ++i;
    }
    for (; i < s.size() && s[i] != 'e'; ++i)
        if (s[i] != '.') d.digits.push_back(s[i]);
    if (i < s.size()) {
        ++i;  // 'e'
        int sign = 1;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            if (s[i] == '-') sign = -1;
            ++i;
        }
        int e = 0;
        for (; i < s.size(); ++i) e = e * 10 + (s[i] - '0');
        d.exponent = sign * e;
    }
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    return d;
}

// Writes digits d1 d2 ... with the value d1.d2d3... * 10^exponent as a plain
// decimal without exponent.
std::string plain(const Digits& d) {
    std::string out;
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    const int e = d.exponent;
    // There are -e - 1 zeros between the point and the first digit: 0.00125 has exponent -3, so
    // "0." is followed by "00" and "125".
    if (e < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-e - 1), '0');
        out += d.digits;
    } else if (e + 1 >= n) {
        // The digits end at or before the units place, so zeros fill the gap: "12" with exponent 3
        // gets two and becomes "1200".
        out += d.digits;
        out.append(static_cast<std::size_t>(e + 1 - n), '0');
    } else {
        // The point falls inside the digits, after the first e + 1 of them: "1234" with exponent 1
        // becomes "12.34".
        out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
        out.push_back('.');
        out.append(d.digits, static_cast<std::size_t>(e + 1), std::string::npos);
    }
    return out;
}

// Handles the values that have no digits, and returns false with `out` untouched for finite ones.
// The number writers call it first. The sign of a NaN is dropped.
bool special(double x, std::string& out) {
    if (std::isnan(x)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(x)) {
        out = x > 0 ? "inf" : "-inf";
        return true;
    }
    return false;
}

template <class F>
std::string shortest(F x) {
    std::string out;
    if (special(static_cast<double>(x), out)) return out;
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    // The shortest scientific form of a double takes at most 24 characters, so the buffer can't
    // run out and the error code isn't looked at.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return plain(split_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))));
}

// Writes digits d1 d2 ... with the value d1.d2d3... * 10^exponent with an
// exponent: "1e-300", "-2.5e20".
std::string exponential(const Digits& d) {
    std::string out;
    if (d.negative) out.push_back('-');
    // Relies on there being at least one digit; zero has the single digit "0".
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
}

// Parses "{:.N}" / "{:.Ne}" specs: returns the decimals or -1.
int precision_of(std::string_view spec, bool& exponent) {
    exponent = false;
    // The shortest usable spec is a point and one digit, such as ".3".
    if (spec.size() < 2 || spec[0] != '.') return -1;
    std::size_t end = spec.size();
    if (spec.back() == 'e') {
        exponent = true;
        --end;
    }
    int n = 0;
    // The spec ".e" has a suffix but no digits and is turned down here.
    if (end <= 1) return -1;
    for (std::size_t i = 1; i < end; ++i) {
        if (spec[i] < '0' || spec[i] > '9') return -1;
        n = n * 10 + (spec[i] - '0');
        // Checking after each digit keeps `n` from overflowing on a long spec and bounds the
        // buffers that `fixed` and `sci` allocate for it.
        if (n > 300) return -1;
    }
    return n;
}

std::string number_with(double x, std::string_view spec) {
    if (spec.empty()) return num(x);
    if (spec == "?") return debug_num(x);
    bool exponent = false;
    const int n = precision_of(spec, exponent);
    // A spec that isn't understood falls back to the shortest form instead of failing.
    if (n < 0) return num(x);
    return exponent ? sci(x, n) : fixed(x, n);
}

std::string complex_with(std::complex<double> z, std::string_view spec) {
    std::string out = number_with(z.real(), spec);
    const double im = z.imag();
    // NaN is written apart so that its sign bit never shows.
    if (std::isnan(im)) {
        out += "+NaNi";
        return out;
    }
    // The sign is written here and the magnitude after it, so exactly one sign joins the parts:
    // (1, -2) gives "1-2i". Using the sign bit keeps a negative zero as "-0i".
    out.push_back(std::signbit(im) ? '-' : '+');
    out += number_with(std::fabs(im), spec);
    out.push_back('i');
    return out;
}

}  // namespace

std::string num(double x) { return shortest(x); }
std::string num(float x) { return shortest(x); }

std::string fixed(double x, int decimals) {
    std::string out;
    if (special(x, out)) return out;
    if (decimals < 0) decimals = 0;
    // The largest double has 309 digits before the point, so 400 extra characters cover them with
    // the sign and the point.
    std::vector<char> buf(static_cast<std::size_t>(decimals) + 400);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    return std::string(buf.data(), r.ptr);
}

std::string sci(double x, int decimals) {
    std::string out;
    if (special(x, out)) return out;
    if (decimals < 0) decimals = 0;
    // Beyond the decimals only the sign, the first digit, the point and an exponent such as
    // "e-308" need room.
    std::vector<char> buf(static_cast<std::size_t>(decimals) + 32);
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::scientific, decimals);
    std::string_view s(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    const std::size_t e = s.find('e');
    out.assign(s.substr(0, e));
    out.push_back('e');
    // `std::to_chars` writes the exponent with a sign and at least two digits. The plus and the
    // leading zeros are dropped, but the last digit stays: "1.50e+07" becomes "1.50e7" and
    // "1.50e+00" becomes "1.50e0".
    std::size_t i = e + 1;
    if (s[i] == '-') out.push_back('-');
    if (s[i] == '+' || s[i] == '-') ++i;
    while (i + 1 < s.size() && s[i] == '0') ++i;
    out.append(s.substr(i));
    return out;
}

std::string bytes(std::uint64_t n) {
    if (n < 1000) return fmt("{} bytes", n);
    static constexpr const char* units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(n) / 1000;
    std::size_t u = 0;
    // Rounded to one decimal first, so that 999.96 kB reads "1.0 MB".
    while (u + 1 < std::size(units) && std::round(v * 10) / 10 >= 1000) {
        // The unrounded value is divided, so rounding in the loop test doesn't build up: 999960
        // bytes go from 999.96 to 0.99996, which `fixed` writes as "1.0".
        v /= 1000;
        ++u;
    }
    return fixed(v, 1) + " " + units[u];
}

std::string bytes_or_more(std::optional<std::uint64_t> n) {
    // The largest 64-bit value, about 18.4 EB, is read as "too many to count", the same as no
    // count at all.
    if (!n || *n == UINT64_MAX) return "more than 18 EB";
    return bytes(*n);
}

std::string either(std::span<const std::string_view> names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names give "a, b or c", two give "a or b", and a single one stands alone. An empty
        // list gives an empty string.
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// Uses an exponent whatever the size: 250 gives "2.5e2" and zero gives "0e0".
std::string exponent(double x) {
    std::string out;
    if (special(x, out)) return out;
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    return exponential(split_scientific(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf))));
}

std::string brief(double x) {
    const double a = std::fabs(x);
    // Plain digits are kept from 1e-6 up to but not including 1e9, where they stay short of long
    // runs of zeros; 1234567890 becomes "1.23e9". NaN and the infinities fail the range test and
    // are handled inside `sci`.
    return a == 0 || (a >= 1e-6 && a < 1e9) ? num(x) : sci(x, 2);
}

std::string debug_num(double x) {
    std::string out;
    if (special(x, out)) return out;
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    Digits d = split_scientific(s);
    // 0.0001 has exponent -4 and stays plain, while 0.00001 becomes "1e-5"; at the other end, 1e16
    // is the first power of ten written with an exponent.
    if (d.exponent < -4 || d.exponent >= 16) return exponential(d);
    out = plain(d);
    // A whole number gets ".0" so that it still reads as floating point: 3 gives "3.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string complex(std::complex<double> z) { return complex_with(z, {}); }

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    static const char* hex = "0123456789abcdef";
    // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, don't compare
    // below 0x20 as negative values. They pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 16) out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out.push_back('}');
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// An integer's digits zero-padded to the width of a "0N" spec (the sign
// counts in the width); any other spec leaves them as they are.
void padded(std::string& out, std::string digits, std::string_view spec) {
    if (spec.size() >= 2 && spec[0] == '0') {
        std::size_t width = 0;
        for (std::size_t i = 1; i < spec.size(); ++i) {
            // A stray character or an overlong width turns padding off altogether. The limit is
            // tested before each multiplication, so `width` can't overflow.
            if (spec[i] < '0' || spec[i] > '9' || width > 1000) {
                width = 0;
                break;
            }
            width = width * 10 + static_cast<std::size_t>(spec[i] - '0');
        }
        if (digits.size() < width) {
            // Zeros go after a minus sign: -5 with "04" becomes "-005".
            const std::size_t at = !digits.empty() && digits[0] == '-' ? 1 : 0;
            digits.insert(at, width - digits.size(), '0');
        }
    }
    out += digits;
}

}  // namespace

void Arg::write(std::string& out, std::string_view spec) const {
    switch (kind_) {
        case Kind::Float: out += number_with(f_, spec); return;
        case Kind::Single:
            // Without a spec the float keeps its own shortest form; with one it is widened to
            // double, which is exact but shows the extra digits under "?".
            if (spec.empty()) out += num(s_);
            else out += number_with(static_cast<double>(s_), spec);
            return;
        case Kind::Signed: padded(out, std::to_string(i_), spec); return;
        case Kind::Unsigned: padded(out, std::to_string(u_), spec); return;
        case Kind::Bool: out += b_ ? "true" : "false"; return;
        case Kind::Complex: out += complex_with(c_, spec); return;
        case Kind::Text:
            if (spec == "?") out += quoted(t_);
            else out.append(t_);
            return;
    }
}

std::string format(std::string_view tmpl, std::initializer_list<Arg> args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * args.size());
    const Arg* list = args.begin();
    const std::size_t count = args.size();
    // Counts only the placeholders without a number; numbered ones don't advance it. "{} {0} {}"
    // therefore uses arguments 0, 0 and 1.
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const char c = tmpl[i];
        if (c == '}' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
            out.push_back('}');
            i += 2;
            continue;
        }
        // A single closing brace that isn't doubled also lands here and is copied as it is.
        if (c != '{') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
            out.push_back('{');
            i += 2;
            continue;
        }
        const std::size_t close = tmpl.find('}', i + 1);
        if (close == std::string_view::npos) {
            // An opening brace that is never closed ends the parsing, and the rest of the template
            // is copied literally.
            out.append(tmpl.substr(i));
            break;
        }
        std::string_view inner = tmpl.substr(i + 1, close - i - 1);
        std::string_view spec;
        // The part before the first colon selects the argument and the part after it is the spec:
        // "{1:.2}" writes argument 1 with two decimals.
        const std::size_t colon = inner.find(':');
        if (colon != std::string_view::npos) {
            spec = inner.substr(colon + 1);
            inner = inner.substr(0, colon);
        }
        std::size_t index = next;
        bool ok = true;
        if (!inner.empty()) {
            index = 0;
            for (char d : inner) {
                if (d < '0' || d > '9' || index > 1000) {
                    ok = false;
                    break;
                }
                index = index * 10 + static_cast<std::size_t>(d - '0');
            }
        } else {
            ++next;
        }
        // A placeholder with a malformed number or no matching argument is copied literally, so a
        // mistake in a template shows in the text and never reads past the arguments.
        if (!ok || index >= count) {
            out.append(tmpl.substr(i, close - i + 1));
        } else {
            list[index].write(out, spec);
        }
        i = close + 1;
    }
    return out;
}

}  // namespace text
