// src/eigen/pair.hpp — the values shared by the eigen-solvers.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace eigen {

using Complex = std::complex<double>;

// One entry of a sparse matrix given as a list of entries; entries with the
// same row and column add up.
struct Triplet {
    std::size_t row = 0;
    std::size_t column = 0;
    Complex value;
};

// One eigenpair handed out: the eigenvalue and its eigenvector of Euclidean
// norm 1 (no phase fixed).
struct Pair {
    Complex value;
    std::vector<Complex> vector;
};

}  // namespace eigen
