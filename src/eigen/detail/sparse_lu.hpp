// src/eigen/detail/sparse_lu.hpp — the eigen-solvers' sparse LU of a shifted
// matrix: plain solves (no conjugation) without iterative refinement, and
// failures described in the eigen-solvers' words. On request the matrix is
// factored by the own multifrontal LU (in real arithmetic when it is real),
// which asks the stop inside its work and is budgeted before it allocates;
// otherwise (and for a matrix the own LU declines or would factor only with
// perturbed pivots) the library's LU, which can be asked only between its
// phases. The memory left never chooses between them.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/library_lu.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/csc.hpp"
#include "sparse/multifrontal.hpp"
#include "sparse/sweeps.hpp"

namespace eigen::detail {

using Workspace = backend::library::Workspace;

// Why the LU of a shifted matrix failed.
struct LuFailure {
    std::string description;     // the library's failure in the eigen-solvers' words
    bool out_of_memory = false;  // the library ran out of memory: the matrix may well be regular

    // "the shifted matrix{at} is singular: {description}", or, when memory ran
    // out, "the shifted matrix{at} can't be factorized: {description}".
    std::string about_shifted_matrix(std::string_view at) const;
};

class SparseLu;

// reclaim::release_free_memory when the allocator holds at least
// kWorthReleasing bytes free. The memory a factorization of some hundred
// MB frees would stay resident beside the Krylov basis made next; a small
// one leaves a few MB, which handed back would only be faulted in again by
// the next allocations of the same call or the next call (at 30k unknowns
// a tenth of the call's time, in faults and in the release itself).
inline constexpr std::size_t kWorthReleasing = std::size_t{64} << 20;
void release_free_memory_if_large();

// Symbolic analysis and numeric LU of the matrix, without refinement; in
// real arithmetic when every imaginary part is zero (a lossless section
// without PML at a real shift). With `own`, by the own LU (real or complex),
// the library's when the own one declines the matrix or perturbs pivots.
// Fails with a description of the failure (a singular matrix included).
// `until`, when set, is asked before each phase, and within the own LU's
// analysis and factorization by amount of work (from the pool's threads: it
// must be safe to call concurrently); stopped once it answered true.
halt::Outcome<SparseLu, LuFailure> factor(sparse::Csc matrix, const halt::Ask& until = {}, bool own = false);
// The same for a real matrix, by the own LU (the library's when the own
// declines it).
halt::Outcome<SparseLu, LuFailure> factor(sparse::RealCsc matrix, const halt::Ask& until = {});

class SparseLu {
public:
    SparseLu(SparseLu&&) noexcept = default;
    SparseLu& operator=(SparseLu&&) noexcept = default;
    // Hands the memory the own factors leave free back to the system.
    ~SparseLu();

    sparse::Index n() const { return n_; }
    // Whether the factors are real; a real right-hand side then costs one
    // real solve.
    bool real() const { return own_ != nullptr || (library_ && library_->real()); }
    // Whether the own LU holds the factors (the library's otherwise).
    bool own() const { return own_ != nullptr || own_complex_ != nullptr; }
    // x with A x = b, or Aᵀ x = b (plain transpose), on n entries; b and x
    // must not overlap. Returns the library's status (0 with the own LU).
    long long solve(const sparse::Complex* b, sparse::Complex* x, bool transpose, Workspace& work) const;
    // The same on n real entries, for real factors only.
    long long solve_real(const double* b, double* x, bool transpose, Workspace& work) const;
    // The same, asking `until` (when set) while a solve with the library's
    // factors of a large matrix runs apart (see backend::library::solve_apart;
    // the same library call on the same values), and by the factor values
    // read in a plain solve with the own complex factors; other solves ask
    // nothing. Stopped once it answered true: x is then not written.
    halt::Outcome<long long> solve_until(const sparse::Complex* b, sparse::Complex* x, bool transpose, Workspace& work,
                                         const halt::Ask& until) const;
    halt::Outcome<long long> solve_real_until(const double* b, double* x, bool transpose, Workspace& work,
                                              const halt::Ask& until) const;
    // x = A⁻¹ x in place on the first n entries of `x`.
    void solve_in_place(sparse::Complex* x, Workspace& work) const;

private:
    friend halt::Outcome<SparseLu, LuFailure> factor(sparse::Csc matrix, const halt::Ask& until, bool own);
    friend halt::Outcome<SparseLu, LuFailure> factor(sparse::RealCsc matrix, const halt::Ask& until);
    SparseLu() = default;
    sparse::Index n_ = 0;
    std::unique_ptr<sparse::multifrontal::RealMultifrontal> own_;
    std::unique_ptr<sparse::multifrontal::Multifrontal> own_complex_;  // a complex matrix's own factors
    std::shared_ptr<const sparse::multifrontal::SweepPlan> plan_;  // the own factors' sweeps
    // Shared with a solve that runs apart, which may outlive a stopped call.
    std::shared_ptr<const backend::library::Lu> library_;
};

}  // namespace eigen::detail
