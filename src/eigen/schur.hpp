// src/eigen/schur.hpp — dense complex Schur decomposition for the small
// projected matrices of the Krylov-Schur solver.
//
// `schur` reduces a square matrix to upper Hessenberg form by Householder
// reflections and then to upper triangular form by the single-shift QR
// algorithm (Wilkinson shifts, an exceptional shift every tenth sweep on the
// same eigenvalue). `order` moves the diagonal entries with the largest key
// to the top by adjacent rotations; `eigenvector` back-substitutes in the
// triangular factor. Meant for matrices of the size of a Krylov space.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

#include <Eigen/Dense>

#include "error/error.hpp"

namespace eigen::schur {

using Matrix = Eigen::MatrixXcd;

// T upper triangular (exact zeros below the diagonal), Q unitary, with the
// input equal to Q·T·Qᴴ up to rounding.
struct Form {
    Matrix t;
    Matrix q;
};

// The Schur form of the square matrix h (taken over: its storage becomes T).
// Fails with `InvalidValue` "eigenproblem" when an entry is not finite or the
// QR iteration does not converge in 100·n sweeps.
error::Result<Form> schur(Matrix h);

// Reduces h to upper Hessenberg form in place, accumulating the reflections
// into the columns of q (which must have h's row count of rows).
void hessenberg(Matrix& h, Matrix& q);

// For each position i from `start` up to min(n, count) − 1, moves the
// remaining diagonal entry of t with the largest key to position i (ties keep
// the entry higher up; a NaN key never wins), updating t and q together.
void order(Matrix& t, Matrix& q, std::size_t start, std::size_t count,
           const std::function<double(std::complex<double>)>& key);

// The unit eigenvector of the upper-triangular t for its diagonal entry
// t(i, i): its first i + 1 entries (the rest are zero). Requires i < n.
std::vector<std::complex<double>> eigenvector(const Matrix& t, std::size_t i);

}  // namespace eigen::schur
