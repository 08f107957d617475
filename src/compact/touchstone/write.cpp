// src/compact/touchstone/write.cpp — Touchstone text from a record, and the
// file written through a temporary file that replaces the target.
//
// The data lines are rendered in parallel chunks of frequencies, each into a
// text of its own; the chunking depends only on the record's size, so the
// text (and the first refusal, in frequency order) never depends on the
// number of threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "compact/touchstone/file.hpp"
#include "compact/touchstone/reader.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

namespace {

constexpr std::string_view kData = "touchstone data";

// The most characters one number takes: "-1.2345678901234567e-308".
constexpr std::size_t max_number = 26;

// Writes x in scientific notation, without '+' and leading zeros in the
// exponent; `digits` significant digits, or the shortest round-trip form
// for 0. Returns the end. `p` has room for `max_number` characters.
char* put_number(char* p, double x, int digits) {
    const std::to_chars_result r = digits > 0
                                       ? std::to_chars(p, p + max_number, x, std::chars_format::scientific, digits - 1)
                                       : std::to_chars(p, p + max_number, x, std::chars_format::scientific);
    char* end = r.ptr;
    // The exponent is the tail "e±d…" (at most "e+308").
    char* e = end - 1;
    while (*e != 'e') --e;
    const bool negative = e[1] == '-';
    const char* d = e + 2;
    while (d + 1 < end && *d == '0') ++d;  // leading zeros, keeping one digit
    char* q = e + 1;
    if (negative) *q++ = '-';
    while (d < end) *q++ = *d++;
    return q;
}

std::string number(double x, int digits) {
    char buf[max_number];
    return std::string(buf, put_number(buf, x, digits));
}

// The two numbers of an entry in the number format, or nothing for a value
// that has no form there.
struct Entry {
    double a, b;
};

error::Result<Entry> entry(const Complex& v, NumberFormat format) {
    if (format == NumberFormat::RI) return Entry{v.real(), v.imag()};
    const double m = std::hypot(v.real(), v.imag());
    const double angle = std::atan2(v.imag(), v.real()) * 57.29577951308232;
    if (!std::isfinite(m))
        return error::invalid(kData, text::fmt("the magnitude of {} is too large for {}: write it in RI", v,
                                               name(format)));
    if (format == NumberFormat::MA) return Entry{m, angle};
    if (m == 0) return error::invalid(kData, "a zero value has no decibels: write it in RI or MA");
    return Entry{20 * std::log10(m), angle};
}

// The room `render` gives one frequency: every number (the frequency, two per
// entry) with its separator, and the ends of its `lines` lines; nothing past
// 2^64.
std::optional<std::uint64_t> frequency_room(std::uint64_t entries, std::uint64_t lines) {
    const auto numbers = checked::mul<std::uint64_t>(entries, 2);
    const auto room = numbers ? checked::mul<std::uint64_t>(*numbers + 1, max_number + 1) : std::nullopt;
    const auto ends = checked::mul<std::uint64_t>(lines, 2);
    const auto both = room && ends ? checked::add(*room, *ends) : std::nullopt;
    return both ? checked::add<std::uint64_t>(*both, 2) : std::nullopt;
}

// The entries of one frequency's matrix as rows: (row, first column, count).
struct RowSpan {
    std::size_t row, first, count;
};

}  // namespace

// The record's text in pieces: the head, then the data in chunks, then the
// tail. Joined, they are the file's text.
error::Result<std::vector<std::string>> render(const Touchstone& t, std::optional<std::size_t> significant_digits) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(render(t, significant_digits, never));
}

