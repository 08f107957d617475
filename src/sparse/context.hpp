// src/sparse/context.hpp — the shared state of one multifrontal numeric
// factorization: scaled entry lists, the pivot threshold and one result cell
// per front. Internal to the solver (tests reach it to factorize single fronts).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "halt/ask.hpp"
#include "sparse/kernels.hpp"
#include "sparse/multifrontal.hpp"

namespace sparse::multifrontal {

// The blocked LDLᵀ of a front eliminates its pivot columns in outer blocks
// of kLdltOuter, each in panels of kLdltPanel whose updates stay inside the
// block.
inline constexpr Index kLdltPanel = 64;
inline constexpr Index kLdltOuter = 256;

// T is the scalar of the factorization (Complex, or double for a real
// matrix; external dense kernels are complex only).
template <class T>
class BasicContext {
public:
    using Mat = kernels::BasicMat<T>;
    using Factors = BasicFactors<T>;
    using Update = BasicUpdate<T>;

    struct Cell {
        std::atomic<bool> filled{false};
        Factors factors;
        Index perturbed = 0;
        Index bad = 0;  // pivots that are zero, infinite or NaN, or lead to such factors
    };

    BasicContext(const Analysis& analysis, const backend::dense::DenseKernels* kernels);

    // The BLAS runs on the calling threads for as long as the context lives.
    kernels::CallingThreadBlas calling_thread_blas;

    // Scales, matches and orders the matrix's entries into the per-column
    // lists and sets τ; refuses an entry outside the analysed pattern. Its
    // two passes over the entries count them with `meter` when given; once
    // that has halted the lists are incomplete and the load ends.
    error::Result<void> load(const BasicCscView<T>& matrix, halt::Meter* meter = nullptr);

    // Factorizes the subtree rooted at `front`; returns the front's update.
    error::Result<Update> subtree(Index front);
    // Assembles, eliminates and stores one front given its children's updates
    // in `children` order.
    error::Result<Update> factorize(Index front, std::vector<Update> updates, bool parallel);

    // The phases of `factorize`. The zeroed m × m front matrix in a buffer
    // of the thread's.
    static Mat front_buffer(Pages<T>& buffer, Index m, bool map = false);
    // Adds the front's original entries.
    void assemble(const Front& front, Mat all) const;
    // Adds the children's contribution blocks (extend-add), releasing them.
    void extend_add(const Front& front, Mat all, std::vector<Update> updates) const;
    // Partial LU on the first w columns (own kernels, or the external ones
    // with the unblocked fallback when a pivot falls below τ); F22 becomes
    // the update.
    Factors eliminate_lu(Mat all, Index w, bool parallel, Index& perturbed) const;
    // Blocked LDLᵀ on the first w columns with static pivoting.
    Factors eliminate_ldlt(Mat all, Index w, bool parallel, Index& perturbed) const;

    const Analysis& analysis;
    // When set (every factorization), each front's blocks are stored here at
    // the front's packed offset instead of in its cell.
    T* packed = nullptr;
    const std::vector<Index>* offsets = nullptr;
    const std::vector<Index>* upper_offsets = nullptr;  // LU only
    Index* packed_rows = nullptr;  // pivot row orders, at the fronts' columns
    // Whether large front matrices and updates are mapped from the system
    // (see Pages): set when the fronts run on many threads and the largest
    // is not small (see factorize.cpp).
    bool map_large = false;
    // lower: per elimination column c, (row >= c, value); upper: per elimination
    // row c, (column > c, value) (LU mode only); each row (column) as its place
    // in the front of c, its rows and columns in order (pivots, then pattern).
    std::vector<Index> lower_starts;
    std::vector<std::pair<Index, T>> lower_entries;
    std::vector<Index> upper_starts;
    std::vector<std::pair<Index, T>> upper_entries;
    double threshold = 0.0;
    std::unique_ptr<Cell[]> cells;
    const backend::dense::DenseKernels* kernels = nullptr;
    // Asked before every front, and within fronts by amount of work, when
    // set; once it has answered true, every front not yet begun is skipped
    // (its cell stays empty) and the meter has stopped.
    const halt::Ask* until = nullptr;
    // Counts the dense work of the fronts and asks `until` every
    // kernels::kPollWork multiply-adds of it, so a large front stops inside.
    mutable halt::Meter meter{[this] { return until != nullptr && (*until)(); }, kernels::kPollWork};
    // Whether the factorization is to end here: asks `until` at once (once
    // true, it stays so without asking again).
    bool halting() { return meter.ask(); }

    // Front matrices are built in per-thread buffers reused from front to
    // front; a stack per thread, since a thread waiting inside a parallel
    // kernel may pick up another front.
    struct Workspace {
        std::vector<std::unique_ptr<Pages<T>>> buffers;  // stable addresses
        std::size_t depth = 0;
    };
    oneapi::tbb::enumerable_thread_specific<Workspace> workspaces;
};

using Context = BasicContext<Complex>;

}  // namespace sparse::multifrontal
