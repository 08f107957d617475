// src/backend/matrix.cpp — checking the matrix view handed to direct solvers.
#include "backend/matrix.hpp"

#include <cmath>

#include "text/text.hpp"

namespace backend {

// Builds the matrix view handed to direct solvers and attaches grid positions to it, each after a
// check. A structure that fails returns its error before any Matrix is made. Both hold views, so
// the caller's arrays must outlive the Matrix.
error::Result<Matrix> Matrix::make(Index n, std::span<const Index> column_starts, std::span<const Index> row_indices,
                                   std::span<const Complex> values, bool symmetric) {
    const sparse::CscView v{n, n, column_starts, row_indices, values};
    TAV_TRY_VOID(sparse::check_structure(v, "backend"));
    Matrix m;
    m.column_starts = column_starts;
    m.row_indices = row_indices;
    m.values = values;
    m.n = n;
    m.symmetric = symmetric;
    return m;
}

// Needs one point per unknown. The positions are stored only after every coordinate proved finite,
// so a refused call leaves the earlier ones in place.
error::Result<void> Matrix::set_positions(std::span<const Point> points) {
    if (points.size() != n)
        return error::invalid("backend",
                              text::fmt("a matrix of {} unknowns needs {} grid positions, got {}", n, n, points.size()));
    for (Index k = 0; k < points.size(); ++k)
        for (double c : points[k])
            if (!std::isfinite(c))
                return error::invalid("backend", text::fmt("the grid position of unknown {} must be finite, got ({}, "
                                                           "{}, {})",
                                                           k, points[k][0], points[k][1], points[k][2]));
    positions = points;
    return {};
}

}  // namespace backend
