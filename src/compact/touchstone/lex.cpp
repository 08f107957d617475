// src/compact/touchstone/lex.cpp — content lines, whitespace, numbers,
// keywords, the option line, pairs and `unpack`.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checked/checked.hpp"
#include "pool/pool.hpp"
#include "compact/touchstone/reader.hpp"
#include "text/text.hpp"

namespace compact::touchstone {

// Turns Touchstone text into typed pieces and picks the reader for its version. `content_lines`
// cuts the text into numbered lines without comments or outer whitespace; a `Reader` holds them,
// and its number, option and error methods work on them. `parse_counted` ties this together,
// dispatching on the first content line. `Reader::convert` turns lines into numbers chunk by
// chunk, `Gathered` joins runs of such numbers, copying where they aren't adjacent, and
// `build_matrices` makes one matrix per start pointer. Long steps count their work in a
// `halt::Meter`, through which they can be stopped.
std::string_view name(Parameter p) {
    switch (p) {
        case Parameter::S: return "S";
        case Parameter::Y: return "Y";
        case Parameter::Z: return "Z";
        case Parameter::H: return "H";
        case Parameter::G: return "G";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; without it such
    // a call would run off the end of a non-void function.
    return "S";
}
std::string_view name(FrequencyUnit u) {
    switch (u) {
        case FrequencyUnit::Hz: return "Hz";
        case FrequencyUnit::KHz: return "kHz";
        // The mixed case does no harm on reading back: `options` upper-cases each token before
        // comparing it.
        case FrequencyUnit::MHz: return "MHz";
        case FrequencyUnit::GHz: return "GHz";
    }
    return "Hz";
}
std::string_view name(NumberFormat f) {
    switch (f) {
        case NumberFormat::RI: return "RI";
        case NumberFormat::MA: return "MA";
        case NumberFormat::DB: return "DB";
    }
    return "RI";
}
std::string_view name(MatrixFormat f) {
    switch (f) {
        case MatrixFormat::Full: return "Full";
        case MatrixFormat::Lower: return "Lower";
        case MatrixFormat::Upper: return "Upper";
    }
    return "Full";
}
// Hertz per unit, so a value written in the unit times this gives hertz: 5 in GHz is 5 · 1e9.
double factor(FrequencyUnit u) {
    switch (u) {
        case FrequencyUnit::Hz: return 1;
        case FrequencyUnit::KHz: return 1e3;
        case FrequencyUnit::MHz: return 1e6;
        case FrequencyUnit::GHz: return 1e9;
    }
    return 1;
}

// ---- whitespace and lines ------------------------------------------------------

namespace {

// 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return. Bytes from 0x80 up
// give false, so callers must hand those to `space_at`.
inline bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The length of a multi-byte White_Space code point ending at s[end - 1],
// or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // U+0085 and U+00A0, the two-byte spaces, are tested here directly.
    if (end >= 2 && b(end - 2) == 0xC2 && (b(end - 1) == 0x85 || b(end - 1) == 0xA0)) return 2;
    // The other multi-byte spaces take three bytes, so the forward test is asked three bytes back.
    // Comparing with 3 matters: an ASCII blank at that place gives 1 and says nothing about the
    // bytes that end at `end`.
    if (end >= 3 && space_at(s, end - 3) == 3) return 3;
    return 0;
}

}  // namespace

// Byte length of the White_Space code point that starts at s[i], or 0 if none does. `i` must be
// below s.size(), since the first byte is read unchecked. Continuation bytes match none of the
// lead bytes tested, so a call in the middle of a character gives 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return ascii_space(c) ? 1 : 0;
    // The bytes left are checked before each look ahead, so a sequence cut off by the end of the
    // view counts as no space instead of being read past it.
    const std::size_t left = s.size() - i;
    if (c == 0xC2) return left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
    if (left < 3) return 0;
    const unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1) return c1 == 0x9A && c2 == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
        if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        return 0;
    }
    if (c == 0xE3) return c1 == 0x80 && c2 == 0x80 ? 3 : 0;  // U+3000
    return 0;
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        const std::size_t k = space_at(s, b);
        if (k == 0) break;
        b += k;
    }
    std::size_t e = s.size();
    // If the text is all whitespace, the first loop has already moved `b` to the end, so this loop
    // doesn't run and the result is empty.
    while (e > b) {
        const unsigned char c = static_cast<unsigned char>(s[e - 1]);
        if (c < 0x80) {
            if (!ascii_space(c)) break;
            --e;
            continue;
        }
        const std::size_t k = space_before(s.substr(0, e), e);
        // Stops `e` from passing below `b`; otherwise the length e - b would wrap round to a huge
        // value.
        if (k == 0 || e - k < b) break;
        e -= k;
    }
    return s.substr(b, e - b);
}