namespace {

// The text before the data: checks that Version 1 can hold the record, then
// its option line and, in Version 2.0, its keywords.
error::Result<std::string> render_head(const Touchstone& t, int digits) {
    const std::size_t n = t.ports();
    const double first_reference = t.reference.front();
    const bool equal_references =
        std::all_of(t.reference.begin(), t.reference.end(), [&](double r) { return r == first_reference; });
    if (!t.version_two) {
        if (!equal_references)
            return error::invalid(kData, "Version 1 has one reference resistance for every port; write Version 2.0");
        if (t.order_12_21 || t.matrix_format != MatrixFormat::Full)
            return error::invalid(kData, "Version 1 writes full matrices, 2 ports in the order N11 N21 N12 N22");
    }
    const std::string option_line = text::fmt("# {} {} {} R {}", name(t.unit), name(t.parameter),
                                               name(t.number_format), number(first_reference, digits));
    std::string head;
    if (t.version_two) {
        head += "! written by tavrinel\n[Version] 2.0\n" + option_line + "\n";
        head += text::fmt("[Number of Ports] {}\n", n);
        if (n == 2) head += text::fmt("[Two-Port Data Order] {}\n", t.order_12_21 ? "12_21" : "21_12");
        head += text::fmt("[Number of Frequencies] {}\n", t.frequencies.size());
        if (!equal_references) {
            head += "[Reference]";
            for (const double r : t.reference) head += " " + number(r, digits);
            head += "\n";
        }
        head += text::fmt("[Matrix Format] {}\n[Network Data]\n", name(t.matrix_format));
    } else {
        head += "! written by tavrinel (Touchstone Rev. 1.1 syntax)\n" + option_line + "\n";
    }
    return head;
}

// How a frequency's entries are written (the same for every frequency):
// the matrix index of each written entry, and the pieces of lines they
// fill.
struct Layout {
    struct Piece {
        std::size_t first, count;
        bool line_start;
    };
    std::vector<std::size_t> order;
    std::vector<Piece> pieces;
};

Layout lay_out(const Touchstone& t) {
    const std::size_t n = t.ports();
    Layout layout;
    // The rows of a frequency and the entries of each.
    std::vector<RowSpan> rows;
    std::vector<std::size_t>& order = layout.order;
    if (n == 2 && t.matrix_format == MatrixFormat::Full) {
        order = t.order_12_21 ? std::vector<std::size_t>{0, 1, 2, 3} : std::vector<std::size_t>{0, 2, 1, 3};
        rows.push_back({0, 0, 4});
    } else {
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t c0 = t.matrix_format == MatrixFormat::Upper ? r : 0;
            const std::size_t c1 = t.matrix_format == MatrixFormat::Lower ? r + 1 : n;
            rows.push_back({r, order.size(), c1 - c0});
            for (std::size_t c = c0; c < c1; ++c) order.push_back(r * n + c);
        }
    }
    // Version 1.1 cuts rows into lines of at most four entries.
    for (const RowSpan& row : rows) {
        if (t.version_two) {
            layout.pieces.push_back({row.first, row.count, true});
        } else {
            for (std::size_t k = 0; k < row.count; k += 4)
                layout.pieces.push_back({row.first + k, std::min<std::size_t>(4, row.count - k), true});
        }
    }
    return layout;
}

// The data lines, in chunks of frequencies rendered in parallel into
// `out[1]` on (`out` has a piece per chunk and two more), the text counted
// in `progress` between batches: stopped once it says stop, what was made
// left to the caller's release.
halt::Outcome<void> render_data(const Touchstone& t, const Layout& layout, int digits, std::vector<std::string>& out,
                                std::size_t grain, std::size_t per_frequency, halt::Meter& progress) {
    const std::vector<std::size_t>& order = layout.order;
    const std::size_t F = t.frequencies.size();
    const std::size_t chunks = out.size() - 2;
    std::vector<std::optional<error::Error>> failures(chunks);
    const double unit = factor(t.unit);
    // A chunk is about 2^18 bytes of text: batches of `poll_bytes` of it.
    const bool rendered = pool::for_batches(chunks, 1, poll_bytes >> 18, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            const std::size_t f0 = c * grain;
            const std::size_t f1 = std::min(F, f0 + grain);
            std::string& s = out[c + 1];
            s.resize((f1 - f0) * per_frequency);
            char* p = s.data();
            for (std::size_t f = f0; f < f1; ++f) {
                const Matrix& m = t.matrices[f];
                p = put_number(p, t.frequencies[f] / unit, 0);
                bool first_piece = true;
                for (const Layout::Piece& piece : layout.pieces) {
                    if (t.version_two) {
                        *p++ = ' ';  // the first row continues the frequency's line, later rows start with a blank
                    } else if (first_piece) {
                        *p++ = ' ';
                    }
                    first_piece = false;
                    for (std::size_t k = 0; k < piece.count; ++k) {
                        if (k > 0) *p++ = ' ';
                        const auto e = entry(m.values[order[piece.first + k]], t.number_format);
                        if (!e) {
                            failures[c] = std::move(e.error());
                            s.clear();
                            return;
                        }
                        p = put_number(p, e->a, digits);
                        *p++ = ' ';
                        p = put_number(p, e->b, digits);
                    }
                    *p++ = '\n';
                }
            }
            s.resize(static_cast<std::size_t>(p - s.data()));
        }
    }, [&](std::size_t c0, std::size_t c1) {
        std::size_t bytes = 0;
        for (std::size_t c = c0; c < c1; ++c) bytes += out[c + 1].size();
        return !progress.add(static_cast<double>(bytes));
    });
    for (auto& failure : failures)
        if (failure) return error::fail(std::move(*failure));
    if (!rendered) return halt::stopped;
    return {};
}

}  // namespace

