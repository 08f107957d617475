// src/sparse/multifrontal.hpp — the own multifrontal direct solver: symbolic
// analysis (matching, ordering, supernodal front tree), numeric LU or
// complex-symmetric LDLᵀ factorization with static pivot perturbation, and
// the solves; in complex arithmetic (`Multifrontal`) or real
// (`RealMultifrontal`, for real matrices: half the memory, a quarter of the
// flops).
//
// Call sequence: Analysis::make (or make_symmetric) once per pattern, then
// Multifrontal::with_kernels per matrix with that pattern, then solve.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"
#include "sparse/dense_kernels.hpp"
#include "sparse/kernels.hpp"
#include "sparse/matching.hpp"
#include "sparse/pages.hpp"

namespace sparse::multifrontal {

// Column-major dense matrix.
template <class T>
using DenseOf = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
using Dense = DenseOf<Complex>;

// One supernode of the elimination: pivot columns begin .. end-1 (elimination
// positions) and the rows below them with nonzeros in the factor.
struct Front {
    std::vector<Index> pattern;   // strictly ascending, all >= end
    std::vector<Index> children;  // ascending; children precede their parent
    Index begin = 0;
    Index end = 0;
    Index first = 0;              // the subtree's first front: it spans fronts first .. this one
    double cost = 0.0;            // estimated work of the subtree rooted here
};

// The area of the analysis's and the factorization's failures for want of
// memory (the library's included): "invalid matrix: its LU factors need more
// memory than is free". A caller tells these from a refused matrix by the
// area's own storage (one address in the program), not by its words.
inline constexpr char kOutOfMemoryArea[] = "matrix";
inline constexpr std::string_view kOutOfMemory{kOutOfMemoryArea};
// Whether `e` is such a failure.
bool out_of_memory(const error::Error& e);

// The symbolic analysis, shared (immutable) by every numeric factorization
// of matrices with the analysed pattern.
struct Analysis {
    matching::Matching matching;
    std::vector<Index> order;          // order[k]: matched index eliminated k-th
    std::vector<Index> order_inverse;  // elimination position of each matched index
    std::vector<Front> fronts;
    std::vector<Index> roots;
    Index dimension = 0;
    Index entries = 0;                 // entries the numeric factors hold
    bool symmetric = false;            // LDLᵀ mode

    // Rows (pivots and pattern) of the largest front.
    Index largest_front() const;

    // Units of work (entries scanned, vertices ordered) between two
    // questions of a stop during the analysis (the stop latency this gives is
    // what bench/py_interrupt_latency.py measures).
    static constexpr double kPollWork = 1048576.0;  // 2²⁰

    // What the factors are for, which sets how freely small fronts are
    // merged into their parents. Merging buys larger dense kernels with
    // explicit zeros in the factors: worth it for one factorization and a
    // few solves. Factors solved many times (shift-invert: some 40 solves
    // each reading all of them) merge less, for fewer factor entries to
    // read at each solve and to hold in memory.
    enum class Use { factorization, many_solves };

    // An analysis for many solves without positions keeps its order, when
    // it takes at most kKeptOrderBytes in 32-bit positions, for the next
    // analysis of the same pattern, and its fronts too when their first
    // columns, pattern starts and patterns, with the order, take at most
    // kKeptFrontsBytes so.
    static constexpr std::size_t kKeptOrderBytes = std::size_t{4} << 20;
    static constexpr std::size_t kKeptFrontsBytes = std::size_t{1} << 20;

    // General (LU) analysis. `positions`, when given, must hold one point per
    // unknown; the ordering is then geometric nested dissection, otherwise
    // minimum degree. `meter`, when given, counts the work of the matching
    // and the ordering (make one with the step kPollWork) and is asked
    // between the phases; the answer is stopped once it has halted.
    static halt::Outcome<Analysis> make(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                        halt::Meter* meter = nullptr, Use use = Use::factorization);
    // The same for a real matrix: the analysis its complex copy would get.
    static halt::Outcome<Analysis> make(const RealCscView& matrix, std::optional<std::span<const Point>> positions,
                                        halt::Meter* meter = nullptr, Use use = Use::factorization);
    // Complex-symmetric (LDLᵀ) analysis; nothing when the matrix is not
    // exactly symmetric or the matching permutes rows. `meter` as for make.
    static halt::Outcome<std::optional<Analysis>> make_symmetric(const CscView& matrix,
                                                                 std::optional<std::span<const Point>> positions,
                                                                 halt::Meter* meter = nullptr);
    // The shared build behind both.
    static halt::Outcome<Analysis> with(const CscView& matrix, std::optional<std::span<const Point>> positions,
                                        matching::Matching matching, bool symmetric, halt::Meter* meter = nullptr,
                                        Use use = Use::factorization);
};

// The numeric factors of one front, as a front's elimination makes them: a
// factorization keeps the blocks in one packed array instead (see
// BasicMultifrontal::values), leaving these two empty.
template <class T>
struct BasicFactors {
    std::vector<Index> row_order;  // LU: pivot row order of the pivot block; LDLᵀ: empty
    DenseOf<T> lower;              // m × w: L11\U11 (LU) or L11\D (LDLᵀ) above L21
    DenseOf<T> upper;              // LU: U12 (w × r); LDLᵀ: 0 × 0
};

// Where each front's blocks lie in a packed array of factors: the fronts'
// lower blocks (m × w, column stride m) one after another in their order,
// front f's from lower[f] (lower[fronts] is their end), then (LU only) their
// U12 blocks (w × r, column stride w) in the reverse order, front f's from
// upper[f] (upper[fronts] is the array's end). The forward sweep, children
// before parents, then streams the lower blocks alone up the array, and the
// backward sweep, parents first, the U12 blocks (with each pivot block's
// upper triangle) up the array too, neither stepping over the other's.
// Nothing when the count overflows.
struct PackedOffsets {
    std::vector<Index> lower, upper;
};
std::optional<PackedOffsets> packed_offsets(const Analysis& analysis);
using Factors = BasicFactors<Complex>;

// The contribution block of a factorized front, rows and columns in its
// pattern's order (LDLᵀ: lower triangle meaningful): size × size, column
// major.
template <class T>
struct BasicUpdate {
    Pages<T> values;
    Index size = 0;

