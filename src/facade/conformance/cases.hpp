// src/facade/conformance/cases.hpp — the built-in conformance cases: calls of
// the module's Python functions with fixed arguments, each with the result
// the core computes for them.
//
// A case names the Python function called, holds its arguments as the JSON
// text of one object and its result as JSON text, and lists the result
// members whose values change from run to run. Texts are compact, with the
// members of every object in byte order of their names and whole doubles
// written with a fraction (2.0); counts are integers. The cases are computed
// afresh by every call.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "facade/job.hpp"
#include "json/value.hpp"

namespace facade::conformance {

struct Case {
    std::string name;      // "<function>/<variant>", e.g. "refractive_index/si"
    std::string function;  // the Python function called
    std::string args;      // JSON text of one object
    std::string result;    // JSON text of any value
    std::vector<std::string> ignore;  // result members a comparison leaves out
};

// A case with `args` and `result` rendered as the cases render them.
Case make_case(std::string_view name, std::string_view function, const json::Value& args, const json::Value& result,
               const std::vector<std::string>& ignore = {});

// A job document as a job text in the "json" format.
JobSource job(const json::Value& document);

// The cases in their fixed order. Cases 1 to 11 write nothing; case 12 runs a
// job into a new run folder under `scratch`/"runs", and the spectrum of the
// circuit case is written to `scratch`/"mzi.s4p" and
// `scratch`/"written-by-core.s4p", both replaced. `scratch` must be an
// existing folder: it is not created. The first failure ends the call with
// its error; what was written by then stays.
error::Result<std::vector<Case>> conformance(const std::filesystem::path& scratch);

}  // namespace facade::conformance
