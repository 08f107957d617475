// src/compact/touchstone/version_one.cpp — the Version 1.1 reader: the
// option line, then every data line converted to numbers in one pass, then
// the layout rules frequency by frequency, then noise parameters.
#include <cmath>

#include "checked/checked.hpp"
#include "compact/touchstone/reader.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

// The numbers of one data line: their place in the shared value list.
struct DataLine {
    std::size_t number;  // line number
    // Points into the `storage` filled by `Reader::convert`, which must outlive this entry. On a
    // line that opens a frequency, the first value is the frequency itself.
    const double* values;
    std::size_t count;
    // Names the storage block the values lie in. `Gathered` needs it to tell whether two lines can
    // be used in place as one run.
    std::size_t chunk;
};

constexpr const char* odd_count = "a data line is a frequency and then pairs of values: one is missing";

// The data lines after the option line, their numbers converted ahead in
// parallel (into `storage`): numbers and misplaced keywords in line order
// before any layout rule.
halt::Outcome<std::vector<DataLine>> data_lines(const Reader& reader, std::vector<std::vector<double>>& storage) {
    const std::vector<Line>& lines = reader.lines;
    // Conversion starts after the option line, so the numbers of `lines[i]` are at `converted[i -
    // 1]`.
    const std::vector<Numbers> converted = reader.convert(1, storage);
    std::vector<DataLine> data;
    data.reserve(lines.size() - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const Line& line = lines[i];
        if (reader.progress.add(static_cast<double>(line.text.size()))) return halt::stopped;
        // Further lines beginning with '#' are skipped, so the first option line stays in force.
        // `front()` is valid because a content line is never empty.
        if (line.text.front() == '#') continue;
        if (line.text.front() == '[')
            return error::fail(reader.error(line.number, "keywords in square brackets need [Version] 2.0 as the file's first line"));
        const Numbers& numbers = converted[i - 1];
        // The parallel pass only marks a bad line. Converting it again here produces the message,
        // and doing so inside this loop makes the earliest bad line in the file the one reported.
        if (!numbers.ok) return error::fail(std::move(reader.numbers(line).error()));
        data.push_back(DataLine{line.number, numbers.data, numbers.count, numbers.chunk});
    }
    if (data.empty()) return error::fail(reader.end_error("there is no network data after the option line"));
    return data;
}

// The port count: given, or inferred from the first frequency.
error::Result<std::uint64_t> port_count(const Reader& reader, const std::vector<DataLine>& data,
                                        std::optional<std::uint64_t> expected) {
    // A given count is not compared with the data here; the layout rules in `read_frequencies` do
    // that line by line.
    if (expected) {
        if (*expected == 0) return error::fail(reader.end_error("a file has at least one port"));
        return *expected;
    }
    // A line that opens a frequency has an odd number of values, one frequency plus pairs, and a
    // continuation line an even number. The sum below therefore runs until the next odd line.
    // Three ports on lines of 7, 6 and 6 values give a total of 19.
    if (data[0].count % 2 == 0) return error::fail(reader.error(data[0].number, odd_count));
    std::uint64_t total = data[0].count;
    for (std::size_t i = 1; i < data.size() && data[i].count % 2 == 0; ++i) total += data[i].count;
    const std::uint64_t k = (total - 1) / 2;
    // The nearest integer to √k, rounded as a double (k < 2^64, so the
    // root is below 2^32 and exact enough to be checked below).
    const double root = std::round(std::sqrt(static_cast<double>(k)));
    // Rounding gives a candidate that the exact test below confirms. A total of 19 gives k = 9 and
    // n = 3, and 2 * 9 + 1 = 19 holds. A total of 7 gives k = 3 and n = 2, but 2 * 4 + 1 = 9, so
    // it is refused. A lone frequency gives n = 0 and is refused too.
    const auto n = static_cast<std::uint64_t>(root);
    const auto square = checked::mul<std::uint64_t>(n, n);
    const auto twice = square ? checked::mul<std::uint64_t>(*square, 2) : std::nullopt;
    if (n == 0 || !twice || *twice + 1 != total)
        return error::fail(reader.error(data[0].number,
                                        text::fmt("the first frequency has {} values, which isn't 2n² + 1 for any "
                                                  "number of ports n; name the file .sNp or give the ports",
                                                  total)));
    return n;
}

