// python/src/lib/number_list.cpp — _number_list(): one JSON list of numbers
// and nulls (a raster's or a spectrum's `values` in a run's log) read
// straight into a float64 array, without a Python float for each number.
//
// The numbers come out as `np.array(json.loads(text), dtype=float)` gives
// them, bit for bit: each correctly rounded (as float() rounds), null as NaN,
// an integer token as its exact integer rounded once (so "-0" is +0.0), a
// fraction or exponent beyond the double range as ±inf and below it as ±0.
// An integer beyond the double range, which that conversion refuses, is
// refused here too. Anything else than such a list (a nested list, a string,
// true/false, the NaN/Infinity tokens JSON does not have, a trailing comma,
// trailing characters, an unterminated list) raises ParseError naming the
// byte offset (from 0) where reading stopped.
//
// The commas counted first give the one array's size; then one pass checks
// the text and converts into it. A number of at most 19 significant digits
// whose power of ten is small is converted by one exact operation (as
// correctly rounded as any); the others by std::from_chars. Both passes run
// without the interpreter lock for a long text (the bytes object cannot
// change meanwhile) and allocate nothing.
#include "errors.hpp"
#include "functions.hpp"

#include "text/text.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace _tavrinel::functions {
namespace {

// Below this many bytes the text is read with the lock held: releasing it
// would cost more than the reading.
constexpr std::size_t unlocked_bytes = std::size_t{64} << 10;

// Where and why the text was refused; `message` null when it was not.
struct Refusal {
    const char* message = nullptr;
    std::size_t offset = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a number token that std::from_chars found beyond the double
// range: a correctly rounded result that is out of range is either below
// half the least subnormal (±0) or at least the overflow threshold (±inf),
// so the sign of the token's decimal magnitude tells which. The exponent is
// read saturating: a token may carry any number of exponent digits.
double out_of_range(std::string_view tok) {
    std::size_t i = 0;
    const bool negative = tok[0] == '-';
    if (negative) ++i;
    std::int64_t magnitude = 0;  // the power of ten just above the first nonzero digit
    bool seen = false;
    std::int64_t leading_fraction_zeros = 0;
    for (; i < tok.size() && is_digit(tok[i]); ++i) {
        if (tok[i] != '0') seen = true;
        if (seen && magnitude < 1'000'000'000) ++magnitude;
    }
    if (i < tok.size() && tok[i] == '.') {
        for (++i; i < tok.size() && is_digit(tok[i]); ++i) {
            if (seen) continue;
            if (tok[i] != '0') seen = true;
            else if (leading_fraction_zeros < 1'000'000'000) ++leading_fraction_zeros;
        }
    }
    if (!seen) magnitude = 0;  // all zeros: never out of range, kept for safety
    else if (magnitude == 0) magnitude = -leading_fraction_zeros;
    std::int64_t exponent = 0;
    if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
        ++i;
        bool exponent_negative = false;
        if (tok[i] == '+' || tok[i] == '-') exponent_negative = tok[i++] == '-';
        for (; i < tok.size(); ++i)
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (tok[i] - '0');
        if (exponent_negative) exponent = -exponent;
    }
    const double x = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -x : x;
}

// The commas of `s`, counted a word at a time: a list of n numbers has
// n - 1 of them, and nothing else of a valid list holds one.
std::size_t commas(std::string_view s) {
    constexpr std::uint64_t ones = 0x0101010101010101u, low7 = 0x7f7f7f7f7f7f7f7fu;
    std::size_t count = 0, i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const std::uint64_t x = w ^ (ones * ',');
        // A byte of `zero` is 1 where x's byte is 0 (a comma), else 0; the
        // multiplication sums them into the top byte.
        const std::uint64_t zero = (~(((x & low7) + low7) | x) & ~low7) >> 7;
        count += static_cast<std::size_t>((zero * ones) >> 56);
    }
    for (; i < s.size(); ++i) count += s[i] == ',';
    return count;
}

// Whether the 8 bytes at `p` are all digits; if so `value` receives the
// number they write (read as a little-endian word, one multiply a step).
bool eight_digits(const char* p, std::uint64_t& value) {
    if constexpr (std::endian::native != std::endian::little) return false;  // the byte loop reads them
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Each byte's high nibble 3, and its low nibble at most 9 (adding 6 leaves it below 16).
    if ((((w & 0xF0F0F0F0F0F0F0F0u) | (((w + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4))) !=
        0x3333333333333333u)
        return false;
    w -= 0x3030303030303030u;
    w = w * 10 + (w >> 8);  // pairs of digits, in every other byte
    constexpr std::uint64_t mask = 0x000000FF000000FFu;
    w = (((w & mask) * (100 + (std::uint64_t{1000000} << 32))) +
         (((w >> 16) & mask) * (1 + (std::uint64_t{10000} << 32)))) >> 32;
    value = w;
    return true;
}

// 10^0 … 10^22, each exact in a double.
constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads the list in `s`, which a zero byte follows (as it follows the text
// of every bytes object), checking all of it. With `out` (room for
// `capacity` numbers, at least as many as the list holds when it is valid)
// it writes the numbers there; `count` receives how many there are.
Refusal read(std::string_view s, double* out, std::size_t capacity, std::size_t& count) {
    const std::size_t n = s.size();
    // Read through a pointer: t[n] is the zero byte after the text, which
    // ends every run of digits or blanks without a bound check.
    const char* const t = s.data();
    std::size_t i = 0;
    std::size_t k = 0;
    const auto skip = [&] {
        while (is_space(t[i])) ++i;
    };
    skip();
    if (i == n) return {"EOF while parsing a value", i};
    if (t[i] != '[') return {"expected a list", i};
    ++i;
    skip();
    if (t[i] == ']') {
        ++i;
    } else {
        while (true) {
            skip();
            if (i == n) return {"EOF while parsing a list", i};
            const char c = t[i];
            double x;
            if (c == 'n') {
                if (n - i < 4 || s.substr(i, 4) != "null") return {"expected a number or null", i};
                i += 4;
                x = std::numeric_limits<double>::quiet_NaN();
            } else if (c == '-' || is_digit(c)) {
                const std::size_t start = i;
                const bool negative = c == '-';
                if (negative) ++i;
                if (i == n) return {"EOF while parsing a list", i};
                // The significant digits (from the first nonzero one) as an
                // integer while they are at most 19, and the power of ten
                // that scales it.
                std::uint64_t mantissa = 0;
                int digits = 0;
                std::int64_t scale = 0;
                const auto digit = [&](char d) {
                    if (mantissa == 0 && d == '0') return;
                    if (++digits <= 19) mantissa = mantissa * 10 + static_cast<unsigned>(d - '0');
                };
                // Eight digits at once while they fit: `digits` then counts
                // leading zeros too, which only keeps it above the true count.
                const auto eight = [&] {
                    std::uint64_t v;
                    if (n - i < 8 || digits > 11 || !eight_digits(t + i, v)) return false;
                    mantissa = mantissa * 100000000u + v;
                    digits += 8;
                    i += 8;
                    return true;
                };
                if (t[i] == '0') {
                    ++i;
                    if (is_digit(t[i])) return {"invalid number", i};
                } else if (is_digit(t[i])) {
                    while (eight()) {}
                    for (; is_digit(t[i]); ++i) digit(t[i]);
                } else {
                    return {"invalid number", i};
                }
                bool integer = true;
                if (t[i] == '.') {
                    integer = false;
                    ++i;
                    if (i == n) return {"EOF while parsing a list", i};
                    if (!is_digit(t[i])) return {"invalid number", i};
                    while (eight()) scale -= 8;
                    for (; is_digit(t[i]); ++i) {
                        digit(t[i]);
                        --scale;
                    }
                }
                if (t[i] == 'e' || t[i] == 'E') {
                    integer = false;
                    ++i;
                    bool exponent_negative = false;
                    if (t[i] == '+' || t[i] == '-') exponent_negative = t[i++] == '-';
                    if (i == n) return {"EOF while parsing a list", i};
                    if (!is_digit(t[i])) return {"invalid number", i};
                    std::int64_t exponent = 0;
                    for (; is_digit(t[i]); ++i)
                        if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
                    scale += exponent_negative ? -exponent : exponent;
                }
                if (mantissa == 0) {
                    // Every digit zero: "-0" is the integer 0, "-0.0" a negative zero.
                    x = negative && !integer ? -0.0 : 0.0;
                } else if (digits <= 19 && mantissa <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
                    // Both operands exact: one correctly rounded operation.
                    const double m = static_cast<double>(mantissa);
                    x = scale >= 0 ? m * exact_powers[scale] : m / exact_powers[-scale];
                    if (negative) x = -x;
                } else {
                    const auto r = std::from_chars(s.data() + start, s.data() + i, x);
                    if (r.ec == std::errc::result_out_of_range) {
                        // An integer is converted from its exact value,
                        // which a double cannot hold beyond its range.
                        if (integer) return {"number out of range", start};
                        x = out_of_range(s.substr(start, i - start));
                    } else if (r.ec != std::errc() || r.ptr != s.data() + i) {
                        return {"invalid number", start};
                    }
                }
            } else if (c == '[') {
                return {"a nested list where a number or null was expected", i};
            } else {
                return {"expected a number or null", i};
            }
            if (out != nullptr) {
                TAV_ASSERT(k < capacity, "a list of numbers holds more numbers than commas");
                out[k] = x;
            }
            ++k;
            skip();
            if (i == n) return {"EOF while parsing a list", i};
            if (t[i] == ']') {
                ++i;
                break;
            }
            if (t[i] != ',') return {"expected `,` or `]`", i};
            ++i;
            skip();
            if (t[i] == ']') return {"trailing comma", i};
        }
    }
    skip();
    if (i != n) return {"trailing characters", i};
    count = k;
    return {};
}

PyObject* refuse(const Refusal& r) {
    return errors::raise(error::Error::parse("a list of numbers", text::fmt("{} at offset {}", r.message, r.offset)));
}

}  // namespace

PyObject* number_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr const char* params[] = {"data"};
    static constexpr Signature sig{"_number_list", params, 1};
    Matched m;
    if (!match(sig, args, nargs, kwnames, m)) return nullptr;
    PyObject* data = m.slot[0];
    if (!PyBytes_Check(data)) {
        PyErr_Format(PyExc_TypeError, "_number_list() takes bytes, got %s", Py_TYPE(data)->tp_name);
        return nullptr;
    }
    // Bytes cannot change, and the caller holds them for the call.
    const std::string_view s(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    const bool unlocked = s.size() >= unlocked_bytes;
    const auto unlock = [&](auto&& f) { return unlocked ? without_gil(f) : f(); };
    // A valid list of n numbers holds n - 1 commas and at least 2n + 1
    // bytes: more commas than that, and the text is refused without an
    // array, by a reading that writes nothing. So the array takes at most
    // four times the text's bytes (a size NumPy checks again as it
    // allocates).
    std::size_t capacity = unlock([&] { return commas(s); }) + 1;
    if (capacity > s.size() / 2) {
        std::size_t unused = 0;
        const Refusal r = unlock([&] { return read(s, nullptr, 0, unused); });
        if (r.message != nullptr) return refuse(r);
        capacity = unused;  // not reached: such a text is no valid list
    }
    npy_intp dims[1] = {static_cast<npy_intp>(capacity)};
    Ref array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    if (!array) return nullptr;
    auto* values = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    std::size_t count = 0;
    if (const Refusal r = unlock([&] { return read(s, values, capacity, count); }); r.message != nullptr)
        return refuse(r);
    // An empty list has no comma, and the array made for one number.
    if (count == 0) {
        npy_intp none[1] = {0};
        return PyArray_SimpleNew(1, none, NPY_DOUBLE);
    }
    TAV_ASSERT(count == capacity, "a list of numbers holds fewer numbers than commas");
    return array.release();
}

}  // namespace _tavrinel::functions
