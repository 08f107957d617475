// src/eigen/detail/sparse_lu.hpp — the eigen-solvers' private layer over the
// library's sparse assembly and sparse LU.
//
// `Assembly` turns a list of (row, column) entries into the pattern of a
// square compressed-column matrix once (rows ascending within a column,
// duplicates merged) and remembers where each entry lands, so that matrices
// with the same entry list and other values are refilled without sorting
// again. `SparseLu` factorizes such a matrix and solves with it, plain (no
// conjugation) and without iterative refinement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "eigen/pair.hpp"

namespace eigen::detail {

// The pattern of a square compressed-column matrix.
struct Pattern {
    std::size_t n = 0;
    std::vector<std::size_t> starts;  // n + 1 column starts
    std::vector<std::size_t> rows;    // row indices, ascending within a column
};

// A compressed-column matrix: a shared pattern and its values.
struct Csc {
    std::shared_ptr<const Pattern> pattern;
    std::vector<Complex> values;
};

class Assembly {
public:
    // The pattern of the entries (rows[t], columns[t]) of an n × n matrix.
    // Fails with a description of the first entry outside the matrix, or of
    // a size that cannot be held.
    static std::expected<Assembly, std::string> make(std::size_t n, std::span<const std::size_t> rows,
                                                     std::span<const std::size_t> columns);

    // The matrix whose entry t has the value values[t] (values of the same
    // position summed in entry order). values.size() must equal the entry count.
    std::expected<Csc, std::string> fill(std::span<const Complex> values) const;

    const std::shared_ptr<const Pattern>& pattern() const { return pattern_; }
    std::size_t entries() const { return position_.size(); }

private:
    std::shared_ptr<const Pattern> pattern_;
    std::vector<std::size_t> position_;  // entry t → index into the values
};

// Scratch space of one solving thread.
struct Workspace {
    std::vector<std::int64_t> wi;
    std::vector<double> w;
    std::vector<Complex> x;
};

class SparseLu {
public:
    // Symbolic analysis and numeric LU of the matrix. Fails with the
    // library's description of the failure (a singular matrix included).
    static std::expected<SparseLu, std::string> factor(Csc matrix);

    SparseLu(SparseLu&&) noexcept;
    SparseLu& operator=(SparseLu&&) noexcept;
    SparseLu(const SparseLu&) = delete;
    SparseLu& operator=(const SparseLu&) = delete;
    ~SparseLu();

    std::size_t n() const { return matrix_.pattern->n; }
    // x = A⁻¹ b in place on the first n entries of `x`. The workspace is
    // sized on first use.
    void solve_in_place(Complex* x, Workspace& work) const;
    // x = A⁻¹ b on n entries; b and x must not overlap.
    void solve(const Complex* b, Complex* x, Workspace& work) const;

private:
    SparseLu() = default;
    Csc matrix_;
    void* numeric_ = nullptr;
};

}  // namespace eigen::detail
