// src/sparse/multifrontal.hpp — the own multifrontal direct solver: symbolic
// analysis (matching, ordering, supernodal front tree), numeric LU or
// complex-symmetric LDLᵀ factorization with static pivot perturbation, and
// the solves.
//
// Call sequence: Analysis::make (or make_symmetric) once per pattern, then
// Multifrontal::with_kernels per matrix with that pattern, then solve.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "error/error.hpp"
#include "sparse/csc.hpp"
#include "sparse/dense_kernels.hpp"
#include "sparse/kernels.hpp"
#include "sparse/matching.hpp"

namespace sparse::multifrontal {

// Column-major dense complex matrix.
using Dense = Eigen::Matrix<Complex, Eigen::Dynamic, Eigen::Dynamic>;

// One supernode of the elimination: pivot columns begin .. end-1 (elimination
// positions) and the rows below them with nonzeros in the factor.
struct Front {
    std::vector<Index> pattern;   // strictly ascending, all >= end
    std::vector<Index> children;  // ascending; children precede their parent
    Index begin = 0;
    Index end = 0;
    double cost = 0.0;            // estimated work of the subtree rooted here
};

// The symbolic analysis, shared (immutable) by every numeric factorization
// of matrices with the analysed pattern.
struct Analysis {
    matching::Matching matching;
    std::vector<Index> order;          // order[k]: matched index eliminated k-th
    std::vector<Index> order_inverse;  // elimination position of each matched index
    std::vector<Front> fronts;
    std::vector<Index> roots;
    Index dimension = 0;
    Index entries = 0;                 // complex entries the numeric factors hold
    bool symmetric = false;            // LDLᵀ mode

    // Units of work (entries scanned, vertices ordered) between two
    // questions of a stop during the analysis: some milliseconds.
    static constexpr double kPollWork = 1048576.0;  // 2²⁰

    // General (LU) analysis. `positions`, when given, must hold one point per
    // unknown; the ordering is then geometric nested dissection, otherwise
    // minimum degree. `meter`, when given, counts the work of the matching
    // and the ordering (make one with the step kPollWork) and is asked
    // between the phases; once it has halted, what is returned is
    // meaningless and the caller drops it.
    static error::Result<Analysis> make(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                        kernels::Meter* meter = nullptr);
    // Complex-symmetric (LDLᵀ) analysis; nothing when the matrix is not
    // exactly symmetric or the matching permutes rows. `meter` as for make.
    static error::Result<std::optional<Analysis>> make_symmetric(const CscView& matrix,
                                                                 std::optional<std::span<const Point>> positions,
                                                                 kernels::Meter* meter = nullptr);
    // The shared build behind both.
    static error::Result<Analysis> with(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                        matching::Matching matching, bool symmetric, kernels::Meter* meter = nullptr);
};

// The numeric factors of one front.
struct Factors {
    std::vector<Index> row_order;  // LU: pivot row order of the pivot block; LDLᵀ: empty
    Dense lower;                   // m × w: L11\U11 (LU) or L11\D (LDLᵀ) above L21
    Dense upper;                   // LU: U12 (w × r); LDLᵀ: 0 × 0
};

// The contribution block of a factorized front, rows and columns in its
// pattern's order (LDLᵀ: lower triangle meaningful).
struct Update {
    Dense block;
};

struct Multifrontal {
    std::vector<Factors> factors;
    std::shared_ptr<const Analysis> analysis;
    // Pivots replaced by the static pivot rule (below τ = 2⁻²⁶ · the largest
    // scaled column norm); a factorization with perturbed pivots is approximate.
    Index perturbed = 0;

    // Factorizes `matrix`, whose pattern must lie inside the analysed one
    // (an entry outside it is refused). `kernels` may be null. A matrix
    // holding infinite or NaN values is refused, and so are factors whose
    // pivots come out zero, infinite or NaN (an all-zero matrix, τ = 0):
    // such factors are never handed back.
    static error::Result<Multifrontal> with_kernels(std::shared_ptr<const Analysis> analysis, const CscView& matrix,
                                                    const backend::dense::DenseKernels* kernels);
    // The same, asking `stopped` before every front (from the pool's
    // threads, so it must be safe to call concurrently): nothing once it has
    // answered true; the fronts already begun finish first.
    static error::Result<std::optional<Multifrontal>> until(std::shared_ptr<const Analysis> analysis,
                                                            const CscView& matrix,
                                                            const backend::dense::DenseKernels* kernels,
                                                            const std::function<bool()>& stopped);

    // A x = b (b by input row, x by input column); needs b.size() >= n.
    std::vector<Complex> solve(std::span<const Complex> b) const;
    // A x_j = b_j for every right-hand side of the block at once: one pass
    // over the factors serves them all. Each solution equals, bit for bit,
    // what `solve` gives for its right-hand side alone.
    std::vector<std::vector<Complex>> solve_many(std::span<const std::vector<Complex>> b) const;
    // Aᵀ x = b, plain transpose.
    std::vector<Complex> solve_transpose(std::span<const Complex> b) const;
    // A x = b for A = Aᵀ factorized in LDLᵀ mode.
    std::vector<Complex> solve_symmetric(std::span<const Complex> b) const;
};

}  // namespace sparse::multifrontal
