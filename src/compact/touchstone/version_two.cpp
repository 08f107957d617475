// src/compact/touchstone/version_two.cpp — the Version 2.0 reader: the fixed
// head, the keyword header, the network data, the noise data and the end.
// Checked line by line: the first offending line decides.
#include <algorithm>

#include "checked/checked.hpp"
#include "compact/touchstone/reader.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

bool is_keyword_line(std::string_view text) {
    return !text.empty() && text.front() == '[' && text.find(']', 1) != std::string_view::npos;
}

}  // namespace

error::Result<Touchstone> Reader::version_two(std::optional<std::uint64_t> expected) const {
    const Line& version_line = lines[0];
    // ---- the fixed head ----
    if (lines.size() < 2 || lines[1].text.front() != '#')
        return error::fail(error(version_line.number + 1, "[Version] is followed by the option line (#)"));
    const Line& option_line = lines[1];
    auto options = this->options(option_line);
    if (!options) return error::fail(std::move(options.error()));
    if (lines.size() < 3) return error::fail(end_error("[Number of Ports] is missing"));
    const Line& ports_line = lines[2];
    const auto [ports_key, ports_rest] = keyword(ports_line.text);
    if (ports_key != "number of ports")
        return error::fail(error(ports_line.number, "the option line is followed by [Number of Ports]"));
    const std::string_view ports_text = trim(ports_rest);
    const auto ports = parse_count(ports_text);
    if (!ports)
        return error::fail(error(ports_line.number,
                                 text::fmt("[Number of Ports] takes a positive integer, not \"{}\"", ports_text)));
    const std::uint64_t n = *ports;
    if (expected && *expected != n)
        return error::fail(
            error(ports_line.number, text::fmt("[Number of Ports] is {}, but {} ports were expected", n, *expected)));
    if ((options->parameter == Parameter::H || options->parameter == Parameter::G) && n != 2)
        return error::fail(error(option_line.number, "H- and G-parameters are defined for 2 ports only"));

    // ---- the header ----
    std::optional<std::uint64_t> frequency_count;
    std::optional<std::uint64_t> noise_count;
    std::optional<bool> order;
    std::optional<std::vector<double>> reference;
    MatrixFormat matrix_format = MatrixFormat::Full;
    std::size_t i = 3;
    bool network_data = false;
    while (i < lines.size()) {
        const Line& line = lines[i];
        if (line.text.front() == '#') {
            ++i;
            continue;
        }
        if (line.text.front() != '[') return error::fail(error(line.number, "data before [Network Data]"));
        const auto [k, rest_raw] = keyword(line.text);
        const std::string_view rest = trim(rest_raw);
        const std::string_view written = keyword_name(line.text);
        const bool keyword_line = is_keyword_line(line.text);
        if (keyword_line && (k == "version" || k == "number of ports")) {
            return error::fail(error(line.number, text::fmt("[{}] appears twice", written)));
        } else if (keyword_line && k == "number of frequencies") {
            const auto c = parse_count(rest);
            if (!c)
                return error::fail(error(line.number, text::fmt("{} takes an integer greater than 0, not \"{}\"",
                                                                "[Number of Frequencies]", rest)));
            frequency_count = *c;
        } else if (keyword_line && k == "number of noise frequencies") {
            if (n != 2) return error::fail(error(line.number, "noise parameters are only for 2 ports"));
            const auto c = parse_count(rest);
            if (!c)
                return error::fail(error(line.number, text::fmt("{} takes an integer greater than 0, not \"{}\"",
                                                                "[Number of Noise Frequencies]", rest)));
            noise_count = *c;
        } else if (keyword_line && (k == "two-port data order" || k == "two-port order")) {
            if (n != 2) return error::fail(error(line.number, "[Two-Port Data Order] is only for 2 ports"));
            if (order) return error::fail(error(line.number, "[Two-Port Data Order] appears twice"));
            if (rest == "12_21") order = true;
            else if (rest == "21_12") order = false;
            else
                return error::fail(
                    error(line.number, text::fmt("[Two-Port Data Order] is 12_21 or 21_12, not \"{}\"", rest)));
        } else if (keyword_line && k == "reference") {
            if (reference) return error::fail(error(line.number, "[Reference] appears twice"));
            std::vector<double> r;
            if (auto ok = numbers_into(Line{rest, line.number}, r); !ok) return error::fail(std::move(ok.error()));
            std::size_t j = i + 1;
            while (r.size() < n && j < lines.size() && lines[j].text.front() != '[' && lines[j].text.front() != '#') {
                if (auto ok = numbers_into(lines[j], r); !ok) return error::fail(std::move(ok.error()));
                ++j;
            }
            if (r.size() != n)
                return error::fail(error(
                    line.number, text::fmt("[Reference] needs one resistance per port: {}, not {}", n, r.size())));
            for (const double x : r)
                if (!(x > 0))
                    return error::fail(
                        error(line.number, text::fmt("reference resistances are positive, not {}", x)));
            reference = std::move(r);
            i = j;
            continue;
        } else if (keyword_line && k == "matrix format") {
            std::string lower(rest);
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (lower == "full") matrix_format = MatrixFormat::Full;
            else if (lower == "lower") matrix_format = MatrixFormat::Lower;
            else if (lower == "upper") matrix_format = MatrixFormat::Upper;
            else
                return error::fail(
                    error(line.number, text::fmt("[Matrix Format] is Full, Lower or Upper, not \"{}\"", rest)));
        } else if (keyword_line && k == "mixed-mode order") {
            return error::fail(error(line.number, "mixed-mode data ([Mixed-Mode Order]) isn't supported"));
        } else if (keyword_line && k == "begin information") {
            std::size_t j = i + 1;
            while (j < lines.size() && keyword(lines[j].text).first != "end information") ++j;
            if (j == lines.size()) return error::fail(end_error("[Begin Information] has no [End Information]"));
            i = j + 1;
            continue;
        } else if (keyword_line && k == "network data") {
            if (!rest.empty())
                return error::fail(error(line.number, "network data starts on the line after [Network Data]"));
            network_data = true;
            ++i;
            break;
        } else {
            return error::fail(error(line.number, text::fmt("unknown keyword [{}]", written)));
        }
        ++i;
    }
    if (!network_data) return error::fail(end_error("[Network Data] is missing"));
    if (!frequency_count)
        return error::fail(error(version_line.number, "[Number of Frequencies] is required in Version 2.0"));
    if (n == 2 && !order)
        return error::fail(error(version_line.number, "a 2-port Version 2.0 file needs [Two-Port Data Order]"));
    const auto square = checked::mul<std::uint64_t>(n, n);
    std::optional<std::uint64_t> pairs_per_frequency;
    if (matrix_format == MatrixFormat::Full) {
        pairs_per_frequency = square;
    } else {
        // n(n + 1)/2 without overflowing before the division.
        const auto plus = checked::add<std::uint64_t>(n, 1);
        if (plus) pairs_per_frequency = n % 2 == 0 ? checked::mul<std::uint64_t>(n / 2, *plus)
                                                   : checked::mul<std::uint64_t>(n, *plus / 2);
    }
    const auto twice = pairs_per_frequency ? checked::mul<std::uint64_t>(*pairs_per_frequency, 2) : std::nullopt;
    const auto per_frequency = twice ? checked::add<std::uint64_t>(*twice, 1) : std::nullopt;
    if (!square || !per_frequency)
        return error::fail(name_error(text::fmt("[Number of Ports] {} is more than any file can hold", n)));
    const std::uint64_t F = *frequency_count;
    const std::uint64_t per = *per_frequency;

    // ---- the network data ----
    const double unit = factor(options->unit);
    Touchstone t;
    // Never trust the declared count for memory: at most one frequency per
    // remaining line.
    const std::size_t room = std::min<std::uint64_t>(F, lines.size() - i);
    t.frequencies.reserve(room);
    Gathered gathered;
    gathered.reserve(room);
    Starts first_lines;  // of each frequency's data
    first_lines.reserve(room);
    std::vector<double> row;
    std::uint64_t complete = 0;
    std::uint64_t collected = 0;  // values of the frequency being read
    double frequency = 0;         // its frequency in the file's unit
    // The numbers are converted ahead in parallel; the checks below still
    // run line by line, value by value.
    const std::size_t data_start = i;
    std::vector<std::vector<double>> storage;
    const std::vector<Numbers> converted = convert(data_start, storage);
    for (; i < lines.size() && complete < F; ++i) {
        const Line& line = lines[i];
        if (!progress.go(static_cast<double>(line.text.size()))) return error::fail(stopped_error());
        if (line.text.front() == '[')
            return error::fail(error(line.number, text::fmt("[Number of Frequencies] is {}, but the data stops after {}{}",
                                                            F, complete, collected == 0 ? "" : " and part of the next")));
        const Numbers& numbers = converted[i - data_start];
        if (!numbers.ok) return error::fail(std::move(this->numbers(line).error()));
        std::size_t v = 0;
        while (v < numbers.count) {
            if (complete == F)
                return error::fail(error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
            const std::size_t take = std::min<std::uint64_t>(per - collected, numbers.count - v);
            if (collected == 0) {
                const double x = numbers.data[v];
                if (v != 0)
                    return error::fail(
                        error(line.number, "each frequency's data starts on a new line, with the frequency"));
                if (x < 0)
                    return error::fail(error(line.number, text::fmt("a frequency can't be negative, got {}", x)));
                if (!t.frequencies.empty() && !(t.frequencies.back() < x * unit))
                    return error::fail(error(line.number, text::fmt("frequencies must increase, but {} follows {}", x,
                                                                    t.frequencies.back() / unit)));
                frequency = x;
                gathered.begin(numbers.data + v, take, numbers.chunk);
                first_lines.add(line.number);
            } else {
                gathered.append(numbers.data + v, take, numbers.chunk);
            }
            collected += take;
            v += take;
            if (collected == per) {
                t.frequencies.push_back(frequency * unit);
                gathered.finish();
                collected = 0;
                ++complete;
            }
        }
    }
    if (complete < F)
        return error::fail(
            end_error(text::fmt("[Number of Frequencies] is {}, but the data stops after {}", F, complete)));

    // ---- after the network data ----
    if (noise_count) {
        const std::uint64_t K = *noise_count;
        if (i == lines.size())
            return error::fail(end_error("[Number of Noise Frequencies] is given, but [Noise Data] is missing"));
        const Line& line = lines[i];
        if (!is_keyword_line(line.text))
            return error::fail(error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
        if (keyword(line.text).first != "noise data")
            return error::fail(error(line.number, text::fmt("[Number of Noise Frequencies] is given, so [Noise Data] "
                                                            "follows the network data, not [{}]",
                                                            keyword_name(line.text))));
        ++i;
        std::uint64_t read = 0;
        for (; read < K; ++read, ++i) {
            if (i == lines.size() || lines[i].text.front() == '[')
                return error::fail(end_error(
                    text::fmt("[Number of Noise Frequencies] is {}, but the noise data stops after {}", K, read)));
            row.clear();
            if (auto ok = numbers_into(lines[i], row); !ok) return error::fail(std::move(ok.error()));
            if (row.size() != 5)
                return error::fail(error(lines[i].number,
                                         text::fmt("a line of noise parameters has 5 values, not {}", row.size())));
        }
        t.noise_frequencies = K;
    }
    if (i < lines.size()) {
        const Line& line = lines[i];
        if (is_keyword_line(line.text)) {
            if (keyword(line.text).first != "end")
                return error::fail(
                    error(line.number, text::fmt("[{}] can't follow the data", keyword_name(line.text))));
            if (i + 1 < lines.size())
                return error::fail(error(lines[i + 1].number, "nothing but comments may follow [End]"));
        } else if (noise_count) {
            return error::fail(error(line.number, "more noise data than [Number of Noise Frequencies]"));
        } else {
            return error::fail(error(line.number, text::fmt("more data than [Number of Frequencies] {}", F)));
        }
    }

    std::size_t flawed = 0;
    t.matrices = build_matrices(gathered.starts(), 1, n, *pairs_per_frequency, options->number_format, matrix_format,
                                n == 2 && *order, progress, flawed);
    if (progress.halted()) return error::fail(stopped_error());
    t.reference = reference ? std::move(*reference) : std::vector<double>(n, options->reference);
    t.version_two = true;
    t.order_12_21 = n == 2 && *order;
    t.matrix_format = matrix_format;
    t.unit = options->unit;
    t.parameter = options->parameter;
    t.number_format = options->number_format;
    note_flaws(t, first_lines, flawed);
    return t;
}

}  // namespace compact::touchstone