namespace {

// The content lines of a piece of text whose first line has the number
// `number`; returns the number of its last line (empty or not).
std::size_t scan_lines(std::string_view text, std::size_t number, std::vector<Line>& lines) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // Without a carriage return in the piece, each line end can be found with one memchr for the
    // line feed; otherwise either character may end a line and the bytes are looked at one by one.
    const bool has_cr = std::memchr(p, '\r', text.size()) != nullptr;
    while (true) {
        const char* eol;
        if (!has_cr) {
            eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (eol == nullptr) eol = end;
        } else {
            eol = p;
            while (eol != end && *eol != '\n' && *eol != '\r') ++eol;
        }
        std::string_view line(p, static_cast<std::size_t>(eol - p));
        // The comment goes before the trim, so the blanks in front of the mark go too: "# GHz S !
        // note" becomes "# GHz S".
        if (const void* bang = std::memchr(line.data(), '!', line.size()))
            line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(bang) - line.data()));
        line = trim(line);
        // Blank and comment-only lines are dropped but still counted, so the kept numbers are
        // those of the file. Later code relies on a kept line having a first character.
        if (!line.empty()) lines.push_back(Line{line, number});
        // A text that ends in a line break has one more, empty line after it. A piece cut after a
        // line feed and numbered from 0 therefore returns exactly its count of line breaks.
        if (eol == end) return number;
        p = eol + 1;
        if (*eol == '\r' && p != end && *p == '\n') ++p;  // CR LF ends one line
        ++number;
    }
}

}  // namespace

// Dereferencing the result relies on the counted overload having no way to fail other than being
// stopped.
std::vector<Line> content_lines(std::string_view text) {
    halt::Meter never({}, poll_bytes);
    return *halt::unstopped(content_lines(text, never));
}

halt::Outcome<std::vector<Line>> content_lines(std::string_view text, halt::Meter& progress) {
    std::vector<Line> lines;
    // Up to two pieces' worth of text is scanned in one pass, numbered from 1, with no cutting or
    // joining.
    if (text.size() <= 2 * scan_piece_bytes) {
        scan_lines(text, 1, lines);
        if (progress.add(static_cast<double>(text.size()))) return halt::stopped;
        return lines;
    }
    // Cuts right after a line feed, so that no CR LF pair is split; the
    // pieces depend on the text only.
    std::vector<std::size_t> cuts{0};
    // Each piece has at least `scan_piece_bytes` bytes and runs on to the next line feed, so a
    // very long line makes a longer piece. Text with no line feed after that point, such as one
    // broken by bare carriage returns, stays in the last piece.
    for (std::size_t at = scan_piece_bytes; at < text.size();) {
        const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
        if (lf == nullptr) break;
        const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
        // A cut at the very end would add an empty last piece; the end is added once, after the
        // loop.
        if (cut >= text.size()) break;
        cuts.push_back(cut);
        at = cut + scan_piece_bytes;
    }
    cuts.push_back(text.size());
    const std::size_t pieces = cuts.size() - 1;
    std::vector<std::vector<Line>> parts(pieces);
    std::vector<std::size_t> last(pieces);
    // Pieces are numbered from 0 because the lines before them aren't counted yet. Piece i writes
    // to parts[i] and last[i] alone, both sized beforehand, so the tasks need no lock.
    const bool scanned = pool::for_batches(
        pieces, 1, poll_bytes / scan_piece_bytes,
        [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                last[i] = scan_lines(text.substr(cuts[i], cuts[i + 1] - cuts[i]), 0, parts[i]);
        },
        [&](std::size_t b, std::size_t e) { return !progress.add(static_cast<double>(cuts[e] - cuts[b])); });
    if (!scanned) return halt::stopped;
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    lines.reserve(total);
    std::size_t first = 1;  // the number of the piece's first line
    for (std::size_t i = 0; i < pieces; ++i) {
        for (const Line& l : parts[i]) lines.push_back(Line{l.text, l.number + first});
        first += last[i];
        // Swapping with an empty vector gives the memory back at once, where clear() would keep
        // it; the pieces and the joined list are then not both held in full to the end.
        std::vector<Line>().swap(parts[i]);
        // Joining counts the same bytes a second time, so a text taken in pieces adds twice its
        // size in all.
        if (progress.add(static_cast<double>(cuts[i + 1] - cuts[i]))) return halt::stopped;
    }
    return lines;
}

