// src/sparse/csc.hpp — compressed-column sparse matrices: the borrowed view
// the direct solvers read, an owned form, and assembly from triplets.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "halt/meter.hpp"

namespace sparse {

using Complex = std::complex<double>;
using Index = std::size_t;
// A grid position (x, y, z) of one unknown.
using Point = std::array<double, 3>;

// A borrowed rows × cols matrix in compressed columns: column j's entries are
// positions column_starts[j] .. column_starts[j+1]-1 of row_indices / values.
// The values are complex, or real (`RealCscView`).
template <class T>
struct BasicCscView {
    Index rows = 0;
    Index cols = 0;
    std::span<const Index> column_starts;
    std::span<const Index> row_indices;
    std::span<const T> values;
};
using CscView = BasicCscView<Complex>;
using RealCscView = BasicCscView<double>;

// Checks that a view is well formed: cols + 1 column starts from 0 to the
// number of entries, non-decreasing, and rows below `rows`, strictly
// ascending within each column. The reason names the first fault.
template <class T>
error::Result<void> check_structure(const BasicCscView<T>& m, std::string_view what);

// (row, column, value); duplicates add up on assembly.
struct Triplet {
    Index row = 0;
    Index column = 0;
    Complex value;
};

// An owned compressed-column matrix.
template <class T>
struct BasicCsc {
    Index rows = 0;
    Index cols = 0;
    std::vector<Index> column_starts;
    std::vector<Index> row_indices;
    std::vector<T> values;

    BasicCscView<T> view() const { return BasicCscView<T>{rows, cols, column_starts, row_indices, values}; }
};
using Csc = BasicCsc<Complex>;
using RealCsc = BasicCsc<double>;

// Assembles triplets into compressed columns, rows ascending and duplicates
// summed (a sum that cancels stays stored as an explicit zero). A triplet
// outside rows × cols is refused with an `InvalidValue` of area `what`:
// "a triplet at ({}, {}) lies outside a {} × {} matrix". Its passes are
// counted by `meter` when given; once that has halted the matrix returned
// is meaningless.
error::Result<Csc> assemble(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what,
                            halt::Meter* meter = nullptr);
// The same from the values' real parts: the real parts of `assemble`'s
// values, bit for bit (complex sums add their parts apart).
error::Result<RealCsc> assemble_real(Index rows, Index cols, std::span<const Triplet> triplets, std::string_view what,
                                     halt::Meter* meter = nullptr);

// The pattern of a square compressed-column matrix built once from a list of
// (row, column) entries (rows ascending within a column, duplicates merged),
// remembering where each entry lands, so that matrices with the same entry
// list and other values are refilled without sorting again.
class Assembly {
public:
    // The pattern of the entries (rows[t], columns[t]) of an n × n matrix.
    // Fails with a description of the first entry outside the matrix, or of
    // a size that cannot be held.
    static std::expected<Assembly, std::string> make(Index n, std::span<const Index> rows,
                                                     std::span<const Index> columns);

    // The matrix whose entry t has the value values[t] (values of the same
    // position summed in entry order, from zero). values.size() must equal
    // the entry count.
    std::expected<Csc, std::string> fill(std::span<const Complex> values) const;

    Index entries() const { return position_.size(); }

private:
    Index n_ = 0;
    std::vector<Index> starts_;
    std::vector<Index> rows_;
    std::vector<Index> position_;  // entry t → index into the values
};

}  // namespace sparse
