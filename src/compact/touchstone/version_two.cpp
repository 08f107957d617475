// src/compact/touchstone/version_two.cpp — the Version 2.0 reader: the fixed
// head, the keyword header, the network data, the noise data and the end.
// Checked line by line: the first offending line decides.
#include <algorithm>

#include "checked/checked.hpp"
#include "compact/touchstone/reader.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

// True only when the line starts with '[' and has a ']' somewhere after it. A line such as "[End"
// therefore fails the test: the header loop rejects it as an unknown keyword, and `check_end`
// treats it as surplus data.
bool is_keyword_line(std::string_view text) {
    return !text.empty() && text.front() == '[' && text.find(']', 1) != std::string_view::npos;
}

// The fixed head after [Version]: the option line and [Number of Ports].
struct Head {
    OptionLine options;
    std::uint64_t ports = 0;
};

// Takes the first three lines by position: `lines[0]` is the [Version] line, so the caller must
// have at least that one. `front()` is called without a check here and in the later readers, so no
// line in `reader.lines` may be empty. `expected` is a port count known from elsewhere; when it is
// empty, any count is accepted.
error::Result<Head> read_head(const Reader& reader, std::optional<std::uint64_t> expected) {
    const std::vector<Line>& lines = reader.lines;
    const Line& version_line = lines[0];
    // The size test comes first so that `lines[1]` is read only if it exists. The error is placed
    // one past the [Version] line, a number that can be given even when nothing follows it.
    if (lines.size() < 2 || lines[1].text.front() != '#')
        return error::fail(reader.error(version_line.number + 1, "[Version] is followed by the option line (#)"));
    const Line& option_line = lines[1];
    TAV_TRY(options, reader.options(option_line));
    if (lines.size() < 3) return error::fail(reader.end_error("[Number of Ports] is missing"));
    const Line& ports_line = lines[2];
    const auto [ports_key, ports_rest] = keyword(ports_line.text);
    if (ports_key != "number of ports")
        return error::fail(reader.error(ports_line.number, "the option line is followed by [Number of Ports]"));
    const std::string_view ports_text = trim(ports_rest);
    const auto ports = parse_count(ports_text);
    if (!ports)
        return error::fail(reader.error(
            ports_line.number, text::fmt("[Number of Ports] takes a positive integer, not \"{}\"", ports_text)));
    const std::uint64_t n = *ports;
    // For example, an expected count of 4 and a file that declares 2 stop here, before any data is
    // looked at.
    if (expected && *expected != n)
        return error::fail(reader.error(ports_line.number,
                                        text::fmt("[Number of Ports] is {}, but {} ports were expected", n, *expected)));
    // This check has to wait until the port count is known, but it blames the option line, because
    // that is where H or G was chosen.
    if ((options->parameter == Parameter::H || options->parameter == Parameter::G) && n != 2)
        return error::fail(reader.error(option_line.number, "H- and G-parameters are defined for 2 ports only"));
    return Head{std::move(*options), n};
}

// What the keyword header declares, and the line the network data starts on.
struct Header {
    // Stays empty until its keyword is seen, which is how `read_header` notices that the required
    // count is missing.
    std::optional<std::uint64_t> frequency_count;
    std::optional<std::uint64_t> noise_count;
    // Has three states: empty when the keyword hasn't appeared, true for 12_21 and false for
    // 21_12. Test presence and value separately.
    std::optional<bool> order_12_21;
    std::optional<std::vector<double>> reference;
    // Full applies when the file has no [Matrix Format].
    MatrixFormat matrix_format = MatrixFormat::Full;
    // An index into `reader.lines`, not a line number of the file. It equals `lines.size()` when
    // [Network Data] is the last line.
    std::size_t data_start = 0;
};