// ---- numbers ---------------------------------------------------------------------

std::optional<double> parse_number(std::string_view t) {
    // The whole token must be one finite decimal number. `p` is where the conversion starts and
    // `body` the first character after the sign.
    const char* p = t.data();
    const char* const end = p + t.size();
    const char* body = p;
    // from_chars takes a minus but no plus, so a plus is stepped over by both pointers while a
    // minus stays for it to read. "+5" is converted from the 5; for "+-5" `body` rests on the
    // minus and the next test refuses it.
    if (p != end && *p == '+') body = ++p;
    else if (p != end && *p == '-') ++body;
    // A digit or a point must follow the sign: no words (inf, nan), no
    // second sign.
    if (body == end || !((*body >= '0' && *body <= '9') || *body == '.')) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(p, end, v, std::chars_format::general);
    // Anything left over refuses the token: "1.5x" stops at the x. A lone "." passes the check
    // above and fails here, as nothing was consumed.
    if (r.ptr != end) return std::nullopt;
    if (r.ec == std::errc()) return v;
    if (r.ec != std::errc::result_out_of_range) return std::nullopt;
    // Out of range: an underflow reads as zero or a subnormal value, an
    // overflow is refused.
    const std::string copy(p, end);
    // from_chars reports too small and too large alike and leaves `v` unset; strtod tells them
    // apart, "1e-400" giving 0 and "1e400" infinity. It needs a terminated string, hence the copy.
    const double x = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Reads a positive decimal count: "+4" gives 4 and "007" gives 7, while an empty text, a lone "+",
// a minus sign, blanks and zero give nothing.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, as either can overflow. For 18446744073709551616 the last
        // multiplication still fits, at ...610, and adding the 6 fails.
        const auto m = checked::mul<std::uint64_t>(v, 10);
        if (!m) return std::nullopt;
        const auto a = checked::add<std::uint64_t>(*m, static_cast<std::uint64_t>(c - '0'));
        if (!a) return std::nullopt;
        v = *a;
    }
    if (v == 0) return std::nullopt;
    return v;
}

// ---- keywords --------------------------------------------------------------------

