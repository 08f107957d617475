// src/eigen/detail/sparse_lu.hpp — the eigen-solvers' use of the library's
// sparse LU: plain solves (no conjugation) without iterative refinement, and
// failures described in the eigen-solvers' words.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "backend/library_lu.hpp"
#include "sparse/csc.hpp"

namespace eigen::detail {

using Workspace = backend::library::Workspace;
using SparseLu = backend::library::Lu;

// Symbolic analysis and numeric LU of the matrix, without refinement; in
// real arithmetic when every imaginary part is zero (a lossless section
// without PML at a real shift). Fails with a description of the failure (a
// singular matrix included). `stopped`, when set, is asked before each phase;
// once it answers true the call fails with `stopped_text`.
std::expected<SparseLu, std::string> factor(sparse::Csc matrix, const std::function<bool()>& stopped = {});
inline constexpr const char* stopped_text = "the factorization was stopped";

}  // namespace eigen::detail