// [Two-Port Data Order]'s value.
error::Result<void> read_two_port_order(const Reader& reader, const Line& line, std::string_view rest,
                                        std::uint64_t ports, Header& header) {
    if (ports != 2) return error::fail(reader.error(line.number, "[Two-Port Data Order] is only for 2 ports"));
    // Tests whether a value is present, not which one: an earlier 21_12 holds false and still
    // counts as the first appearance.
    if (header.order_12_21) return error::fail(reader.error(line.number, "[Two-Port Data Order] appears twice"));
    if (rest == "12_21") header.order_12_21 = true;
    else if (rest == "21_12") header.order_12_21 = false;
    else
        return error::fail(
            reader.error(line.number, text::fmt("[Two-Port Data Order] is 12_21 or 21_12, not \"{}\"", rest)));
    return {};
}

// [Reference]'s resistances, on its line and the lines after it up to one
// per port; the index of the first line after them.
error::Result<std::size_t> read_reference(const Reader& reader, std::size_t at, std::string_view rest,
                                          std::uint64_t ports, Header& header) {
    const std::vector<Line>& lines = reader.lines;
    const Line& line = lines[at];
    if (header.reference) return error::fail(reader.error(line.number, "[Reference] appears twice"));
    std::vector<double> resistances;
    // The rest of the keyword's line is wrapped as a `Line` with the original number, so a bad
    // number in it is reported at the right place.
    TAV_TRY_VOID(reader.numbers_into(Line{rest, line.number}, resistances));
    std::size_t next = at + 1;
    // With 4 ports, "[Reference] 50 75" followed by "75 50" collects two values, then four, and
    // stops with `next` at `at + 2`. A line starting with '[' or '#' ends the list early, which
    // leaves too few values for the count check below.
    while (resistances.size() < ports && next < lines.size() && lines[next].text.front() != '[' &&
           lines[next].text.front() != '#') {
        TAV_TRY_VOID(reader.numbers_into(lines[next], resistances));
        ++next;
    }
    // Lines are taken whole, so the last one can overshoot the port count; comparing for
    // inequality catches too many values as well as too few.
    if (resistances.size() != ports)
        return error::fail(reader.error(line.number, text::fmt("[Reference] needs one resistance per port: {}, not {}",
                                                               ports, resistances.size())));
    // Written as `!(x > 0)` rather than `x <= 0` so that a NaN is refused too.
    for (const double x : resistances)
        if (!(x > 0))
            return error::fail(reader.error(line.number, text::fmt("reference resistances are positive, not {}", x)));
    header.reference = std::move(resistances);
    return next;
}

// [Matrix Format]'s value, in any case.
error::Result<void> read_matrix_format(const Reader& reader, const Line& line, std::string_view rest,
                                       Header& header) {
    // Only this copy is lowered, so the error message can still quote the value as it was written.
    std::string lower(rest);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "full") header.matrix_format = MatrixFormat::Full;
    else if (lower == "lower") header.matrix_format = MatrixFormat::Lower;
    else if (lower == "upper") header.matrix_format = MatrixFormat::Upper;
    else
        return error::fail(
            reader.error(line.number, text::fmt("[Matrix Format] is Full, Lower or Upper, not \"{}\"", rest)));
    return {};
}