std::pair<std::string, std::string_view> keyword(std::string_view text) {
    // Splits "[ Number  of Ports ] 2" into "number of ports" and " 2". Text without a complete
    // bracket pair comes back whole beside an empty key; the rest after a keyword isn't trimmed,
    // which is left to the caller.
    if (text.empty() || text.front() != '[') return {std::string(), text};
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return {std::string(), text};
    const std::string_view inside = text.substr(1, close - 1);
    std::string k;
    std::size_t i = 0;
    bool pending_blank = false;
    while (i < inside.size()) {
        const std::size_t w = space_at(inside, i);
        if (w > 0) {
            // A run of whitespace is only remembered here and becomes one blank when another
            // character follows. Leading runs are dropped because `k` is still empty, trailing
            // ones because nothing comes after them.
            pending_blank = !k.empty();
            i += w;
            continue;
        }
        if (pending_blank) k.push_back(' ');
        pending_blank = false;
        char c = inside[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        k.push_back(c);
        ++i;
    }
    return {std::move(k), text.substr(close + 1)};
}

// Unlike `keyword`, keeps the case and blanks as written, and for an unclosed bracket gives all
// that follows it.
std::string_view keyword_name(std::string_view text) {
    if (text.empty() || text.front() != '[') return text;
    const std::string_view after = text.substr(1);
    const std::size_t close = after.find(']');
    return close == std::string_view::npos ? after : after.substr(0, close);
}

// ---- values ------------------------------------------------------------------------

Complex pair_value(double a, double b, NumberFormat format) {
    switch (format) {
        case NumberFormat::RI: return {a, b};
        case NumberFormat::MA: {
            // Angles are in degrees and the constant is pi / 180: the MA pair 2, 90 gives 2i up to
            // rounding.
            const double t = b * 0.017453292519943295;
            return {a * std::cos(t), a * std::sin(t)};
        }
        case NumberFormat::DB: {
            // Decibels of a magnitude, hence the 20: 0 gives 1 and -20 gives 0.1.
            const double m = std::pow(10.0, a / 20.0);
            const double t = b * 0.017453292519943295;
            return {m * std::cos(t), m * std::sin(t)};
        }
    }
    return {a, b};
}

// Lays the pairs, in file order, into a full n by n matrix. `v` must hold n · n values for Full
// and n(n + 1)/2 for a triangle; the length isn't checked here. `order_12_21` matters only for a
// full two-port matrix.
Matrix unpack(std::span<const Complex> v, std::size_t n, MatrixFormat format, bool order_12_21) {
    Matrix m = Matrix::square(n);
    std::size_t k = 0;
    switch (format) {
        case MatrixFormat::Full:
            // Full two-port data has its own order: unless `order_12_21` is set, the file gives
            // 11, 21, 12, 22, so v[1] goes to row 1, column 0. Larger full matrices are in row
            // order and copied straight.
            if (n == 2) {
                m(0, 0) = v[0];
                m(0, 1) = order_12_21 ? v[1] : v[2];
                m(1, 0) = order_12_21 ? v[2] : v[1];
                m(1, 1) = v[3];
            } else {
                for (std::size_t i = 0; i < n * n; ++i) m.values[i] = v[i];
            }
            break;
        case MatrixFormat::Lower:
            // Rows grow by one: with n = 3, v[1] and v[2] are (1, 0) and (1, 1), and v[3] is (2,
            // 0). Each value is mirrored across the diagonal, and `k` moves on only with the
            // second write.
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t c = 0; c <= r; ++c) {
                    m(r, c) = v[k];
                    m(c, r) = v[k++];
                }
            break;
        case MatrixFormat::Upper:
            // Rows shrink by one: with n = 3, v[0] to v[2] fill row 0 and v[3] is (1, 1).
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t c = r; c < n; ++c) {
                    m(r, c) = v[k];
                    m(c, r) = v[k++];
                }
            break;
    }
    return m;
}

// ---- gathered frequencies -------------------------------------------------------------

void Gathered::begin(const double* p, std::size_t count, std::size_t chunk) {
    // Remembers where the run lies without copying it, so the numbers must stay in place for as
    // long as the recorded starts are used.
    start_ = p;
    size_ = count;
    chunk_ = chunk;
    copy_ = nullptr;
}

void Gathered::append(const double* p, std::size_t count, std::size_t chunk) {
    // Extends the run in place if the new numbers directly follow it. The chunk must match too:
    // two separate vectors may happen to touch in memory, yet a pointer into one may not be used
    // to read the other.
    if (copy_ == nullptr && chunk == chunk_ && p == start_ + size_) {
        size_ += count;
        return;
    }
    if (copy_ == nullptr) {
        // At the first gap, what was gathered so far moves into a vector of its own, and further
        // pieces are added to it, so the finished run is contiguous.
        copy_ = &copies_.emplace_back(start_, start_ + size_);
    }
    copy_->insert(copy_->end(), p, p + count);
}

void Gathered::finish() {
    // The copy's address is taken only now, because each insert may have moved its data. Only the
    // start is kept, not the length, so users of the starts must know how many numbers follow.
    starts_.push_back(copy_ != nullptr ? copy_->data() : start_);
    copy_ = nullptr;
    start_ = nullptr;
    size_ = 0;
}

