// src/compact/touchstone/reader.hpp — the machinery of the Touchstone
// readers: content lines, keywords, numbers, the option line, pairs and the
// arrangement of one frequency's values into a matrix.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compact/touchstone/touchstone.hpp"
#include "error/error.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"

namespace compact::touchstone {

// The work of a long read or write is counted in bytes of text in a
// `halt::Meter` of step `poll_bytes`, on the thread that counts.

// A content line: the text without its comment, trimmed and never empty, and
// its 1-based line number in the file.
struct Line {
    std::string_view text;
    std::size_t number;
};

// The option line's settings.
struct OptionLine {
    FrequencyUnit unit = FrequencyUnit::GHz;
    Parameter parameter = Parameter::S;
    NumberFormat number_format = NumberFormat::MA;
    double reference = 50;
};

// Whether the code point starting at s[i] is Unicode White_Space; its length
// in bytes, or 0 when it is not whitespace.
std::size_t space_at(std::string_view s, std::size_t i);
// The text without leading and trailing whitespace.
std::string_view trim(std::string_view s);

// The content lines of a text: CR LF, lone CR and LF end lines; from the
// first '!' on a line is comment; lines empty after trimming are dropped.
// A text of more than two `scan_piece_bytes` is cut into pieces of about
// that many bytes, right after line feeds, and scanned in parallel.
inline constexpr std::size_t scan_piece_bytes = std::size_t{1} << 20;
std::vector<Line> content_lines(std::string_view text);
// The same, counting the text in `progress`: stopped once it says stop.
halt::Outcome<std::vector<Line>> content_lines(std::string_view text, halt::Meter& progress);

// A decimal floating-point literal: optional sign, digits with an optional
// fraction or a fraction alone, optional exponent. The correctly rounded
// finite double, or nothing (also for a literal that overflows).
std::optional<double> parse_number(std::string_view token);

// A keyword line's normalised keyword (whitespace collapsed to single
// blanks, ASCII lower case) and the rest after the ']'; the empty keyword and
// the whole text for a line that isn't one.
std::pair<std::string, std::string_view> keyword(std::string_view text);
// The bracket content exactly as written (the rest after '[' without ']').
std::string_view keyword_name(std::string_view text);

// A positive count: decimal digits with an optional leading '+', fitting 64
// bits, at least 1.
std::optional<std::uint64_t> parse_count(std::string_view s);

// A pair of values as a complex value in the number format.
Complex pair_value(double a, double b, NumberFormat format);

// Arranges one frequency's P complex values into the n x n matrix.
Matrix unpack(std::span<const Complex> values, std::size_t n, MatrixFormat format, bool order_12_21);

// The numbers of one line as converted ahead: `ok` false when the line is
// not all numbers (its refusal is made again by `Reader::numbers`).
struct Numbers {
    const double* data = nullptr;
    std::size_t count = 0;
    std::size_t chunk = 0;  // the storage the values lie in
    bool ok = true;
};

// The values of each frequency as the readers find them: in place when they
// lie contiguously in the converted numbers (lines of one chunk), else in a
// copy. Pointers stay valid while the converted numbers and this live.
class Gathered {
public:
    // Starts a frequency with `count` values at `p` in storage `chunk`.
    void begin(const double* p, std::size_t count, std::size_t chunk);
    // Adds `count` values at `p` in storage `chunk` to the current frequency.
    void append(const double* p, std::size_t count, std::size_t chunk);
    // The number of values of the current frequency.
    std::size_t size() const { return copy_ != nullptr ? copy_->size() : size_; }
    // Closes the current frequency.
    void finish();
    void reserve(std::size_t n) { starts_.reserve(n); }
    const std::vector<const double*>& starts() const { return starts_; }

private:
    std::vector<const double*> starts_;
    std::deque<std::vector<double>> copies_;
    const double* start_ = nullptr;
    std::size_t size_ = 0;
    std::size_t chunk_ = 0;
    std::vector<double>* copy_ = nullptr;
};

// The matrices of the gathered frequencies, whose pairs start at
// `starts[k] + skip`: pairs converted by the number format and arranged by
// `unpack`, built in parallel chunks.
// The line number each frequency's data starts on, four bytes each: none
// are kept (`numbers` empty) once one does not fit.
struct Starts {
    std::vector<std::uint32_t> numbers;
    bool fits = true;
    void reserve(std::size_t n) { numbers.reserve(n); }
    void add(std::size_t line) {
        if (line > UINT32_MAX) fits = false;
        if (!fits) {
            numbers = {};
            return;
        }
        numbers.push_back(static_cast<std::uint32_t>(line));
    }
};

// `flawed` becomes the index of the first matrix holding a value that is not
// finite, or the number of matrices when none does.
std::vector<Matrix> build_matrices(const std::vector<const double*>& starts, std::size_t skip, std::size_t n,
                                   std::size_t pairs, NumberFormat number_format, MatrixFormat matrix_format,
                                   bool order_12_21, halt::Meter& progress, std::size_t& flawed);

// `Touchstone::parse_named`, counting the work in `progress`: stopped once
// it says stop.
halt::Outcome<Touchstone> parse_counted(std::string_view text, std::optional<std::uint64_t> expected,
                                        std::string_view name, halt::Meter& progress);

// `Touchstone::check` and `Touchstone::s_parameters`, counting the values
// checked in `progress`: stopped once it says stop.
halt::Outcome<void> check_counted(const Touchstone& t, halt::Meter& progress);
halt::Outcome<Touchstone> s_parameters_counted(std::vector<double> frequencies, std::vector<Matrix> matrices,
                                               halt::Meter& progress);

class Reader {
public:
    // A reader whose work is counted in `progress`, or in one of its own
    // that never stops.
    Reader(std::vector<Line> lines, std::string_view name, halt::Meter& progress)
        : lines(std::move(lines)), name(name), progress(progress) {}
    Reader(std::vector<Line> lines, std::string_view name) : lines(std::move(lines)), name(name), progress(own_) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::vector<Line> lines;
    std::string_view name;

private:
    halt::Meter own_{{}, poll_bytes};

public:
    // Counts the work; a reader that finds it stopped ends stopped.
    halt::Meter& progress;

    // `Parse` at "{name}, line {n}".
    error::Error error(std::size_t line, std::string message) const;
    // `Parse` at "{name}, at its end".
    error::Error end_error(std::string message) const;
    // `Parse` at the bare name.
    error::Error name_error(std::string message) const;

    error::Result<double> number(std::size_t line, std::string_view token) const;
    error::Result<std::vector<double>> numbers(const Line& line) const;
    // Appends the line's numbers to `out` (nothing appended on failure).
    error::Result<void> numbers_into(const Line& line, std::vector<double>& out) const;
    error::Result<OptionLine> options(const Line& line) const;
    // The numbers of every line from `from` on, converted in parallel chunks
    // of lines into `storage`; one entry per line.
    std::vector<Numbers> convert(std::size_t from, std::vector<std::vector<double>>& storage) const;

    // Fills the record's flaws: `first_lines` holds the line each
    // frequency's data starts on; `flawed` is the first matrix holding a
    // value that is not finite (or the count).
    void note_flaws(Touchstone& t, const Starts& first_lines, std::size_t flawed) const;

    // The two readers after the first content line.
    halt::Outcome<Touchstone> version_one(std::optional<std::uint64_t> expected) const;
    halt::Outcome<Touchstone> version_two(std::optional<std::uint64_t> expected) const;
};

}  // namespace compact::touchstone
