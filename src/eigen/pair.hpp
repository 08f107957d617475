// src/eigen/pair.hpp — the values shared by the eigen-solvers.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "sparse/csc.hpp"

namespace eigen {

using Complex = std::complex<double>;

// One entry of a sparse matrix given as a list of entries (row, column,
// value); entries with the same row and column add up.
using Triplet = sparse::Triplet;

// One eigenpair handed out: the eigenvalue and its eigenvector of Euclidean
// norm 1 (no phase fixed).
struct Pair {
    Complex value;
    std::vector<Complex> vector;
};

}  // namespace eigen
