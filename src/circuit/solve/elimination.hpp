// src/circuit/solve/elimination.hpp — a compiled sparse LU for the small,
// very sparse systems of circuits.
//
// The symbolic analysis fixes an elimination order (minimum degree on the
// pattern of A + Aᵀ) and the filled pattern once; a numeric factorization is
// then one pass over a precomputed list of slots, without searching or
// allocating beyond the factor values. Pivots are taken on the diagonal in
// that order; a factorization whose pivot is zero or whose multipliers grow
// beyond a threshold reports failure, and the caller falls back to a
// pivoting factorization.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "halt/meter.hpp"

namespace circuit::solve {

using Complex = std::complex<double>;

class Elimination {
public:
    // The analysis of an n × n pattern given as (row, column) pairs, or
    // nothing when its factors would need more than `max_updates` update
    // operations (the caller then uses another factorization). The order is
    // minimum degree, or `order` when one is given (each index once). A
    // meter counts the work of the ordering and of the lists it
    // builds; once it says stop, the result is nothing.
    static std::optional<Elimination> analyse(std::size_t n, std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                              std::size_t max_updates, std::span<const std::uint32_t> order = {},
                                              halt::LocalMeter* meter = nullptr);
    // The update operations of one factorization.
    std::size_t updates() const { return targets_.size(); }

    std::size_t n() const { return n_; }
    std::size_t slots() const { return slot_count_; }
    // The bytes its lists hold.
    std::size_t held_bytes() const {
        return 4 * (order_.capacity() + step_of_.capacity() + base_.capacity() + adj_start_.capacity() +
                    adj_.capacity() + target_start_.capacity() + targets_.capacity() + entry_slot_.capacity());
    }

    // Factorizes in place: `factors` (slots() values) receives the values of
    // the pattern's entries (entry e at slot entry_slot(e)); returns false
    // for a zero or non-finite pivot or a multiplier above the threshold, or
    // when `meter` says stop (it then tells which).
    bool factorize(std::span<Complex> factors, halt::LocalMeter* meter = nullptr) const;
    std::uint32_t entry_slot(std::size_t e) const { return entry_slot_[e]; }

    // Solves A·X = B (or Aᵀ·X = B) for `columns` right-hand sides stored by
    // rows, x[i·columns + j], in place. `work` holds n·columns values.
    void solve(std::span<const Complex> factors, std::span<Complex> x, std::size_t columns, std::span<Complex> work,
               bool transpose) const;
    // The same with the rows of x in elimination order (row k holds the
    // unknown order()[k]): no reordering.
    void solve_in_order(std::span<const Complex> factors, std::span<Complex> x, std::size_t columns,
                        bool transpose, halt::LocalMeter* meter = nullptr) const;
    // Several systems of this pattern at once, one per lane: values split
    // into real and imaginary parts, slot s of lane w at [s·lanes + w]. Each
    // lane's arithmetic is exactly that of `factorize` and `solve_in_order`.
    static constexpr std::size_t lanes = 8;
    // Returns the lanes whose factorization failed, as bits.
    // A meter that says stop ends the work early (the values are then
    // meaningless).
    unsigned factorize_lanes(double* re, double* im, halt::LocalMeter* meter = nullptr) const;
    // Non-transposed solve in elimination order; y[(i·columns + j)·lanes + w].
    void solve_lanes_in_order(const double* fre, const double* fim, double* yre, double* yim, std::size_t columns,
                              halt::LocalMeter* meter = nullptr) const;

    // Elimination step → original index, and back.
    std::span<const std::uint32_t> order() const { return order_; }
    std::span<const std::uint32_t> step_of() const { return step_of_; }

private:
    // The steps of `analyse`, each false when the analysis ends without a
    // result (the meter said stop, or the work is refused). The symmetric
    // pattern without the diagonal, each vertex's neighbours ascending.
    static bool symmetric_graph(std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                std::vector<std::vector<std::uint32_t>>& graph, halt::LocalMeter* meter);
    // The elimination order (minimum degree, or `given`), each vertex's
    // later neighbours into `later` and the update count into `updates`.
    bool eliminate_in_order(std::vector<std::vector<std::uint32_t>>& graph, std::span<const std::uint32_t> given,
                            std::size_t max_updates, std::vector<std::vector<std::uint32_t>>& later,
                            std::size_t& updates, halt::LocalMeter* meter);
    // Each step's slots and its later neighbours in step numbering.
    bool place_slots(const std::vector<std::vector<std::uint32_t>>& later, halt::LocalMeter* meter);
    // The slot of (i, j) in step numbering, if the filled pattern holds it.
    std::optional<std::uint32_t> slot_of(std::uint32_t i, std::uint32_t j) const;
    // Each step's update targets.
    bool list_targets(std::size_t updates, halt::LocalMeter* meter);
    // The slot of each pattern entry.
    bool place_entries(std::span<const std::pair<std::size_t, std::size_t>> pattern, halt::LocalMeter* meter);

    std::size_t n_ = 0;
    std::size_t slot_count_ = 0;
    std::vector<std::uint32_t> order_;        // step → original index
    std::vector<std::uint32_t> step_of_;      // original index → step
    std::vector<std::uint32_t> base_;         // step → first slot (the pivot's inverse once factorized), then r L slots, then r U slots
    std::vector<std::uint32_t> adj_start_;    // step → start in adj_
    std::vector<std::uint32_t> adj_;          // later neighbours of each step, in step numbering, ascending
    std::vector<std::uint32_t> target_start_; // step → start in targets_ (r·r per step)
    std::vector<std::uint32_t> targets_;      // update targets, row-major over (later row, later column)
    std::vector<std::uint32_t> entry_slot_;   // pattern entry → slot
};

}  // namespace circuit::solve