// The keyword header from the line after [Number of Ports] to [Network
// Data], with the keywords Version 2.0 requires.
error::Result<Header> read_header(const Reader& reader, std::uint64_t ports) {
    // Walks the keywords in whatever order they come, filling `Header`, until [Network Data]
    // breaks the loop. Whether required keywords are present is checked only after the loop, since
    // any of them may come late. Branches that consume several lines set `i` themselves and
    // `continue`; the others fall through to the single `++i` at the bottom.
    const std::vector<Line>& lines = reader.lines;
    const std::uint64_t n = ports;
    Header header;
    std::size_t i = 3;
    bool network_data = false;
    while (i < lines.size()) {
        const Line& line = lines[i];
        // A further option line in the header is skipped without being parsed; the one from
        // `read_head` stays in force.
        if (line.text.front() == '#') {
            ++i;
            continue;
        }
        if (line.text.front() != '[') return error::fail(reader.error(line.number, "data before [Network Data]"));
        const auto [key, rest_raw] = keyword(line.text);
        const std::string_view rest = trim(rest_raw);
        const std::string_view written = keyword_name(line.text);
        const bool keyword_line = is_keyword_line(line.text);
        if (keyword_line && (key == "version" || key == "number of ports")) {
            return error::fail(reader.error(line.number, text::fmt("[{}] appears twice", written)));
        } else if (keyword_line && key == "number of frequencies") {
            const auto count = parse_count(rest);
            if (!count)
                return error::fail(reader.error(line.number, text::fmt("{} takes an integer greater than 0, not \"{}\"",
                                                                       "[Number of Frequencies]", rest)));
            header.frequency_count = *count;
        } else if (keyword_line && key == "number of noise frequencies") {
            // Refused before the count is parsed, so with other port numbers the message is about
            // the ports even if the count is malformed too.
            if (n != 2) return error::fail(reader.error(line.number, "noise parameters are only for 2 ports"));
            const auto count = parse_count(rest);
            if (!count)
                return error::fail(reader.error(line.number, text::fmt("{} takes an integer greater than 0, not \"{}\"",
                                                                       "[Number of Noise Frequencies]", rest)));
            header.noise_count = *count;
        } else if (keyword_line && (key == "two-port data order" || key == "two-port order")) {
            // Both spellings of the keyword lead to the same reader, so using one after the other
            // is also reported as a duplicate.
            TAV_TRY_VOID(read_two_port_order(reader, line, rest, n, header));
        } else if (keyword_line && key == "reference") {
            TAV_TRY(next, read_reference(reader, i, rest, n, header));
            // `next` already points past the last resistance line; going through the `++i` below
            // would skip a header line unread.
            i = *next;
            continue;
        } else if (keyword_line && key == "matrix format") {
            TAV_TRY_VOID(read_matrix_format(reader, line, rest, header));
        } else if (keyword_line && key == "mixed-mode order") {
            return error::fail(reader.error(line.number, "mixed-mode data ([Mixed-Mode Order]) isn't supported"));
        } else if (keyword_line && key == "begin information") {
            // Everything up to [End Information] is passed over without being interpreted, so
            // keywords and numbers inside the block have no effect on the header.
            std::size_t j = i + 1;
            while (j < lines.size() && keyword(lines[j].text).first != "end information") ++j;
            if (j == lines.size()) return error::fail(reader.end_error("[Begin Information] has no [End Information]"));
            i = j + 1;
            continue;
        } else if (keyword_line && key == "network data") {
            if (!rest.empty())
                return error::fail(reader.error(line.number, "network data starts on the line after [Network Data]"));
            network_data = true;
            // The `break` bypasses the increment at the bottom of the loop, so the step onto the
            // first data line is made here.
            ++i;
            break;
        } else {
            return error::fail(reader.error(line.number, text::fmt("unknown keyword [{}]", written)));
        }
        ++i;
    }
    // A keyword that is absent has no line of its own, so the missing-keyword errors below point
    // at the [Version] line.
    const Line& version_line = lines[0];
    if (!network_data) return error::fail(reader.end_error("[Network Data] is missing"));
    if (!header.frequency_count)
        return error::fail(reader.error(version_line.number, "[Number of Frequencies] is required in Version 2.0"));
    // Other port counts never have an order, because `read_two_port_order` refuses the keyword for
    // them. After this check, a 2-port header is sure to have one.
    if (n == 2 && !header.order_12_21)
        return error::fail(reader.error(version_line.number, "a 2-port Version 2.0 file needs [Two-Port Data Order]"));
    header.data_start = i;
    return header;
}

// How many number pairs one frequency's matrix holds in the file, and how
// many values its data has with the frequency in front.
struct FrequencySize {
    std::uint64_t pairs = 0;
    std::uint64_t values = 0;
};

