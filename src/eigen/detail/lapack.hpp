// src/eigen/detail/lapack.hpp — the dense complex eigen-decompositions the
// eigen-solvers take from LAPACK.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "eigen/pair.hpp"

namespace eigen::detail {

// The eigenvalues and right eigenvectors (columns) of a square matrix.
struct Eigensystem {
    std::vector<Complex> values;
    Eigen::MatrixXcd vectors;
};

// The generalized eigenvalues α/β and right eigenvectors of the pencil (a, b).
struct GeneralizedEigensystem {
    std::vector<Complex> alpha;
    std::vector<Complex> beta;
    Eigen::MatrixXcd vectors;
};

// A x = λ x by the QR algorithm; fails with a description.
std::expected<Eigensystem, std::string> eigensystem(Eigen::MatrixXcd a);
// A x = λ B x by the QZ algorithm; fails with a description.
std::expected<GeneralizedEigensystem, std::string> generalized_eigensystem(Eigen::MatrixXcd a, Eigen::MatrixXcd b);

}  // namespace eigen::detail