// The frequencies of `n` ports (`P` values each) in the file's `unit`,
// their values gathered with the line each starts on, then the noise
// parameters counted: the layout rules frequency by frequency.
halt::Outcome<void> read_frequencies(const Reader& reader, const std::vector<DataLine>& data, std::uint64_t n,
                                     std::uint64_t P, double unit, Touchstone& t, Gathered& gathered,
                                     Starts& first_lines) {
    const auto row_message = [&] {
        return text::fmt("from 3 ports each row of the matrix ({} pairs) starts on a new line, four pairs to a line",
                         n);
    };
    const auto pairs_message = [&](std::uint64_t p) {
        return text::fmt("a {}-port file has {} pairs of values on each frequency's line, not {}", n, n * n, p);
    };

    std::size_t i = 0;
    bool noise = false;
    while (i < data.size()) {
        const DataLine& line = data[i];
        // A value takes some 8 bytes of text at the least.
        if (reader.progress.add(static_cast<double>(8 * line.count))) return halt::stopped;
        const double f = line.values[0];
        if (f < 0) return error::fail(reader.error(line.number, text::fmt("a frequency can't be negative, got {}", f)));
        // The comparison is made in Hz, as stored, and the message divides back into the file's
        // unit. In a two-port file a frequency that fails to rise marks the start of the noise
        // parameters, unless the line has the 9 values of a full data line; then it is an ordering
        // error.
        if (!t.frequencies.empty() && !(f * unit > t.frequencies.back())) {
            if (n == 2 && line.count != 9) {
                noise = true;
                break;
            }
            return error::fail(reader.error(line.number, text::fmt("frequencies must increase, but {} follows {}", f,
                                                                   t.frequencies.back() / unit)));
        }
        // Parity is settled before the pair count is formed, since the division would silently
        // drop an unpaired value.
        if (line.count % 2 == 0) return error::fail(reader.error(line.number, odd_count));
        const std::uint64_t p = (line.count - 1) / 2;
        if (line.count > 9)
            return error::fail(reader.error(
                line.number, text::fmt("Version 1 allows at most four pairs of values to a line, not {}", p)));
        // One port needs 1 pair and two ports need 4, so the whole matrix fits on the frequency's
        // line. From three ports the line holds the start of the first row: 3 pairs for n = 3, and
        // 4 pairs for larger n.
        if (n <= 2) {
            if (p != n * n) return error::fail(reader.error(line.number, pairs_message(p)));
        } else if (!(p <= n && (p == 4 || p == n))) {
            return error::fail(reader.error(line.number, row_message()));
        }
        // The frequency is skipped here, which is why `build_matrices` is later called with a skip
        // of 0.
        gathered.begin(line.values + 1, line.count - 1, line.chunk);
        first_lines.add(line.number);
        std::uint64_t collected = line.count - 1;
        ++i;
        while (collected < P) {
            if (i == data.size())
                return error::fail(reader.end_error(
                    text::fmt("the data at frequency {} stops after {} of {} values", f, collected, P)));
            const DataLine& more = data[i];
            // A new frequency's line that comes before `P` values are collected has an odd count
            // and is refused here.
            if (more.count % 2 != 0)
                return error::fail(
                    reader.error(more.number, "a continuation line holds pairs of values: one is missing"));
            const std::uint64_t q = more.count / 2;
            if (more.count > 8)
                return error::fail(reader.error(
                    more.number, text::fmt("Version 1 allows at most four pairs of values to a line, not {}", q)));
            if (n <= 2) {
                if (q != n * n) return error::fail(reader.error(more.number, pairs_message(q)));
            } else {
                // The column at which this line starts. With n = 6 the first line leaves 8 values
                // collected, so r = 4 and the next line must hold exactly 2 pairs; after it r is 0
                // and a new row begins. As no line may cross a row's end, `collected` arrives at
                // `P` exactly.
                const std::uint64_t r = (collected / 2) % n;
                if (!(r + q <= n && (q == 4 || r + q == n)))
                    return error::fail(reader.error(more.number, row_message()));
            }
            gathered.append(more.values, more.count, more.chunk);
            collected += more.count;
            ++i;
        }
        // Added only once the matrix is complete, together with `finish`, so frequencies, gathered
        // starts and line numbers keep the same index.
        t.frequencies.push_back(f * unit);
        gathered.finish();
    }
    if (noise) {
        // From here to the end of the file each line must be a noise line. The values are dropped
        // and just the number of lines is kept.
        for (; i < data.size(); ++i) {
            if (data[i].count != 5)
                return error::fail(reader.error(
                    data[i].number, text::fmt("a line of noise parameters has 5 values, not {}", data[i].count)));
            ++t.noise_frequencies;
        }
    }
    return {};
}

}  // namespace

