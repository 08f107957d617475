// tests/sparse/problems.hpp — test matrices for the direct solvers: complex
// 2D Helmholtz operators with PML (5-point stencil, complex symmetric), a
// real nonsymmetric indefinite stencil, random sparse matrices, and the
// backward error of a solve.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <metis.h>

#include "sparse/csc.hpp"
#include "sparse/nested_dissection.hpp"

namespace problems {

using sparse::Complex;
using sparse::Index;

struct Problem {
    sparse::Csc matrix;
    std::vector<sparse::Point> positions;
};

// ∂x(sy/sx ∂x) + ∂y(sx/sy ∂y) + k0² ε sx sy on an nx × ny grid of step h
// with Dirichlet edges and a PML of `pml` cells on every side; ε is 12 in a
// horizontal strip through the middle (a waveguide) and 2 elsewhere.
inline Problem helmholtz(Index nx, Index ny, double h = 0.05, double wavelength = 1.55, Index pml = 10) {
    const double k0 = 2.0 * std::numbers::pi / wavelength;
    const double depth = static_cast<double>(pml) * h;
    const double sigma_max = 3.0 * std::log(1e8) / (2.0 * depth);
    auto stretch = [&](double u, double length) {  // u in grid units along an axis of `length` cells
        const double x = u * h;
        const double lo = depth, hi = length * h - depth;
        double d = 0.0;
        if (x < lo) d = (lo - x) / depth;
        if (x > hi) d = (x - hi) / depth;
        d = std::clamp(d, 0.0, 1.0);
        return Complex(1.0, sigma_max * d * d * d / k0);
    };
    const double lx = static_cast<double>(nx + 1), ly = static_cast<double>(ny + 1);
    std::vector<sparse::Triplet> t;
    t.reserve(5 * nx * ny);
    Problem p;
    p.positions.resize(nx * ny);
    auto id = [&](Index i, Index j) { return i + j * nx; };
    for (Index j = 0; j < ny; ++j)
        for (Index i = 0; i < nx; ++i) {
            const double x = static_cast<double>(i + 1), y = static_cast<double>(j + 1);
            const Complex sx = stretch(x, lx), sy = stretch(y, ly);
            const Complex cxm = stretch(y, ly) / stretch(x - 0.5, lx), cxp = stretch(y, ly) / stretch(x + 0.5, lx);
            const Complex cym = stretch(x, lx) / stretch(y - 0.5, ly), cyp = stretch(x, lx) / stretch(y + 0.5, ly);
            const double mid = ly / 2.0;
            const double eps = std::abs(y - mid) * h < 0.25 ? 12.0 : 2.0;
            const double h2 = h * h;
            const Index k = id(i, j);
            t.push_back({k, k, -(cxm + cxp + cym + cyp) / h2 + k0 * k0 * eps * sx * sy});
            if (i > 0) t.push_back({k, id(i - 1, j), cxm / h2});
            if (i + 1 < nx) t.push_back({k, id(i + 1, j), cxp / h2});
            if (j > 0) t.push_back({k, id(i, j - 1), cym / h2});
            if (j + 1 < ny) t.push_back({k, id(i, j + 1), cyp / h2});
            p.positions[k] = {x * h, y * h, 0.0};
        }
    p.matrix = *sparse::assemble(nx * ny, nx * ny, t, "test");
    return p;
}

// −Δ − k² + c ∂x on an nx × ny grid of step h with Dirichlet edges, in real
// arithmetic: indefinite (k² lies among the Laplacian's eigenvalues, so
// pivots of both signs and of every size appear) and nonsymmetric (the
// centred convection term).
struct RealProblem {
    sparse::RealCsc matrix;
    std::vector<sparse::Point> positions;
};

inline RealProblem real_stencil(Index nx, Index ny, double h = 0.05, double k = 9.0, double c = 7.0) {
    RealProblem p;
    sparse::RealCsc& m = p.matrix;
    m.rows = m.cols = nx * ny;
    m.column_starts.push_back(0);
    p.positions.resize(nx * ny);
    auto id = [&](Index i, Index j) { return i + j * nx; };
    const double h2 = h * h;
    for (Index j = 0; j < ny; ++j)
        for (Index i = 0; i < nx; ++i) {
            auto add = [&](Index row, double v) {
                m.row_indices.push_back(row);
                m.values.push_back(v);
            };
            // Column (i, j): the rows of its neighbours, ascending.
            if (j > 0) add(id(i, j - 1), -1.0 / h2);
            if (i > 0) add(id(i - 1, j), -1.0 / h2 - c / (2.0 * h));
            add(id(i, j), 4.0 / h2 - k * k);
            if (i + 1 < nx) add(id(i + 1, j), -1.0 / h2 + c / (2.0 * h));
            if (j + 1 < ny) add(id(i, j + 1), -1.0 / h2);
            m.column_starts.push_back(m.row_indices.size());
            p.positions[id(i, j)] = {static_cast<double>(i) * h, static_cast<double>(j) * h, 0.0};
        }
    return p;
}

// The real parts of a complex matrix.
inline sparse::RealCsc real_parts(const sparse::Csc& m) {
    sparse::RealCsc r{m.rows, m.cols, m.column_starts, m.row_indices, {}};
    for (const Complex& v : m.values) r.values.push_back(v.real());
    return r;
}

// A random n × n matrix with about `per_column` entries per column; with
// `weak_diagonal` the diagonal is tiny so the matching has to permute rows.
inline sparse::Csc random_sparse(Index n, Index per_column, unsigned seed, bool weak_diagonal = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<Index> row(0, n - 1);
    std::vector<sparse::Triplet> t;
    for (Index j = 0; j < n; ++j) {
        t.push_back({j, j, weak_diagonal ? Complex(1e-9 * u(rng), 0.0) : Complex(4.0 + u(rng), u(rng))});
        t.push_back({(j + 1) % n, j, Complex(2.0 + u(rng), u(rng))});  // keeps it structurally nonsingular
        for (Index k = 0; k < per_column; ++k) t.push_back({row(rng), j, Complex(u(rng), u(rng))});
    }
    return *sparse::assemble(n, n, t, "test");
}

// ‖A x − b‖∞ / (‖A‖∞ ‖x‖∞ + ‖b‖∞), with A or Aᵀ; infinite when x or the
// residual holds a value that is not finite (which the maxima would skip).
template <class T>
double backward_error(const sparse::BasicCsc<T>& a, const std::vector<T>& x, const std::vector<T>& b,
                      bool transpose = false) {
    const Index n = a.cols;
    std::vector<T> r(b);
    std::vector<double> row_sum(n, 0.0);
    for (Index j = 0; j < n; ++j)
        for (Index p = a.column_starts[j]; p < a.column_starts[j + 1]; ++p) {
            const Index i = a.row_indices[p];
            if (transpose) {
                r[j] -= a.values[p] * x[i];
                row_sum[j] += std::abs(a.values[p]);
            } else {
                r[i] -= a.values[p] * x[j];
                row_sum[i] += std::abs(a.values[p]);
            }
        }
    double rn = 0.0, an = 0.0, xn = 0.0, bn = 0.0;
    for (Index i = 0; i < n; ++i) {
        if (!std::isfinite(std::abs(r[i])) || !std::isfinite(std::abs(x[i])))
            return std::numeric_limits<double>::infinity();
        rn = std::max(rn, std::abs(r[i]));
        an = std::max(an, row_sum[i]);
        xn = std::max(xn, std::abs(x[i]));
        bn = std::max(bn, std::abs(b[i]));
    }
    return rn / (an * xn + bn);
}

// The undirected adjacency of a square matrix's pattern (diagonal left out).
inline sparse::Adjacency adjacency_of(const sparse::Csc& a) {
    std::vector<std::pair<Index, Index>> pairs;
    pairs.reserve(a.row_indices.size());
    for (Index c = 0; c < a.cols; ++c)
        for (Index k = a.column_starts[c]; k < a.column_starts[c + 1]; ++k) pairs.push_back({a.row_indices[k], c});
    return sparse::adjacency(a.cols, pairs);
}

// The graph partitioner's nested-dissection order of an adjacency (position k
// holds the vertex eliminated k-th), seeded for repeatable runs; empty when
// the partitioner fails.
inline std::vector<Index> metis_order(const sparse::Adjacency& adj) {
    idx_t n = static_cast<idx_t>(adj.vertices());
    std::vector<idx_t> xadj(adj.starts.begin(), adj.starts.end()), adjncy(adj.neighbours.begin(), adj.neighbours.end());
    std::vector<idx_t> perm(adj.vertices()), iperm(adj.vertices());
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_SEED] = 1;
    if (METIS_NodeND(&n, xadj.data(), adjncy.data(), nullptr, options, perm.data(), iperm.data()) != METIS_OK) return {};
    return std::vector<Index>(perm.begin(), perm.end());
}

inline std::vector<Complex> random_vector(Index n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Complex> v(n);
    for (auto& x : v) x = Complex(u(rng), u(rng));
    return v;
}

inline std::vector<double> random_real_vector(Index n, unsigned seed) {
    std::vector<double> v;
    for (const Complex& z : random_vector(n, seed)) v.push_back(z.real());
    return v;
}

}  // namespace problems
