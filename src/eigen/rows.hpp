// src/eigen/rows.hpp — a sparse matrix kept as row lists for products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "eigen/pair.hpp"
#include "sparse/kernels.hpp"
#include "sparse/pages.hpp"

namespace eigen {

// Row i holds the (column, value) pairs of the entries whose row is i, in the
// order of the entries; entries of the same position stay separate (their
// products add up). The values are kept real when every one is.
class Rows {
public:
    Rows() = default;
    // The row lists of an n-row matrix. Every entry's row and column must be
    // below n (checked by the caller's assembly before). Its passes are
    // counted by `meter` when given; once that has halted the lists are
    // meaningless.
    static Rows make(std::size_t n, std::span<const Triplet> entries, halt::Meter* meter = nullptr);

    std::size_t n() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // y = R x, y of length n, each entry summed in its row's order from 0 (no
    // conjugation). x must hold at least n entries.
    void apply(const Complex* x, Complex* y) const;
    std::vector<Complex> apply(std::span<const Complex> x) const;
    // Whether every value is real.
    bool real() const { return values_.empty(); }
    // y = R x on real vectors, for real values only: the real parts of the
    // complex product of a real x.
    void apply(const double* x, double* y) const;

private:
    // Held through a whole solve: mapped, so that they leave nothing
    // resident after it (see sparse::PageAllocator).
    sparse::PageVector<std::size_t> starts_;
    sparse::PageVector<std::uint32_t> columns32_;  // used when every column fits in 32 bits
    sparse::PageVector<std::size_t> columns_;
    sparse::PageVector<Complex> values_;       // empty when every value is real
    sparse::PageVector<double> real_values_;   // the values when every one is real
};

}  // namespace eigen
