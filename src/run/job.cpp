// src/run/job.cpp — formats, loading and checking a job.
#include "run/job.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <new>
#include <unistd.h>
#include <vector>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "reclaim/reclaim.hpp"
#include "run/decode.hpp"
#include "run/io.hpp"
#include "text/text.hpp"

namespace run {

// Turns a job document into a checked Job. load_until reads the file, checks its UTF-8 and picks
// the format from the path, then calls parse_text, which parse_until enters directly. There the
// format's decoder fills a JobFile, whose name, timeout and solver choice are checked in that
// order before they move into the Job. A stop is a third outcome beside value and failure, and
// large data left over from one goes to reclaim::release_later. PolledText serves a text to a
// stream reader in pieces, so that a stop can cut in between them.
const record::Record<SolverFile>& SolverFile::record() { return decode::solver_record; }
const record::Record<JobFile>& JobFile::record() { return decode::job_record; }

std::string_view extension(Format f) {
    switch (f) {
        case Format::Toml: return "toml";
        case Format::Json: return "json";
        case Format::Yaml: return "yaml";
    }
    return "toml";
}

// Looks only at the path's bytes. Trailing slashes go first, so "runs/job.json/" gives JSON, and
// only the last dot counts, so "job.yaml.toml" gives TOML.
std::optional<Format> format_from_path(const std::filesystem::path& path) {
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const std::size_t slash = s.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = file.substr(dot + 1);
    if (!valid_utf8(ext)) return std::nullopt;
    std::string lower(ext);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "toml") return Format::Toml;
    if (lower == "json") return Format::Json;
    if (lower == "yaml" || lower == "yml") return Format::Yaml;
    return std::nullopt;
}

// Splits the seconds into a whole part and a fraction, and rounds the fraction in integer
// arithmetic. For 0.125 minutes s is 7.5, so secs is 7 and the fraction 0.5 becomes 500000000
// nanos.
Duration duration_from_minutes(double minutes) {
    const double s = 60.0 * minutes;  // as a double, like the file's number
    constexpr double two64 = 18446744073709551616.0;
    // The negated test also catches NaN. It must precede the cast below, since converting a double
    // of 2^64 or more to uint64_t is undefined.
    if (!(s < two64)) return Duration{UINT64_MAX, 0};
    const double whole = std::floor(s);
    std::uint64_t secs = static_cast<std::uint64_t>(whole);
    const double frac = s - whole;  // exact
    std::uint32_t nanos = 0;
    if (frac > 0) {
        // frac = m · 2^e exactly; nanos = round_half_even(m · 1e9 / 2^-e).
        int e = 0;
        const double mant = std::frexp(frac, &e);                   // frac = mant · 2^e, mant in [0.5, 1)
        const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));  // 53-bit integer
        const int shift = 53 - e;                                   // frac = m / 2^shift, shift > 53
        // m is below 2^53 and 1e9 is below 2^30, so the product stays below 2^83 and fits.
        const unsigned __int128 num = static_cast<unsigned __int128>(m) * 1000000000u;
        std::uint64_t q = 0;
        // Shifting a 128-bit value by 128 or more is undefined. A fraction that small is under
        // 2^-45 of a nanosecond, so leaving q at 0 is the rounded result.
        if (shift < 128) {
            q = static_cast<std::uint64_t>(num >> shift);
            const unsigned __int128 rem = num - (static_cast<unsigned __int128>(q) << shift);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            // A tie goes to the even neighbour: with exactly half left over, 4 stays 4 and 5
            // becomes 6.
            if (rem > half || (rem == half && (q & 1))) ++q;
        }
        // Rounding can reach a full second: a fraction of 1 − 2^-53 rounds up to 1e9 nanos. The
        // carry keeps nanos below 1e9.
        if (q >= 1000000000u) {
            q -= 1000000000u;
            if (secs == UINT64_MAX) return Duration{UINT64_MAX, 0};
            ++secs;
        }
        nanos = static_cast<std::uint32_t>(q);
    }
    return Duration{secs, nanos};
}

namespace decode {

// The window starts empty, so the first read goes through underflow and asks the meter before any
// byte is handed out. The text is not copied and must outlive this buffer.
PolledText::PolledText(std::string_view text, halt::LocalMeter& meter, bool whole_lines, std::size_t counted)
    : begin_(const_cast<char*>(text.data())), end_(begin_ + text.size()), meter_(meter), whole_lines_(whole_lines),
      counted_(counted) {
    setg(begin_, begin_, begin_);
}

PolledText::int_type PolledText::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    char* const at = egptr();
    if (at == end_ || ended_) return traits_type::eof();
    if (read_to(meter_, counted_ + static_cast<std::size_t>(at - begin_))) {
        // From here on, reaching the window's end means end of file. With whole_lines_ the reader
        // first gets the rest of its line: if "ab\ncd" is left, it still receives "ab\n".
        ended_ = true;
        const std::string_view rest(at, static_cast<std::size_t>(end_ - at));
        const std::size_t nl = whole_lines_ ? rest.find('\n') : std::string_view::npos;
        if (nl == std::string_view::npos) return traits_type::eof();
        setg(begin_, at, at + nl + 1);
        return traits_type::to_int_type(*at);
    }
    const std::size_t n = std::min<std::size_t>(text_step, static_cast<std::size_t>(end_ - at));
    setg(begin_, at, at + n);
    return traits_type::to_int_type(*at);
}

PolledText::pos_type PolledText::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? end_ - begin_ : gptr() - begin_;
    return seekpos(pos_type(base + off), which);
}