// Every step is checked arithmetic, because `n` is whatever the file declares. An overflow leaves
// an empty optional that is carried down to a single error. For 3 ports, Full gives 9 pairs and 19
// values, while Lower or Upper gives 6 pairs and 13 values.
error::Result<FrequencySize> frequency_size(const Reader& reader, std::uint64_t n, MatrixFormat matrix_format) {
    const auto square = checked::mul<std::uint64_t>(n, n);
    std::optional<std::uint64_t> pairs_per_frequency;
    if (matrix_format == MatrixFormat::Full) {
        pairs_per_frequency = square;
    } else {
        // n(n + 1)/2 without overflowing before the division.
        const auto plus = checked::add<std::uint64_t>(n, 1);
        // One of n and n + 1 is even, and that one is halved, so the division is exact: n = 4
        // gives 2 * 5 = 10 and n = 3 gives 3 * 2 = 6.
        if (plus) pairs_per_frequency = n % 2 == 0 ? checked::mul<std::uint64_t>(n / 2, *plus)
                                                   : checked::mul<std::uint64_t>(n, *plus / 2);
    }
    const auto twice = pairs_per_frequency ? checked::mul<std::uint64_t>(*pairs_per_frequency, 2) : std::nullopt;
    const auto per_frequency = twice ? checked::add<std::uint64_t>(*twice, 1) : std::nullopt;
    // `square` must fit even for a triangular format. With n = 2^32 the triangle's 2^31 * (2^32 +
    // 1) pairs still fit in 64 bits, but n * n doesn't, and the count is refused.
    if (!square || !per_frequency)
        return error::fail(reader.name_error(text::fmt("[Number of Ports] {} is more than any file can hold", n)));
    return FrequencySize{*pairs_per_frequency, *per_frequency};
}