// Each start must have skip + 2 · pairs numbers behind it. `flawed` receives the index of the
// first matrix with a value that isn't finite, or starts.size() if none was found. The returned
// list has full length even after a stop, so its size doesn't show whether the work was finished.
std::vector<Matrix> build_matrices(const std::vector<const double*>& starts, std::size_t skip, std::size_t n,
                                   std::size_t pairs, NumberFormat number_format, MatrixFormat matrix_format,
                                   bool order_12_21, halt::Meter& progress, std::size_t& flawed) {
    std::vector<Matrix> out(starts.size());
    // The lowest chunk's first flawed matrix wins, whatever the scheduling.
    std::atomic<std::size_t> first{starts.size()};
    // Keeps the numbers per chunk about even: 4 pairs give 8192 / 5 = 1638 frequencies. With more
    // than 8191 pairs the division gives 0, which is raised to 1.
    const std::size_t grain = std::max<std::size_t>(1, 8192 / (pairs + 1));  // frequencies per chunk, fixed
    // A chunk's values take about 8192 · 16 bytes of text: batches of about
    // `poll_bytes` of it.
    pool::for_batches(
        starts.size(), grain, poll_bytes / (8192 * 16),
        [&](std::size_t b, std::size_t e) {
            // One buffer per chunk, overwritten for each frequency.
            std::vector<Complex> values(pairs);
            for (std::size_t k = b; k < e; ++k) {
                const double* p = starts[k] + skip;
                bool finite = true;
                for (std::size_t i = 0; i < pairs; ++i) {
                    values[i] = pair_value(p[2 * i], p[2 * i + 1], number_format);
                    // The converted value is tested, since finite numbers in the file can still
                    // overflow: 7000 dB is 10 to the power 350.
                    finite = finite && std::isfinite(values[i].real()) && std::isfinite(values[i].imag());
                }
                out[k] = unpack(values, n, matrix_format, order_12_21);
                if (!finite) {
                    // Lowers `first` to `k` unless it is already lower. A failed exchange reloads
                    // `seen`: if k is 12 and another task has just stored 7, the loop ends and 7
                    // stays. Relaxed order is enough, as the index alone is passed through it.
                    std::size_t seen = first.load(std::memory_order_relaxed);
                    while (k < seen && !first.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
                    }
                }
            }
        },
        [&](std::size_t b, std::size_t e) { return !progress.add(static_cast<double>((e - b) * (pairs + 1) * 16)); });
    // Still starts.size() if every matrix was finite, which `note_flaws` takes as nothing to
    // report.
    flawed = first.load();
    return out;
}

// ---- the reader's errors, numbers and option line -------------------------------------

error::Error Reader::error(std::size_t line, std::string message) const {
    return error::Error::parse(text::fmt("{}, line {}", name, line), std::move(message));
}
error::Error Reader::end_error(std::string message) const {
    return error::Error::parse(text::fmt("{}, at its end", name), std::move(message));
}
// For errors that belong to no line, such as a file without any content line.
error::Error Reader::name_error(std::string message) const {
    return error::Error::parse(std::string(name), std::move(message));
}

error::Result<double> Reader::number(std::size_t line, std::string_view token) const {
    if (const auto v = parse_number(token)) return *v;
    return error::fail(error(line, text::fmt("\"{}\" is not a number", token)));
}

// Appends the line's numbers to `out`, or leaves `out` at its former length and returns an error
// naming the first bad token. It accepts the same numbers as `parse_number`, but finds each
// token's end by converting it.
error::Result<void> Reader::numbers_into(const Line& line, std::vector<double>& out) const {
    const std::string_view s = line.text;
    const char* const lim = s.data() + s.size();
    const std::size_t before = out.size();
    // Tests ASCII directly and calls `space_at` just for bytes from 0x80 up. `q` must be before
    // `lim`.
    const auto space_at_ptr = [&](const char* q) {
        const unsigned char d = static_cast<unsigned char>(*q);
        return d < 0x80 ? ascii_space(d) : space_at(s, static_cast<std::size_t>(q - s.data())) != 0;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        // Skip whitespace.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (ascii_space(c)) {
                ++i;
                continue;
            }
        } else if (const std::size_t w = space_at(s, i)) {
            i += w;
            continue;
        }
        // One scan: the literal must end at whitespace or at the line's end.
        const char* const token = s.data() + i;
        const char* p = token;
        bool good = true;
        if (*p == '+') {
            ++p;
            // Needed because the next step skips a minus: without this, "+-5" would be read as -5.
            if (p != lim && *p == '-') good = false;
        }
        const char* body = p != lim && *p == '-' ? p + 1 : p;
        if (body == lim || !((*body >= '0' && *body <= '9') || *body == '.')) good = false;
        double v = 0;
        const char* end = p;
        if (good) {
            const auto r = std::from_chars(p, lim, v, std::chars_format::general);
            end = r.ptr;
            // A number must stop at whitespace or at the line's end: "1.5 2" stops at the blank
            // and is good, "1.5x" is not.
            if (r.ec == std::errc::invalid_argument || (end != lim && !space_at_ptr(end))) {
                good = false;
            } else if (r.ec == std::errc::result_out_of_range) {
                // An underflow reads as zero or a subnormal value, an
                // overflow is refused.
                const std::string copy(p, end);
                v = std::strtod(copy.c_str(), nullptr);
                good = std::isfinite(v);
            }
        }
        if (!good) {
            // Finds the token's true end, so the message quotes "12abc" whole and not just the
            // part that failed.
            const char* e = token + 1;
            while (e != lim && !space_at_ptr(e)) ++e;
            // Drops the numbers already added from this line. `convert` depends on it: a bad line
            // then takes up no room between its neighbours.
            out.resize(before);
            return error::fail(error(line.number, text::fmt("\"{}\" is not a number",
                                                            std::string_view(token, static_cast<std::size_t>(e - token)))));
        }
        out.push_back(v);
        i = static_cast<std::size_t>(end - s.data());
    }
    return {};
}

