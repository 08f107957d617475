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
// Two passes over the text: the first checks it and counts the numbers, the
// second, into the one array allocated between them, converts. Both run
// without the interpreter lock for a long text (the bytes object cannot
// change meanwhile) and allocate nothing.
#include "errors.hpp"
#include "functions.hpp"

#include "text/text.hpp"

#include <charconv>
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

// Reads the list in `s`. Without `out` it checks and counts (`count`); with
// it, it writes the `count` numbers there (the text checked before, so only
// the refusals of the conversion remain).
Refusal read(std::string_view s, double* out, std::size_t& count) {
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::size_t k = 0;
    const auto skip = [&] {
        while (i < n && is_space(s[i])) ++i;
    };
    skip();
    if (i == n) return {"EOF while parsing a value", i};
    if (s[i] != '[') return {"expected a list", i};
    ++i;
    skip();
    if (i < n && s[i] == ']') {
        ++i;
    } else {
        while (true) {
            skip();
            if (i == n) return {"EOF while parsing a list", i};
            const char c = s[i];
            if (c == 'n') {
                if (n - i < 4 || s.substr(i, 4) != "null") return {"expected a number or null", i};
                i += 4;
                if (out != nullptr) out[k] = std::numeric_limits<double>::quiet_NaN();
            } else if (c == '-' || is_digit(c)) {
                const std::size_t start = i;
                if (c == '-') ++i;
                if (i == n) return {"EOF while parsing a list", i};
                if (s[i] == '0') {
                    ++i;
                    if (i < n && is_digit(s[i])) return {"invalid number", i};
                } else if (is_digit(s[i])) {
                    while (i < n && is_digit(s[i])) ++i;
                } else {
                    return {"invalid number", i};
                }
                bool integer = true;
                if (i < n && s[i] == '.') {
                    integer = false;
                    ++i;
                    if (i == n) return {"EOF while parsing a list", i};
                    if (!is_digit(s[i])) return {"invalid number", i};
                    while (i < n && is_digit(s[i])) ++i;
                }
                if (i < n && (s[i] == 'e' || s[i] == 'E')) {
                    integer = false;
                    ++i;
                    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
                    if (i == n) return {"EOF while parsing a list", i};
                    if (!is_digit(s[i])) return {"invalid number", i};
                    while (i < n && is_digit(s[i])) ++i;
                }
                if (out != nullptr) {
                    double x = 0;
                    const auto r = std::from_chars(s.data() + start, s.data() + i, x);
                    if (r.ec == std::errc::result_out_of_range) {
                        // An integer is converted from its exact value,
                        // which a double cannot hold beyond its range.
                        if (integer) return {"number out of range", start};
                        x = out_of_range(s.substr(start, i - start));
                    } else if (r.ec != std::errc() || r.ptr != s.data() + i) {
                        return {"invalid number", start};
                    } else if (integer && x == 0) {
                        x = 0.0;  // "-0" is the integer 0
                    }
                    out[k] = x;
                }
            } else if (c == '[') {
                return {"a nested list where a number or null was expected", i};
            } else {
                return {"expected a number or null", i};
            }
            ++k;
            skip();
            if (i == n) return {"EOF while parsing a list", i};
            if (s[i] == ']') {
                ++i;
                break;
            }
            if (s[i] != ',') return {"expected `,` or `]`", i};
            ++i;
            skip();
            if (i < n && s[i] == ']') return {"trailing comma", i};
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
    const auto pass = [&](double* out, std::size_t& count) {
        return unlocked ? without_gil([&] { return read(s, out, count); }) : read(s, out, count);
    };
    std::size_t count = 0;
    if (const Refusal r = pass(nullptr, count); r.message != nullptr) return refuse(r);
    // At most one number per two bytes of text: the count fits an npy_intp
    // and its bytes a Py_ssize_t; checked all the same.
    if (count > static_cast<std::size_t>(std::numeric_limits<npy_intp>::max()) / sizeof(double))
        return PyErr_NoMemory();
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    Ref array = Ref::steal(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    if (!array) return nullptr;
    auto* values = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    std::size_t written = 0;
    if (const Refusal r = pass(values, written); r.message != nullptr) return refuse(r);
    TAV_ASSERT(written == count, "the list of numbers counted again differs");
    return array.release();
}

}  // namespace _tavrinel::functions