// The network data from line `i` on: `F` frequencies of `per` values each,
// gathered into `gathered` with the line each frequency starts on. `i` ends
// on the first line after them.
halt::Outcome<void> read_network_data(const Reader& reader, std::size_t& i, std::uint64_t F, std::uint64_t per,
                                      double unit, const std::vector<Numbers>& converted, std::size_t data_start,
                                      Touchstone& t, Gathered& gathered, Starts& first_lines) {
    // A frequency may span several lines, but must start on a line of its own. With 3 ports in
    // Full, `per` is 19: lines of 7, 6 and 6 values bring `collected` to 7, 13 and 19, and the
    // frequency is then complete. Line breaks inside a frequency are free and aren't checked
    // against the matrix rows.
    const std::vector<Line>& lines = reader.lines;
    std::uint64_t complete = 0;
    std::uint64_t collected = 0;  // values of the frequency being read
    double frequency = 0;         // its frequency in the file's unit
    // The increment still runs after the line that completes the last frequency, and only then
    // does the condition end the loop. That leaves `i` on the first line not consumed, where the
    // noise and end checks pick up.
    for (; i < lines.size() && complete < F; ++i) {
        const Line& line = lines[i];
        if (reader.progress.add(static_cast<double>(line.text.size()))) return halt::stopped;
        if (line.text.front() == '[')
            return error::fail(reader.error(line.number,
                                            text::fmt("[Number of Frequencies] is {}, but the data stops after {}{}", F,
                                                      complete, collected == 0 ? "" : " and part of the next")));
        // `converted` starts at the first data line, so its index is offset by `data_start`, which
        // must be the value that was given to `convert`.
        const Numbers& numbers = converted[i - data_start];
        // The line is converted a second time here just to obtain its error. Reporting it only
        // when the loop gets there keeps the first offending line decisive, although the
        // conversion ran ahead.
        if (!numbers.ok) return error::fail(std::move(reader.numbers(line).error()));
        std::size_t v = 0;
        while (v < numbers.count) {
            // The outer loop enters a line only while frequencies are missing, so this triggers
            // when the last one ended in the middle of the line and values are left over.
            if (complete == F)
                return error::fail(reader.error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
            // Takes no more than the current frequency still needs, so `collected` reaches `per`
            // exactly and can't step over it.
            const std::size_t take = std::min<std::uint64_t>(per - collected, numbers.count - v);
            if (collected == 0) {
                const double x = numbers.data[v];
                // A nonzero `v` with nothing collected means that the previous frequency ended
                // earlier on this same line.
                if (v != 0)
                    return error::fail(
                        reader.error(line.number, "each frequency's data starts on a new line, with the frequency"));
                if (x < 0)
                    return error::fail(
                        reader.error(line.number, text::fmt("a frequency can't be negative, got {}", x)));
                // Compares scaled values with scaled values, as they are stored, and requires a
                // strict increase, so a repeated frequency is refused as well. The message divides
                // by `unit` again to show the previous frequency in the file's own unit.
                if (!t.frequencies.empty() && !(t.frequencies.back() < x * unit))
                    return error::fail(reader.error(line.number, text::fmt("frequencies must increase, but {} follows {}",
                                                                           x, t.frequencies.back() / unit)));
                frequency = x;
                // `begin` opens a frequency, `append` adds its continuation lines and `finish`
                // closes it. `begin` is given the leading frequency value along with the matrix
                // values.
                gathered.begin(numbers.data + v, take, numbers.chunk);
                first_lines.add(line.number);
            } else {
                gathered.append(numbers.data + v, take, numbers.chunk);
            }
            collected += take;
            v += take;
            if (collected == per) {
                // The frequency is stored only once all its values have been read: with a `unit`
                // of 1e9, 2.4 in the file becomes 2.4e9.
                t.frequencies.push_back(frequency * unit);
                gathered.finish();
                collected = 0;
                ++complete;
            }
        }
    }
    // Reached with too few when the lines run out. A partly read frequency isn't counted in
    // `complete`.
    if (complete < F)
        return error::fail(
            reader.end_error(text::fmt("[Number of Frequencies] is {}, but the data stops after {}", F, complete)));
    return {};
}

// [Noise Data] right after the network data, with `K` lines of 5 values.
// `i` ends on the first line after them.
error::Result<void> read_noise_data(const Reader& reader, std::size_t& i, std::uint64_t K, std::uint64_t F) {
    // Checks the shape of the noise block and that its values are numbers, but doesn't hand the
    // values on: `row` is reused and dropped. The caller records only the count.
    const std::vector<Line>& lines = reader.lines;
    if (i == lines.size())
        return error::fail(reader.end_error("[Number of Noise Frequencies] is given, but [Noise Data] is missing"));
    const Line& line = lines[i];
    // A line here that isn't a keyword is left over from the network data, so the message speaks
    // of the frequency count rather than of noise.
    if (!is_keyword_line(line.text))
        return error::fail(reader.error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
    if (keyword(line.text).first != "noise data")
        return error::fail(reader.error(line.number, text::fmt("[Number of Noise Frequencies] is given, so [Noise Data] "
                                                               "follows the network data, not [{}]",
                                                               keyword_name(line.text))));
    ++i;
    std::vector<double> row;
    for (std::uint64_t read = 0; read < K; ++read, ++i) {
        if (i == lines.size() || lines[i].text.front() == '[')
            return error::fail(reader.end_error(
                text::fmt("[Number of Noise Frequencies] is {}, but the noise data stops after {}", K, read)));
        // `numbers_into` adds to the vector it is given, so without this the second row would seem
        // to have 10 values.
        row.clear();
        TAV_TRY_VOID(reader.numbers_into(lines[i], row));
        // Unlike network data, a row of noise parameters can't be split over lines or share one.
        if (row.size() != 5)
            return error::fail(reader.error(lines[i].number,
                                            text::fmt("a line of noise parameters has 5 values, not {}", row.size())));
    }
    return {};
}

// What may follow the data from line `i` on: nothing, or [End] and then
// only comments.
error::Result<void> check_end(const Reader& reader, std::size_t i, bool noise_given, std::uint64_t F) {
    // Must be called with the index left by the last data reader. [End] itself is optional:
    // running out of lines is accepted too.
    const std::vector<Line>& lines = reader.lines;
    if (i >= lines.size()) return {};
    const Line& line = lines[i];
    if (is_keyword_line(line.text)) {
        if (keyword(line.text).first != "end")
            return error::fail(
                reader.error(line.number, text::fmt("[{}] can't follow the data", keyword_name(line.text))));
        if (i + 1 < lines.size())
            return error::fail(reader.error(lines[i + 1].number, "nothing but comments may follow [End]"));
    } else if (noise_given) {
        // `noise_given` only selects the message, naming the count that the surplus line exceeds.
        return error::fail(reader.error(line.number, "more noise data than [Number of Noise Frequencies]"));
    } else {
        return error::fail(reader.error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
    }
    return {};
}

}  // namespace

// Runs the stages in file order, each depending on the one before: the port count steers the
// header, the header gives the matrix format and data start, and `i` then passes from the network
// data to the noise data to the end check. Matrices are built only after the whole text has been
// accepted, so a late error costs no building.
halt::Outcome<Touchstone> Reader::version_two(std::optional<std::uint64_t> expected) const {
    TAV_TRY(head, read_head(*this, expected));
    const OptionLine& options = head->options;
    const std::uint64_t n = head->ports;

    TAV_TRY(header, read_header(*this, n));
    TAV_TRY(size, frequency_size(*this, n, header->matrix_format));
    const std::uint64_t F = *header->frequency_count;
    std::size_t i = header->data_start;

    const double unit = factor(options.unit);
    Touchstone t;
    // Never trust the declared count for memory: at most one frequency per
    // remaining line.
    const std::size_t room = std::min<std::uint64_t>(F, lines.size() - i);
    // A declared count of 10^12 with 50 lines left reserves 50 entries. If no lines are left, it
    // reserves none, and `read_network_data` then reports the missing data.
    t.frequencies.reserve(room);
    Gathered gathered;
    gathered.reserve(room);
    Starts first_lines;  // of each frequency's data
    first_lines.reserve(room);
    // The numbers are converted ahead in parallel; the checks still run line
    // by line, value by value. `gathered` points into `storage`.
    const std::size_t data_start = i;
    // Must stay alive and unchanged until `build_matrices` has returned, since that reads the
    // numbers through `gathered`.
    std::vector<std::vector<double>> storage;
    const std::vector<Numbers> converted = convert(data_start, storage);
    TAV_TRY_VOID(read_network_data(*this, i, F, size->values, unit, converted, data_start, t, gathered, first_lines));

    // Noise data is read only if its count was declared. Without it, a [Noise Data] line reaches
    // `check_end` and is refused as a keyword that can't follow the data.
    if (header->noise_count) {
        TAV_TRY_VOID(read_noise_data(*this, i, *header->noise_count, F));
        t.noise_frequencies = *header->noise_count;
    }
    TAV_TRY_VOID(check_end(*this, i, header->noise_count.has_value(), F));

    // The port test guards the dereference: the order is certain to be set for 2 ports and is
    // empty for all others.
    const bool order_12_21 = n == 2 && *header->order_12_21;
    std::size_t flawed = 0;
    t.matrices = build_matrices(gathered.starts(), 1, n, size->pairs, options.number_format, header->matrix_format,
                                order_12_21, progress, flawed);
    // Checked before anything else uses `t.matrices`, so that a build that was interrupted is
    // never returned as a result.
    if (progress.stopped()) return halt::stopped;
    // Without [Reference], the option line's single resistance applies to every port: R 50 with 4
    // ports gives four entries of 50.
    t.reference = header->reference ? std::move(*header->reference) : std::vector<double>(n, options.reference);
    t.version_two = true;
    t.order_12_21 = order_12_21;
    t.matrix_format = header->matrix_format;
    t.unit = options.unit;
    t.parameter = options.parameter;
    t.number_format = options.number_format;
    note_flaws(t, first_lines, flawed);
    return t;
}

}  // namespace compact::touchstone
