// src/fdfd/krylov.hpp — a square complex sparse matrix kept by rows and by
// columns, and the diagonal similarity scaling that makes it complex
// symmetric when one exists.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sparse/csc.hpp"

namespace fdfd {

using Complex = std::complex<double>;
// (row, column, value); entries with the same row and column add up.
using Triplet = sparse::Triplet;

}  // namespace fdfd

namespace fdfd::krylov {

// The entries of one row in stored order.
struct RowView {
    std::span<const std::size_t> columns;
    std::span<const Complex> values;
};

class Sparse {
public:
    // From triplets: rows sorted by column, duplicates summed (a sum that
    // cancels stays stored). Every index must be below n (asserted).
    static Sparse make(std::size_t n, std::span<const Triplet> triplets);
    // From ready rows of (column, value), kept in the order given; n is the
    // number of rows. Every column must be below n (asserted).
    static Sparse from_rows(const std::vector<std::vector<std::pair<std::size_t, Complex>>>& rows);

    std::size_t n() const { return n_; }
    std::size_t entries() const { return columns_.size(); }
    RowView row(std::size_t i) const;

    // By rows: n + 1 starts, a column and a value per entry.
    const std::vector<std::size_t>& row_starts() const { return row_starts_; }
    const std::vector<std::size_t>& columns() const { return columns_; }
    const std::vector<Complex>& values() const { return values_; }
    // By columns (the transpose stored alike): each column lists its rows in
    // ascending order.
    const std::vector<std::size_t>& column_starts() const { return column_starts_; }
    const std::vector<std::size_t>& rows() const { return rows_; }
    const std::vector<Complex>& column_values() const { return column_values_; }

    struct Symmetrized;
    // The scaling s with S A S⁻¹ complex symmetric (S = diag(s)), or nothing
    // when no diagonal scaling makes it so within a relative 1e-12.
    std::optional<Symmetrized> symmetrized() const;

private:
    // Takes rows in flat form and builds the column-wise copy by counting.
    static Sparse from_flat(std::size_t n, std::vector<std::size_t> starts, std::vector<std::size_t> columns,
                            std::vector<Complex> values);
    // The stored value at (row, column), if any.
    const Complex* find(std::size_t row, std::size_t column) const;

    std::size_t n_ = 0;
    std::vector<std::size_t> row_starts_;
    std::vector<std::size_t> columns_;
    std::vector<Complex> values_;
    std::vector<std::size_t> column_starts_;
    std::vector<std::size_t> rows_;
    std::vector<Complex> column_values_;
    bool sorted_ = true;  // every row in strictly ascending column order
};

struct Sparse::Symmetrized {
    std::vector<Complex> scaling;  // s_i
    Sparse matrix;                 // B = S A S⁻¹, B = Bᵀ bit for bit
};

}  // namespace fdfd::krylov
