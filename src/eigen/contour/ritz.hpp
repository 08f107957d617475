// src/eigen/contour/ritz.hpp — orthonormal basis of a filtered block and
// Rayleigh–Ritz extraction of the eigenpairs inside the region.
#pragma once

#include <functional>
#include <vector>

#include "eigen/contour/filter.hpp"
#include "eigen/contour/shifts.hpp"
#include "error/error.hpp"

namespace eigen::contour {

// An orthonormal basis of the span of s by two sweeps of modified
// Gram–Schmidt, dropping vectors the filter has all but annihilated: below
// 1e-10 of their own norm after orthogonalization, or below 1e-14 of the
// largest filtered norm.
Block orthonormalize(const Block& s);

// One Ritz pair inside the region with its residual ‖A x − λ B x‖ /
// (‖B x‖ · scale).
struct Candidate {
    Complex value;
    std::vector<Complex> vector;
    double residual = 0;
};

// Projects the pencil onto q (orthonormal, at least one vector), solves the
// small dense problem and returns the finite Ritz pairs for which `inside`
// answers true, in the order of the dense decomposition.
error::Result<std::vector<Candidate>> ritz(const Operators& operators, const Block& q,
                                           const std::function<bool(Complex)>& inside, double scale);

}  // namespace eigen::contour
