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

// The messages of a record's keys.
inline std::string unknown_field(const Record<JobFile>& r, std::string_view key) {
    return record::unknown_field(keys(r), key);
}
inline std::string unknown_field(const Record<SolverFile>& r, std::string_view key) {
    return record::unknown_field(keys(r), key);
}
template <class R>
std::string unknown_field_plain(const Record<R>& r, std::string_view key) {
    return record::unknown_field_plain(keys(r), key);
}
template <class R>
std::string struct_name(const Record<R>& r) {
    return record::struct_name(r.name);
}
using record::struct_name;

// The decoders: the record, or the reader's complete message.
std::expected<JobFile, std::string> toml(std::string_view text);
std::expected<JobFile, std::string> json(std::string_view text);
std::expected<JobFile, std::string> yaml(std::string_view text);

}  // namespace run::decode
