// src/backend/matrix.hpp — the square sparse complex matrix handed to the
// direct solvers: a validated borrowed view in compressed columns.
#pragma once

#include <optional>
#include <span>

#include "error/error.hpp"
#include "sparse/csc.hpp"

namespace backend {

using Complex = sparse::Complex;
using Index = sparse::Index;
using Point = sparse::Point;

// A borrowed n × n matrix: the slices belong to the caller and must outlive
// every use of the view.
struct Matrix {
    std::span<const Index> column_starts;
    std::span<const Index> row_indices;
    std::span<const Complex> values;
    Index n = 0;
    // Grid position of each unknown (only the own backend uses them, for
    // nested-dissection ordering); absent after `make`.
    std::optional<std::span<const Point>> positions;
    // The caller states A = Aᵀ (complex symmetric, no conjugation).
    bool symmetric = false;

    // Checks the view: n + 1 column starts from 0 to the number of entries,
    // each column's range inside the entries, rows below n, ascending and
    // distinct. Values are not inspected.
    static error::Result<Matrix> make(Index n, std::span<const Index> column_starts,
                                      std::span<const Index> row_indices, std::span<const Complex> values,
                                      bool symmetric);

    // Attaches grid positions: exactly n points with finite coordinates.
    error::Result<void> set_positions(std::span<const Point> points);

    // The view as the sparse solvers read it.
    sparse::CscView view() const { return sparse::CscView{n, n, column_starts, row_indices, values}; }
};

}  // namespace backend
