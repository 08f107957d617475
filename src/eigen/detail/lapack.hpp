// src/eigen/detail/lapack.hpp — the dense complex eigen-decompositions the
// eigen-solvers take from LAPACK.
#pragma once

#include <cstddef>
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

// A real Schur form h = Q·T·Qᵀ (T quasi-triangular with 1 × 1 and 2 × 2
// blocks, Q orthogonal) whose leading `kept` × `kept` block holds the
// `keep` eigenvalues of largest modulus, and the other half of a complex
// pair when only one of its halves is among them.
struct RealSchur {
    Eigen::MatrixXd t;
    Eigen::MatrixXd q;
    std::size_t kept = 0;
};

// The real Schur form of h with its `keep` eigenvalues of largest modulus
// leading (keep at most h's size); fails with a description.
std::expected<RealSchur, std::string> real_schur_leading(Eigen::MatrixXd h, std::size_t keep);

// A x = λ x by the QR algorithm; fails with a description.
std::expected<Eigensystem, std::string> eigensystem(Eigen::MatrixXcd a);
// A x = λ B x by the QZ algorithm; fails with a description.
std::expected<GeneralizedEigensystem, std::string> generalized_eigensystem(Eigen::MatrixXcd a, Eigen::MatrixXcd b);

}  // namespace eigen::detail
