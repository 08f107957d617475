// Shared helpers of the eigen-solver tests: reading errors, building test
// matrices of known spectrum, dense reference spectra.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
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

// The Kronecker sum of two non-symmetric tridiagonal Toeplitz matrices
// (diagonal `mid` in all): non-normal with the known eigenvalues
// mid + 2√(lo_x up_x) cos(iπ/(nx+1)) + 2√(lo_y up_y) cos(jπ/(ny+1)).
struct Grid {
    std::size_t nx, ny;
    C lo_x, mid, up_x, lo_y, up_y;
    std::size_t n() const { return nx * ny; }
    std::vector<Triplet> triplets() const {
        std::vector<Triplet> t;
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t i = y * nx + x;
                t.push_back({i, i, mid});
                if (x > 0) t.push_back({i, i - 1, lo_x});
                if (x + 1 < nx) t.push_back({i, i + 1, up_x});
                if (y > 0) t.push_back({i, i - nx, lo_y});
                if (y + 1 < ny) t.push_back({i, i + nx, up_y});
            }
        return t;
    }
    std::vector<C> spectrum() const {
        std::vector<C> s;
        const C gx = 2.0 * std::sqrt(lo_x * up_x), gy = 2.0 * std::sqrt(lo_y * up_y);
        for (std::size_t j = 1; j <= ny; ++j)
            for (std::size_t i = 1; i <= nx; ++i)
                s.push_back(mid + gx * std::cos(static_cast<double>(i) * std::numbers::pi / static_cast<double>(nx + 1)) +
                            gy * std::cos(static_cast<double>(j) * std::numbers::pi / static_cast<double>(ny + 1)));
        return s;
    }
};

}  // namespace eigen_test