// Converts the lines from index `from` on; out[i] belongs to lines[from + i]. The results point
// into `storage`, which must outlive them and stay unchanged. A bad line is marked by `ok` alone,
// its error text dropped; calling `numbers` on that line gives it again.
std::vector<Numbers> Reader::convert(std::size_t from, std::vector<std::vector<double>>& storage) const {
    // A `from` past the end gives an empty result; the plain subtraction would wrap.
    const std::size_t count = from < lines.size() ? lines.size() - from : 0;
    std::vector<Numbers> out(count);
    constexpr std::size_t grain = 2048;  // lines per chunk, fixed
    // One vector per chunk, rounded up: 5000 lines give 3. All exist before the tasks start, so
    // each task fills its own while the outer vector stays put.
    storage.assign((count + grain - 1) / grain, {});
    // Batches of 16 chunks, each counting the text of its lines.
    pool::for_batches(count, grain, 16, [&](std::size_t b, std::size_t e) {
        std::vector<double>& values = storage[b / grain];
        std::size_t bytes = 0;
        for (std::size_t i = b; i < e; ++i) bytes += lines[from + i].text.size();
        // An estimate of one number per 8 bytes of text. It may fall short, and the vector then
        // grows and moves.
        values.reserve(bytes / 8 + 16);
        std::vector<std::size_t> firsts(e - b);
        for (std::size_t i = b; i < e; ++i) {
            firsts[i - b] = values.size();
            out[i].ok = static_cast<bool>(numbers_into(lines[from + i], values));
        }
        // Pointers only once the chunk's values no longer move.
        for (std::size_t i = b; i < e; ++i) {
            // A line's numbers end where the next line's begin. Firsts of 0, 3, 3 with 5 values
            // give counts 3, 0 and 2, the middle line being a bad one.
            const std::size_t end = i + 1 < e ? firsts[i + 1 - b] : values.size();
            out[i].data = values.data() + firsts[i - b];
            out[i].count = end - firsts[i - b];
            // Says which vector the numbers lie in, the thing `Gathered::append` has to know
            // before joining two runs in place.
            out[i].chunk = b / grain;
        }
    }, [&](std::size_t b, std::size_t e) {
        std::size_t bytes = 0;
        for (std::size_t i = b; i < e; ++i) bytes += lines[from + i].text.size();
        return !progress.add(static_cast<double>(bytes));
    });
    return out;
}

error::Result<std::vector<double>> Reader::numbers(const Line& line) const {
    std::vector<double> out;
    TAV_TRY_VOID(numbers_into(line, out));
    return out;
}

namespace {

// The whitespace-separated tokens of a text.
std::vector<std::string_view> tokens(std::string_view s) {
    // The tokens are views into `s` and last no longer than its characters.
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t w = space_at(s, i)) {
            i += w;
            continue;
        }
        std::size_t j = i + 1;
        while (j < s.size() && space_at(s, j) == 0) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
}

}  // namespace