    Eigen::Map<const DenseOf<T>> block() const {
        return {values.data(), static_cast<Eigen::Index>(size), static_cast<Eigen::Index>(size)};
    }
};
using Update = BasicUpdate<Complex>;

// The numeric factorization in the scalar T: Complex, or double for a real
// matrix (which then takes no external dense kernels). Both cut the work
// and ask the stop alike.
template <class T>
struct BasicMultifrontal {
    using View = BasicCscView<T>;
    std::vector<BasicFactors<T>> factors;
    std::shared_ptr<const Analysis> analysis;
    // Every front's blocks, packed at `offsets` and `upper_offsets` (see
    // packed_offsets), and the pivot row orders (LU; null for LDLᵀ factors),
    // front f's at its columns' positions; `factors` then stays empty.
    std::unique_ptr<T[]> values;
    std::vector<Index> offsets, upper_offsets;
    std::unique_ptr<Index[]> rows;
    // Pivots replaced by the static pivot rule (below τ = 2⁻²⁶ · the largest
    // scaled column norm); a factorization with perturbed pivots is approximate.
    Index perturbed = 0;

    // Factorizes `matrix`, whose pattern must lie inside the analysed one
    // (an entry outside it is refused). `kernels` may be null. A matrix
    // holding infinite or NaN values is refused, and so are factors whose
    // pivots come out zero, infinite or NaN (an all-zero matrix, τ = 0):
    // such factors are never handed back.
    static error::Result<BasicMultifrontal> with_kernels(std::shared_ptr<const Analysis> analysis, const View& matrix,
                                                         const backend::dense::DenseKernels* kernels);
    // The same, asking `until` before every front (from the pool's
    // threads, so it must be safe to call concurrently): stopped once it has
    // answered true; the fronts already begun finish first.
    static halt::Outcome<BasicMultifrontal> until(std::shared_ptr<const Analysis> analysis, const View& matrix,
                                                  const backend::dense::DenseKernels* kernels,
                                                  const halt::Ask& until);

    // A x = b (b by input row, x by input column); needs b.size() >= n.
    std::vector<T> solve(std::span<const T> b) const;
    // The same, counting the factor values it reads with `meter` (when
    // given) front by front: stopped once that has halted. The same values
    // as `solve` otherwise. Complex factors only.
    halt::Outcome<std::vector<T>> solve_until(std::span<const T> b, halt::Meter* meter) const;
    // A x_j = b_j for every right-hand side of the block at once: one pass
    // over the factors serves them all. Each solution equals, bit for bit,
    // what `solve` gives for its right-hand side alone.
    std::vector<std::vector<T>> solve_many(std::span<const std::vector<T>> b) const;
    // Aᵀ x = b, plain transpose.
    std::vector<T> solve_transpose(std::span<const T> b) const;
    // A x = b for A = Aᵀ factorized in LDLᵀ mode.
    std::vector<T> solve_symmetric(std::span<const T> b) const;

    // Fronts factorized (all of them in a factorization handed back).
    Index fronts() const { return values ? analysis->fronts.size() : factors.size(); }
    // Front f's pivot row order (LU; null for LDLᵀ factors), lower block
    // (m × w, column stride m) and U12 (w × r, column stride w), packed or
    // not.
    const Index* row_order(Index f) const {
        if (!values) return factors[f].row_order.empty() ? nullptr : factors[f].row_order.data();
        return rows ? rows.get() + analysis->fronts[f].begin : nullptr;
    }
    const T* lower(Index f) const { return values ? values.get() + offsets[f] : factors[f].lower.data(); }
    const T* upper(Index f) const {
        if (!values) return factors[f].upper.data();
        return upper_offsets.empty() ? nullptr : values.get() + upper_offsets[f];  // LDLᵀ: none
    }
};
using Multifrontal = BasicMultifrontal<Complex>;
using RealMultifrontal = BasicMultifrontal<double>;

}  // namespace sparse::multifrontal
