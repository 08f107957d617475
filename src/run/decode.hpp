// src/run/decode.hpp — the job file's decoders (internal to the run module).
//
// Each decoder walks its document and fills a `JobFile` key by key through
// the record descriptions of `JobFile` and `SolverFile` (record.hpp), so
// that the three formats agree on the keys, their order (the order of the
// key lists in messages), which ones may be left out and the kinds of their
// values.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "run/job.hpp"

namespace run::decode {

using namespace run::record;

// The top level and its solver table, described like every record.
inline constexpr Field<SolverFile> solver_fields[] = {field<&SolverFile::direct>("direct", false)};
inline constexpr Field<JobFile> job_fields[] = {
    field<&JobFile::name>("name", true),
    field<&JobFile::timeout_minutes>("timeout_minutes", false),
    field<&JobFile::solver>("solver", false),
    field<&JobFile::task>("task", false),
};
inline constexpr Record<JobFile> job_record{"JobFile", job_fields};
inline constexpr Record<SolverFile> solver_record{"SolverFile", solver_fields};

// The decoders ask a stop as they read (see json::TextPoll).
using json::TextPoll;

// A read-only stream over a text, without copying it, for the readers that
// take a stream. It hands the text out a step at a time and asks the poll
// before each step; once stopped it reads as ended, or, with `whole_lines`,
// as ended after the rest of the line it is in (a reader of a document of
// lines then returns what it has read, which its caller releases after its
// answer, rather than free it itself as it gives up at a line cut short).
// The whole text before the read position stays put back, and absolute
// seeks are allowed. The poll counts the bytes handed out after `counted`
// units of earlier work.
class PolledText : public std::streambuf {
public:
    PolledText(std::string_view text, TextPoll& poll, bool whole_lines = false, std::size_t counted = 0);

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    char* begin_;
    char* end_;
    TextPoll& poll_;
    bool whole_lines_;
    std::size_t counted_;
    bool ended_ = false;
};

// The decoders: the record, or the reader's complete message. Each asks the
// poll as it reads; once it is stopped the outcome means nothing.
std::expected<JobFile, std::string> toml(std::string_view text, TextPoll& poll);
std::expected<JobFile, std::string> json(std::string_view text, TextPoll& poll);
std::expected<JobFile, std::string> yaml(std::string_view text, TextPoll& poll);

}  // namespace run::decode
