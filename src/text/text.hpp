// src/text/text.hpp — the one message and number formatter of the system.
//
// Every message, display form and number written into a message goes through
// here, so that all subsystems print values alike:
//   * a double in the shortest decimal form that reads back to the same
//     double, never with an exponent ("0.0000001", "2", "-0", "inf", "-inf",
//     "NaN");
//   * "{:.N}" a fixed number of decimals, "{:.Ne}" a mantissa with N decimals
//     and an exponent ("3.2e-5"), "{:?}" a text in double quotes with its
//     special characters escaped, "{:0N}" an integer zero-padded to at least
//     N digits ("{:04}" of 7 → "0007", of -7 → "-007");
//   * a complex number as its real part, a sign, the magnitude of its
//     imaginary part and "i" ("1-2i"), each part in the number form asked for.
//
// Templates use "{}" for the next argument, "{N}" for argument N (0-based),
// either followed by ":spec"; "{{" and "}}" are literal braces.
#pragma once

#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace text {

// Shortest round-trip decimal form of a double, never in exponent notation.
std::string num(double x);
// Shortest round-trip decimal form of a float (single precision), never in
// exponent notation.
std::string num(float x);
// Fixed form with `decimals` digits after the point ("{:.N}"), correctly
// rounded from the exact binary value; non-finite values as in `num`.
std::string fixed(double x, int decimals);
// Exponent form with `decimals` mantissa digits after the point ("{:.Ne}"):
// 3.2e-5, 1.0e0, -4.5e12.
std::string sci(double x, int decimals);
// Exponent form of the shortest round-trip digits: "1e-8", "2.5e20",
// "-3e-300", "0e0"; non-finite values as in `num`. For the messages that
// write a number in exponent form.
std::string exponent(double x);
// A number as it reads best in a message that checks sizes far from the
// ordinary: as `num` from 1e-6 up to 1e9 (and 0), else "{:.2e}" ("1.00e300").
std::string brief(double x);
// Debug form of a double: like `num` but a whole value keeps ".0" and very
// large or small magnitudes use an exponent (1e-7, 1e16).
std::string debug_num(double x);
// A complex number: real part, sign, |imaginary part|, "i" ("1.5+2i").
std::string complex(std::complex<double> z);
// A text in double quotes with quotes, backslashes and control characters
// escaped ("{:?}").
std::string quoted(std::string_view s);
// An amount of memory in decimal units with one decimal: "512 bytes",
// "1.5 kB", "6.5 GB", "2.0 TB" (kB, MB, GB, TB, PB, EB: powers of 1000).
std::string bytes(std::uint64_t n);
// The same for an amount that may pass 2^64 bytes: none (a count that
// overflowed) or the saturated UINT64_MAX reads "more than 18 EB".
std::string bytes_or_more(std::optional<std::uint64_t> n);
// The names as a message lists the choices: "a", "a or b", "a, b or c".
std::string either(std::span<const std::string_view> names);
// The same of the `name` of each row of a table, in its order.
template <class Row, std::size_t N>
std::string either_of(const Row (&rows)[N]) {
    std::string_view names[N];
    for (std::size_t k = 0; k < N; ++k) names[k] = rows[k].name;
    return either(names);
}

// One argument of a template: a number, a count, a text, a complex number or
// anything with a `to_text()` member (its display form).
class Arg {
public:
    enum class Kind { Float, Single, Signed, Unsigned, Text, Complex, Bool };

    Arg(double x) : kind_(Kind::Float), f_(x) {}
    Arg(float x) : kind_(Kind::Single), s_(x) {}
    Arg(bool b) : kind_(Kind::Bool), b_(b) {}
    template <std::signed_integral T>
    Arg(T x) : kind_(Kind::Signed), i_(static_cast<std::int64_t>(x)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Arg(T x) : kind_(Kind::Unsigned), u_(static_cast<std::uint64_t>(x)) {}
    Arg(std::string_view s) : kind_(Kind::Text), t_(s) {}
    Arg(const std::string& s) : kind_(Kind::Text), t_(s) {}
    Arg(const char* s) : kind_(Kind::Text), t_(s) {}
    Arg(std::complex<double> z) : kind_(Kind::Complex), c_(z) {}
    template <class T>
        requires requires(const T& v) { { v.to_text() } -> std::convertible_to<std::string>; }
    Arg(const T& v) : kind_(Kind::Text), owned_(v.to_text()), t_() { t_ = owned_; }

    Arg(const Arg& o) : kind_(o.kind_), f_(o.f_), s_(o.s_), b_(o.b_), i_(o.i_), u_(o.u_),
                        owned_(o.owned_), t_(o.t_), c_(o.c_) {
        if (!o.owned_.empty() && o.t_.data() == o.owned_.data()) t_ = owned_;
    }
    Arg& operator=(const Arg&) = delete;

    // Appends the argument to `out` under the format spec (the text after
    // the colon, empty for the plain form).
    void write(std::string& out, std::string_view spec) const;

private:
    Kind kind_;
    double f_ = 0;
    float s_ = 0;
    bool b_ = false;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    std::string owned_;
    std::string_view t_;
    std::complex<double> c_;
};

// Fills the template with the arguments. A placeholder without an argument,
// or a malformed one, is copied as it stands (formatting never fails).
std::string format(std::string_view tmpl, std::initializer_list<Arg> args);

template <class... A>
std::string fmt(std::string_view tmpl, const A&... args) {
    return format(tmpl, {Arg(args)...});
}

}  // namespace text
