// src/run/decode.hpp — the job file's decoders (internal to the run module).
//
// Each decoder walks its document and fills a `JobFile` key by key through
// the record descriptions of `JobFile` and `SolverFile` (record.hpp), so
// that the three formats agree on the keys, their order (the order of the
// key lists in messages), which ones may be left out and the kinds of their
// values.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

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

// The decoders: the record, or the reader's complete message.
std::expected<JobFile, std::string> toml(std::string_view text);
std::expected<JobFile, std::string> json(std::string_view text);
std::expected<JobFile, std::string> yaml(std::string_view text);

}  // namespace run::decode