// Options come first, then the converted data lines, the port count, the layout rules and finally
// the matrices. Each step needs the result of the one before. `data` and `gathered` may point into
// `storage`, so it has to live until the matrices are built.
halt::Outcome<Touchstone> Reader::version_one(std::optional<std::uint64_t> expected) const {
    const Line& option_line = lines.front();
    TAV_TRY(options, this->options(option_line));
    // The numbers are converted ahead in parallel; the refusals are still
    // taken in line order.
    std::vector<std::vector<double>> storage;
    TAV_TRY(data, data_lines(*this, storage));
    TAV_TRY(n, port_count(*this, *data, expected));
    if ((options->parameter == Parameter::H || options->parameter == Parameter::G) && *n != 2)
        return error::fail(error(option_line.number, "H- and G-parameters are defined for 2 ports only"));
    // The count of 2n² is formed with overflow checks because a given port count can be any 64-bit
    // value: n = 2^32 already overflows at n². Once this passes, the plain product `*n * *n` below
    // cannot overflow.
    const auto square = checked::mul<std::uint64_t>(*n, *n);
    const auto values_per_frequency = square ? checked::mul<std::uint64_t>(*square, 2) : std::nullopt;
    if (!values_per_frequency) return error::fail(name_error(text::fmt("{} ports is more than any file can hold", *n)));

    Touchstone t;
    // The number of data lines is an upper bound, since each frequency takes at least one.
    t.frequencies.reserve(data->size());
    Gathered gathered;
    gathered.reserve(data->size());
    Starts first_lines;  // of each frequency's data
    first_lines.reserve(data->size());
    TAV_TRY_VOID(read_frequencies(*this, *data, *n, *values_per_frequency, factor(options->unit), t, gathered,
                                  first_lines));
    std::size_t flawed = 0;
    // The false argument selects the two-port order N11 N21 N12 N22, matching `order_12_21` set
    // below.
    t.matrices = build_matrices(gathered.starts(), 0, *n, *n * *n, options->number_format, MatrixFormat::Full, false,
                                progress, flawed);
    // `build_matrices` returns a plain vector that cannot say it was stopped, so the meter has to
    // be asked before the result is used.
    if (progress.stopped()) return halt::stopped;
    t.reference.assign(*n, options->reference);
    t.version_two = false;
    t.order_12_21 = false;
    t.matrix_format = MatrixFormat::Full;
    t.unit = options->unit;
    t.parameter = options->parameter;
    t.number_format = options->number_format;
    // A value that is not finite does not fail the parse. It is noted with its line, so that
    // `spectrum` can locate it if a conversion is asked for.
    note_flaws(t, first_lines, flawed);
    return t;
}

}  // namespace compact::touchstone