// Reads the options in any order and in any letter case. What isn't named keeps the default of
// `OptionLine`, so a lone "#" gives all defaults, and of two options of the same kind the later
// wins.
error::Result<OptionLine> Reader::options(const Line& line) const {
    OptionLine o;
    const std::vector<std::string_view> t = tokens(line.text.substr(1));
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string u = upper_ascii(t[i]);
        if (u == "HZ") o.unit = FrequencyUnit::Hz;
        else if (u == "KHZ") o.unit = FrequencyUnit::KHz;
        else if (u == "MHZ") o.unit = FrequencyUnit::MHz;
        else if (u == "GHZ") o.unit = FrequencyUnit::GHz;
        else if (u == "S") o.parameter = Parameter::S;
        else if (u == "Y") o.parameter = Parameter::Y;
        else if (u == "Z") o.parameter = Parameter::Z;
        else if (u == "H") o.parameter = Parameter::H;
        else if (u == "G") o.parameter = Parameter::G;
        else if (u == "RI") o.number_format = NumberFormat::RI;
        else if (u == "MA") o.number_format = NumberFormat::MA;
        else if (u == "DB") o.number_format = NumberFormat::DB;
        else if (u == "R") {
            if (i + 1 == t.size())
                return error::fail(error(line.number, "R must be followed by the reference resistance"));
            // Steps onto the value, so the loop doesn't take it for an option of its own.
            ++i;
            TAV_TRY(r, number(line.number, t[i]));
            // Refuses zero and negative values; the negated form would refuse NaN as well.
            if (!(*r > 0))
                return error::fail(
                    error(line.number, text::fmt("the reference resistance must be positive, got {}", t[i])));
            o.reference = *r;
        } else {
            return error::fail(error(line.number,
                                     text::fmt("\"{}\" isn't an option: the units are Hz, kHz, MHz, GHz; the "
                                               "parameters S, Y, Z, H, G; the formats RI, MA, DB; and R n the "
                                               "reference",
                                               t[i])));
        }
    }
    return o;
}

// ---- which version ----------------------------------------------------------------------

error::Result<Touchstone> Touchstone::parse_named(std::string_view text, std::optional<std::uint64_t> expected,
                                                  std::string_view name) {
    halt::Meter never({}, poll_bytes);
    return halt::unstopped(parse_counted(text, expected, name, never));
}

halt::Outcome<Touchstone> parse_counted(std::string_view text, std::optional<std::uint64_t> expected,
                                        std::string_view name, halt::Meter& progress) {
    TAV_TRY(lines, content_lines(text, progress));
    Reader reader(std::move(*lines), name, progress);
    // Also the case for a text of nothing but blanks and comments. Past this test, front() on the
    // list and on its first line is valid.
    if (reader.lines.empty())
        return error::fail(
            reader.name_error("it is empty: a Touchstone file starts with an option line (#) or [Version]"));
    const Line& first = reader.lines.front();
    if (first.text.front() == '#') return reader.version_one(expected);
    const auto [k, rest] = keyword(first.text);
    if (k == "version") {
        const std::string_view v = trim(rest);
        // Compared as text, so "2" and "2.00" are refused too.
        if (v != "2.0")
            return error::fail(reader.error(first.number, text::fmt("the only version is 2.0, not \"{}\"", v)));
        return reader.version_two(expected);
    }
    // Some other keyword came first, or a bracket that isn't closed; anything else, such as a line
    // of numbers, gets the message below.
    if (first.text.front() == '[')
        return error::fail(reader.error(
            first.number, "a Version 2.0 file starts with [Version] 2.0 (a Version 1 file with its option line)"));
    return error::fail(reader.error(first.number,
                                    "a Touchstone file starts with its option line (# <unit> <parameter> <format> "
                                    "R <n>), or [Version] 2.0"));
}

