// Shared helpers of the eigen-solver tests: reading errors, building test
// matrices of known spectrum, dense reference spectra.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "eigen/pair.hpp"
#include "error/error.hpp"

namespace eigen_test {

using C = std::complex<double>;
using eigen::Triplet;

// "what|reason" of an InvalidValue error, or its full text otherwise.
inline std::string what_reason(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return std::string(v->what) + "|" + v->reason;
    return e.to_text();
}

inline double modulus(C z) { return std::hypot(z.real(), z.imag()); }

// Triplets of a dense matrix (every entry, zeros skipped).
inline std::vector<Triplet> triplets_of(const Eigen::MatrixXcd& a) {
    std::vector<Triplet> t;
    for (Eigen::Index c = 0; c < a.cols(); ++c)
        for (Eigen::Index r = 0; r < a.rows(); ++r)
            if (a(r, c) != C(0, 0))
                t.push_back({static_cast<std::size_t>(r), static_cast<std::size_t>(c), a(r, c)});
    return t;
}

inline Eigen::MatrixXcd dense_of(std::size_t n, const std::vector<Triplet>& t) {
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (const auto& e : t) a(static_cast<Eigen::Index>(e.row), static_cast<Eigen::Index>(e.column)) += e.value;
    return a;
}

// A dense non-normal matrix with the eigenvalues d: L·T·L⁻¹ with T upper
// triangular (diagonal d, two random superdiagonals scaled by `coupling`)
// and L unit lower bidiagonal with random entries.
inline Eigen::MatrixXcd similar_to_diagonal(const std::vector<C>& d, double coupling, unsigned seed) {
    const auto n = static_cast<Eigen::Index>(d.size());
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::MatrixXcd t = Eigen::MatrixXcd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        t(i, i) = d[static_cast<std::size_t>(i)];
        for (Eigen::Index j = i + 1; j < std::min(n, i + 3); ++j) t(i, j) = coupling * C(u(g), u(g));
    }
    Eigen::MatrixXcd l = Eigen::MatrixXcd::Identity(n, n);
    for (Eigen::Index i = 1; i < n; ++i) l(i, i - 1) = 0.5 * C(u(g), u(g));
    return l * t * l.inverse();
}

// The dense spectrum, by the library's QR algorithm.
inline std::vector<C> dense_spectrum(const Eigen::MatrixXcd& a) {
    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> s(a, false);
    return {s.eigenvalues().begin(), s.eigenvalues().end()};
}

// ‖A x − λ x‖ with A dense.
inline double residual(const Eigen::MatrixXcd& a, const eigen::Pair& p) {
    Eigen::Map<const Eigen::VectorXcd> x(p.vector.data(), static_cast<Eigen::Index>(p.vector.size()));
    return (a * x - p.value * x).norm();
}

}  // namespace eigen_test
