// src/run/decode.hpp — the one description of the job-file records, shared
// by the TOML, JSON and YAML decoders (internal to the run module).
//
// Each decoder walks its document and fills a `JobFile` key by key through
// this description, so that the three formats agree on the keys, their
// order (the order of the key lists in messages), which ones may be left
// out and the kinds of their values.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "run/job.hpp"

namespace run::decode {

enum class Kind {
    String,  // a text (`name`, `direct`)
    Number,  // a number held as a double (`timeout_minutes`)
    Solver,  // the solver record (`solver`)
    Table,   // the task table (`task`)
};

struct Field {
    std::string_view key;
    Kind kind;
    bool required;
};

struct Record {
    std::string_view name;  // "JobFile", "SolverFile"
    std::span<const Field> fields;
};

inline constexpr Field job_fields[] = {
    {"name", Kind::String, true},
    {"timeout_minutes", Kind::Number, false},
    {"solver", Kind::Solver, false},
    {"task", Kind::Table, false},
};
inline constexpr Field solver_fields[] = {{"direct", Kind::String, false}};

inline constexpr Record job_record{"JobFile", job_fields};
inline constexpr Record solver_record{"SolverFile", solver_fields};

// The index of `key` in the record's list, or -1.
int field_index(const Record& r, std::string_view key);

// "unknown field `k`, expected `a`" / "... expected `a` or `b`" /
// "... expected one of `a`, `b`, `c`" (JSON, TOML).
std::string unknown_field(const Record& r, std::string_view key);
// The same for any list of keys (the job layer's task records use it too).
std::string unknown_field(std::span<const std::string_view> keys, std::string_view key);
// "unknown field `k`, expected one of a, b, c" (YAML).
std::string unknown_field_plain(const Record& r, std::string_view key);
// "missing field `k`"
std::string missing_field(std::string_view key);
// "duplicate field `k`"
std::string duplicate_field(std::string_view key);
// "struct JobFile"
std::string struct_name(const Record& r);

// The decoders: the record, or the reader's complete message.
std::expected<JobFile, std::string> toml(std::string_view text);
std::expected<JobFile, std::string> json(std::string_view text);
std::expected<JobFile, std::string> yaml(std::string_view text);

}  // namespace run::decode
