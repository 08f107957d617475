// src/run/decode.hpp — the job file's decoders (internal to the run module).
//
// Each decoder walks its document and fills a `JobFile` key by key through
// the record descriptions of `JobFile` and `SolverFile` (record.hpp), so
// that the three formats agree on the keys, their order (the order of the
// key lists in messages), which ones may be left out and the kinds of their
// values.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "halt/meter.hpp"
#include "json/read.hpp"
#include "run/job.hpp"

namespace run::decode {

using namespace run::record;

// The top level and its solver table, described like every record.
inline constexpr Field<SolverFile> solver_fields[] = {field<&SolverFile::direct>("direct", false)};

// A top-level key and the member of `JobFile` it fills.
template <auto M>
struct JobKey {
    static constexpr auto member = M;
    std::string_view key;
    bool required;
};
inline constexpr std::tuple job_keys{
    JobKey<&JobFile::name>{"name", true},
    JobKey<&JobFile::timeout_minutes>{"timeout_minutes", false},
    JobKey<&JobFile::solver>{"solver", false},
    JobKey<&JobFile::task>{"task", false},
};
inline constexpr std::size_t job_key_count = std::tuple_size_v<std::remove_cvref_t<decltype(job_keys)>>;
inline constexpr auto job_fields = std::apply(
    [](auto... k) { return std::array{field<decltype(k)::member>(k.key, k.required)...}; }, job_keys);
inline constexpr Record<JobFile> job_record{"JobFile", job_fields};
inline constexpr Record<SolverFile> solver_record{"SolverFile", solver_fields};

// Hands `read` the member of `out` that the top-level key at `index` (its
// place in `job_fields`) fills, and answers what `read` answers: the key
// picks the member, the member's type picks the overload of `read` that
// reads its value, so a second key of a kind already there fills its own
// member. Every overload answers the same type; an index past the keys
// reads nothing.
template <class F>
auto read_job_key(std::size_t index, JobFile& out, F&& read) {
    using Answer = std::invoke_result_t<F&, std::string&>;
    Answer answer{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (void)((index == I &&
                (answer = read(out.*std::tuple_element_t<I, std::remove_cvref_t<decltype(job_keys)>>::member), true)) ||
               ...);
    }(std::make_index_sequence<job_key_count>{});
    return answer;
}

// The first required top-level key that `seen` (by place in `job_fields`)
// lacks, or nothing.
constexpr std::optional<std::string_view> missing_job_key(const std::array<bool, job_key_count>& seen) {
    for (std::size_t i = 0; i < job_key_count; ++i)
        if (job_fields[i].required && !seen[i]) return job_fields[i].key;
    return std::nullopt;
}

// The decoders ask a stop as they read, by the bytes read (see
// json::text_meter).
using json::read_to;
using json::text_meter;
using json::text_step;

// A read-only stream over a text, without copying it, for the readers that
// take a stream. It hands the text out a step at a time and counts the
// meter on before each step; once stopped it reads as ended, or, with `whole_lines`,
// as ended after the rest of the line it is in (a reader of a document of
// lines then returns what it has read, which its caller releases after its
// answer, rather than free it itself as it gives up at a line cut short).
// The whole text before the read position stays put back, and absolute
// seeks are allowed. The meter counts the bytes handed out after `counted`
// units of earlier work.
class PolledText : public std::streambuf {
public:
    PolledText(std::string_view text, halt::LocalMeter& meter, bool whole_lines = false, std::size_t counted = 0);

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    char* begin_;
    char* end_;
    halt::LocalMeter& meter_;
    bool whole_lines_;
    std::size_t counted_;
    bool ended_ = false;
};

// The TOML reader ends with a pass over the whole tree it made, which it
// cannot be asked inside (its time grows with the file: the job_file_end
// kind of bench/py_interrupt_latency.py measures it). A text of at least this many bytes, read with a stop,
// is read on a thread of its own while the stop is asked on the calling
// thread every 10 ms; a stop then cuts the reader off at its next step and
// answers at once, the reader's thread kept by the calling thread's
// releases. Its tree is freed on a thread of its own in the same way. A
// smaller text, whose last pass is short, is read and freed on the calling
// thread, asking by the bytes read.
inline constexpr std::size_t toml_apart_bytes = std::size_t{16} << 20;

// What a decoder answers: the record, the reader's complete message, or
// stopped once its meter has stopped.
template <class T>
using Answer = halt::Outcome<T, std::string>;

// A decoder's answer once its meter may have stopped where the answer
// can't say it (a text cut short ends in a refusal or in a document missing
// its end; freeing a document's tree asks on after its record is made):
// stopped then, whatever it was, a record's task released once the caller
// has its answer.
Answer<JobFile> settled(Answer<JobFile> file, const halt::LocalMeter& meter);

// The decoders. Each counts the meter (a `text_meter`) on as it reads;
// what a stopped read made is released once the caller has its answer.
Answer<JobFile> toml(std::string_view text, halt::LocalMeter& meter, std::size_t apart_bytes = toml_apart_bytes);
Answer<JobFile> json(std::string_view text, halt::LocalMeter& meter);
Answer<JobFile> yaml(std::string_view text, halt::LocalMeter& meter);

}  // namespace run::decode
