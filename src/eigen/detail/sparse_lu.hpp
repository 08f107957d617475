// src/eigen/detail/sparse_lu.hpp — the eigen-solvers' use of the library's
// sparse LU: plain solves (no conjugation) without iterative refinement, and
// failures described in the eigen-solvers' words.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "backend/library_lu.hpp"
#include "sparse/csc.hpp"

namespace eigen::detail {

using Workspace = backend::library::Workspace;
using SparseLu = backend::library::Lu;

// Why the LU of a shifted matrix failed.
struct LuFailure {
    std::string description;     // the library's failure in the eigen-solvers' words
    bool out_of_memory = false;  // the library ran out of memory: the matrix may well be regular
    bool stopped = false;        // a stop was asked for between the phases

    // "the shifted matrix{at} is singular: {description}", or, when memory ran
    // out, "the shifted matrix{at} can't be factorized: {description}".
    std::string about_shifted_matrix(std::string_view at) const;
};

// Symbolic analysis and numeric LU of the matrix, without refinement; in
// real arithmetic when every imaginary part is zero (a lossless section
// without PML at a real shift). Fails with a description of the failure (a
// singular matrix included). `stopped`, when set, is asked before each phase;
// once it answers true the call fails with `LuFailure::stopped` set.
std::expected<SparseLu, LuFailure> factor(sparse::Csc matrix, const std::function<bool()>& stopped = {});

}  // namespace eigen::detail