PolledText::pos_type PolledText::seekpos(pos_type pos, std::ios_base::openmode which) {
    const off_type p = off_type(pos);
    if ((which & std::ios_base::out) || p < 0 || p > end_ - begin_) return pos_type(off_type(-1));
    // The next read goes on from here; what was handed out stays readable.
    char* const at = begin_ + p;
    // The window's end never moves back, so bytes read again after a backward seek are not counted
    // on the meter twice. A seek beyond it leaves an empty window, which the next underflow fills
    // from the new place.
    setg(begin_, at, std::max(at, egptr()));
    return pos;
}

// A stop overrides whatever the decoder answered, because a text cut short can look like a syntax
// error or like a shorter, complete document.
Answer<JobFile> settled(Answer<JobFile> file, const halt::LocalMeter& meter) {
    if (!meter.stopped()) return file;
    if (file.done()) reclaim::release_later([&] { return std::move(file->task); });
    return halt::stopped;
}

}  // namespace decode

error::Result<Job> Job::parse_as(std::string_view text, Format format) {
    return halt::unstopped(parse_until(text, format, {}));
}

halt::Outcome<Job> Job::parse_until(std::string_view text, Format format, const halt::Ask& until) {
    return parse_text(text, nullptr, format, until);
}

// When owned is given, text must be a view of *owned. The string is moved from only after every
// check has passed, so on a stop or a refusal the caller still holds it.
halt::Outcome<Job> Job::parse_text(std::string_view text, std::string* owned, Format format,
                                   const halt::Ask& until) {
    try {
        halt::LocalMeter meter = decode::text_meter(until);
        decode::Answer<JobFile> file = halt::stopped;
        switch (format) {
            case Format::Toml: file = decode::toml(text, meter); break;
            case Format::Json: file = decode::json(text, meter); break;
            case Format::Yaml: file = decode::yaml(text, meter); break;
        }
        if (file.stopped()) return halt::stopped;
        if (file.failed()) return error::fail(error::Error::parse("job", std::move(file).error()));

        bool name_ok = !file->name.empty();
        for (char c : file->name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.';
            if (!ok) name_ok = false;
        }
        if (!name_ok)
            return error::invalid("job name",
                                  text::fmt("must be letters, digits, '-', '_' or '.', got {}", text::quoted(file->name)));
        // The character check above leaves only ASCII, so bytes and characters count the same
        // here. The limit is 255 − 16 − 7 = 232: a name of 232 passes, one of 233 is refused.
        if (file->name.size() > max_name_bytes)
            return error::invalid("job name",
                                  text::fmt("is {} characters long, more than {}: its run folder's name (date, time, "
                                            "the name and a suffix) must fit in the {} bytes of a file name",
                                            file->name.size(), max_name_bytes, max_file_name_bytes));

        std::optional<Duration> timeout;
        if (file->timeout_minutes) {
            const double m = *file->timeout_minutes;
            // Refuses NaN, infinity, zero and negatives, as duration_from_minutes requires. A huge
            // finite value passes and saturates there.
            if (!(std::isfinite(m) && m > 0))
                return error::invalid("timeout", text::fmt("must be positive and finite, got {} minutes", m));
            timeout = duration_from_minutes(m);
        }

        backend::Choice direct = backend::Choice::automatic();
        if (file->solver && file->solver->direct) {
            TAV_TRY(c, backend::Choice::parse(*file->solver->direct));
            direct = std::move(*c);
        }

        Job job;
        job.name_ = std::move(file->name);
        job.text_ = owned ? std::move(*owned) : std::string(text);
        job.timeout_minutes_ = file->timeout_minutes;
        job.solver_ = std::move(file->solver);
        job.direct_ = std::move(direct);
        job.timeout_ = timeout;
        job.task_ = std::move(file->task);
        job.format_ = format;
        return job;
    } catch (const std::bad_alloc&) {
        return error::fail(error::Error::parse("job", "the document needs more memory than is available"));
    }
}

error::Result<Job> Job::load(const std::filesystem::path& path) {
    return halt::unstopped(load_until(path, {}));
}

halt::Outcome<Job> Job::load_until(const std::filesystem::path& path, const halt::Ask& until) {
    // Bounded, and refused at once when the path names a FIFO or a device;
    // the stop is asked between pieces of the read and of the UTF-8 check.
    halt::Meter meter(until, static_cast<double>(read_piece_bytes));
    TAV_TRY(read, read_file(path, max_file_bytes, meter));
    std::string& text = *read;
    const auto valid = valid_utf8(text, meter);
    if (valid.stopped()) {
        // Stopped: the text goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(text); });
        return halt::stopped;
    }
    if (!*valid) return error::fail(io(path, std::string("stream did not contain valid UTF-8")));
    // An unknown extension counts as TOML just as a missing one does, so "job.txt" is read as
    // TOML.
    const Format format = format_from_path(path).value_or(Format::Toml);
    // The job keeps the text read (tens of MB for a large file), not a copy.
    auto job = parse_text(text, &text, format, until);
    if (job.stopped()) reclaim::release_later([&]() noexcept { return std::move(text); });
    if (job.failed()) {
        // parse_text knows the document only as "job", so a parse failure is rebuilt with the
        // file's path. Other errors, such as a bad name, pass through unchanged.
        if (const auto* p = job.error().as<error::Parse>())
            return error::fail(error::Error::parse(path_text(path), p->reason));
    }
    return job;
}

}  // namespace run