halt::Outcome<std::vector<std::string>> render(const Touchstone& t, std::optional<std::size_t> significant_digits,
                                               halt::Meter& progress) {
    TAV_TRY_VOID(check_counted(t, progress));
    if (significant_digits && (*significant_digits < 1 || *significant_digits > max_significant_digits))
        return error::invalid("touchstone precision",
                              text::fmt("takes 1 to 17 significant digits, not {}", *significant_digits));
    const int digits = significant_digits ? static_cast<int>(*significant_digits) : 0;
    TAV_TRY(head, render_head(t, digits));
    const Layout layout = lay_out(t);
    const std::size_t F = t.frequencies.size();
    // Room for one frequency: every number, its separator, line ends.
    const std::size_t per_frequency =
        static_cast<std::size_t>(*frequency_room(layout.order.size(), layout.pieces.size()));
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t{1} << 18) / per_frequency);
    const std::size_t chunks = (F + grain - 1) / grain;
    std::vector<std::string> out(chunks + 2);
    out[0] = std::move(*head);
    auto data = render_data(t, layout, digits, out, grain, per_frequency, progress);
    if (data.stopped()) {
        // Stopped: the text made so far goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(out); });
        return halt::stopped;
    }
    if (data.failed()) return halt::failure_of(std::move(data));
    if (t.version_two) out.back() = "[End]\n";
    return out;
}

std::optional<std::uint64_t> spectrum_text_bytes(std::uint64_t frequencies, std::uint64_t ports) {
    // Full matrices in Version 2.0: a line per row, two ports on one line.
    const auto entries = checked::mul(ports, ports);
    const auto room = entries ? frequency_room(*entries, ports == 2 ? 1 : ports) : std::nullopt;
    return room ? checked::mul(frequencies, *room) : std::nullopt;
}

error::Result<std::string> Touchstone::write(std::optional<std::size_t> significant_digits) const {
    TAV_TRY(pieces, render(*this, significant_digits));
    std::size_t size = 0;
    for (const auto& p : *pieces) size += p.size();
    std::string text;
    text.reserve(size);
    for (const auto& p : *pieces) text += p;
    return text;
}

error::Result<void> Touchstone::write_file(const std::filesystem::path& path,
                                           std::optional<std::size_t> significant_digits) const {
    return halt::unstopped(write_file_until(path, significant_digits, halt::Ask()));
}

halt::Outcome<void> Touchstone::write_file_until(const std::filesystem::path& path,
                                                 std::optional<std::size_t> significant_digits,
                                                 const halt::Ask& until) const {
    halt::Meter progress(until, poll_bytes);
    TAV_TRY(pieces, render(*this, significant_digits, progress));
    // A file whose extension names another port count couldn't be read back.
    const std::size_t n = reference.empty() ? ports() : reference.size();
    if (const auto named = ports_from_name(path); named && *named != n)
        return error::invalid(kData, text::fmt("{} names {} ports by its extension, but the data has {}: name it "
                                               "*.s{}p",
                                               text::quoted(path.filename().string()), *named, n, n));
    auto written = replace_file(path, *pieces, progress);
    // Stopped: the text goes once the caller has its answer.
    if (written.stopped()) reclaim::release_later([&]() noexcept { return std::move(*pieces); });
    return written;
}

}  // namespace compact::touchstone