// Records in `t` the first unusable frequency and the first value that isn't finite, quoting the
// tokens as the file has them. It returns no error, and when the source can't be traced it leaves
// the flaw unset. `flawed` is the index from `build_matrices`.
void Reader::note_flaws(Touchstone& t, const Starts& first_lines, std::size_t flawed) const {
    if (!first_lines.fits || first_lines.numbers.size() != t.frequencies.size()) return;
    // The tokens of a frequency's data in file order, the frequency first,
    // read from its first line on (option lines inside Version 1 data are
    // skipped), up to `count` of them.
    const auto data_tokens = [&](std::size_t k, std::size_t count) {
        std::vector<std::pair<std::string_view, std::size_t>> out;  // token, line number
        // The lines are in rising order of number, so a binary search finds the index for a line
        // number; the two differ wherever blank lines were dropped.
        const auto first = std::lower_bound(lines.begin(), lines.end(), std::size_t{first_lines.numbers[k]},
                                            [](const Line& l, std::size_t n) { return l.number < n; });
        const auto start = static_cast<std::size_t>(first - lines.begin());
        for (std::size_t i = start; i < lines.size() && out.size() < count; ++i) {
            if (i != start && lines[i].text.front() == '#') continue;
            for (const std::string_view token : tokens(lines[i].text)) {
                if (out.size() == count) break;
                out.emplace_back(token, lines[i].number);
            }
        }
        return out;
    };
    for (std::size_t k = 0; k < t.frequencies.size(); ++k) {
        // As `Touchstone::wavelengths` computes it.
        const double w = (299792458.0 / t.frequencies[k]) * 1e6;
        // Frequency 0 gives an infinite wavelength and a negative one a wavelength below zero, so
        // both are caught; the loop ends at the first.
        if (std::isfinite(w) && w > 0) continue;
        const auto found = data_tokens(k, 1);
        if (found.empty()) break;
        t.frequency_flaw = Touchstone::Flaw{
            k, text::fmt("the frequency \"{}\" {} on line {} of {}", found[0].first, touchstone::name(t.unit),
                         found[0].second, name)};
        break;
    }
    if (flawed >= t.matrices.size()) return;
    const Matrix& m = t.matrices[flawed];
    // The first value that is not finite in row order, as the S-matrix
    // check finds it, and the pair of the file it came from: the matrix of
    // the pairs' indexes says which pair lands where.
    std::size_t at = m.values.size();
    for (std::size_t v = 0; v < m.values.size() && at == m.values.size(); ++v)
        if (!(std::isfinite(m.values[v].real()) && std::isfinite(m.values[v].imag()))) at = v;
    if (at == m.values.size()) return;
    const std::size_t n = m.rows;
    const std::size_t pairs = t.matrix_format == MatrixFormat::Full ? n * n : n * (n + 1) / 2;
    // Sends the pair numbers 0, 1, 2, ... through the same `unpack` as the values. For two ports
    // in the order 11, 21, 12, 22, the cell at row 0, column 1 then holds 2, so a flaw there came
    // from the third pair.
    std::vector<Complex> index(pairs);
    for (std::size_t i = 0; i < pairs; ++i) index[i] = Complex(static_cast<double>(i), 0.0);
    // Version 1 data has the fixed order 11, 21, 12, 22, so the flag counts for Version 2 alone.
    const bool order = t.version_two && n == 2 && t.order_12_21;
    const Matrix where = unpack(index, n, t.version_two ? t.matrix_format : MatrixFormat::Full, order);
    const auto pair = static_cast<std::size_t>(where.values[at].real());
    // One token for the frequency and two for each pair up to the wanted one: pair 2 is tokens 5
    // and 6, so 7 are needed. With fewer, nothing is recorded.
    const auto found = data_tokens(flawed, 2 * pair + 3);
    if (found.size() != 2 * pair + 3) return;
    t.value_flaw = Touchstone::Flaw{
        flawed, text::fmt("the pair \"{} {}\" in {} on line {} of {}", found[2 * pair + 1].first,
                          found[2 * pair + 2].first, touchstone::name(t.number_format), found[2 * pair + 1].second,
                          name)};
}

// Reads the port count from the extension, in either case: "amp.s2p" gives 2 and "amp.S12P" gives
// 12. Only the part after the last dot counts, so "amp.s2p.bak" gives nothing.
std::optional<std::uint64_t> Touchstone::ports_from_name(const std::filesystem::path& path) {
    const std::string file = path.filename().native();
    const std::size_t dot = file.rfind('.');
    // A name whose only dot is its first character, like ".s2p", is taken as having no extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = file.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Three characters is the least that leaves a digit between the s and the p. What stands
    // between them is judged by `parse_count`, so "s0p" and "sxp" give nothing.
    if (ext.size() < 3 || ext.front() != 's' || ext.back() != 'p') return std::nullopt;
    return parse_count(std::string_view(ext).substr(1, ext.size() - 2));
}

}  // namespace compact::touchstone
