// src/backend/library_lu.hpp — the one wrapper of the linear-algebra
// library's sparse LU, under the "umfpack" backend and the eigen-solvers'
// shift-invert and fallback factorizations.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"

namespace backend::library {

using Complex = sparse::Complex;
using Index = sparse::Index;

// Scratch space of one solving thread, sized on first use.
struct Workspace {
    std::vector<std::int64_t> wi;
    std::vector<double> w;
    std::vector<Complex> x;
    std::vector<double> parts;  // real factors: the real and imaginary parts of b and x apart
    // The copies of b and x that a solve run apart reads and writes.
    std::vector<Complex> apart_b, apart_x;
    std::vector<double> apart_real_b, apart_real_x;
};

// A complex right-hand side solved with real factors: two real solves, on
// its real and on its imaginary parts, or one when it is real (its solution
// is then real). `solve_real(b, x)` returns the library's status; the second
// solve runs only after a first that succeeded (status 0).
template <class SolveReal>
long long solve_by_parts(Index n, const Complex* b, Complex* x, Workspace& work, SolveReal&& solve_real) {
    if (work.parts.size() < 4 * n) work.parts.resize(4 * n);
    double* br = work.parts.data();
    double* bi = br + n;
    double* xr = bi + n;
    double* xi = xr + n;
    bool imaginary = false;
    for (Index k = 0; k < n; ++k) {
        br[k] = b[k].real();
        bi[k] = b[k].imag();
        imaginary = imaginary || bi[k] != 0;
    }
    long long status = solve_real(br, xr);
    if (status == 0 && imaginary) status = solve_real(bi, xi);
    for (Index k = 0; k < n; ++k) x[k] = Complex(xr[k], imaginary ? xi[k] : 0.0);
    return status;
}

// Solves in place through `solve(b, x)` and the workspace's x.
template <class Solve>
void solve_in_place_by(Index n, Complex* x, Workspace& work, Solve&& solve) {
    if (n == 0) return;
    if (work.x.size() < n) work.x.resize(n);
    solve(x, work.x.data());
    std::copy(work.x.begin(), work.x.begin() + static_cast<std::ptrdiff_t>(n), x);
}

// A failed factorization: the library's status and whether it was the
// symbolic analysis (before the numeric factorization) that failed. The
// library's singular-matrix warning counts as a failure: its factors hold
// zero pivots.
struct Failure {
    long long status = 0;
    bool symbolic = false;
};

class Lu {
public:
    // Symbolic analysis and numeric LU of the square matrix. With `refine`,
    // solves take the library's iterative refinement (its default steps)
    // against the matrix, which the factors keep; without, none, and the
    // matrix is released once factored. With `real` (every imaginary part
    // must be zero) the real parts are factored in real arithmetic: half the
    // memory and a quarter of the flops, and a solve takes the real and
    // imaginary parts of its right-hand side as two real solves. `until`,
    // when set, is asked before each phase (the library's phases themselves
    // cannot be interrupted): stopped once it answered true.
    static halt::Outcome<Lu, Failure> factor(sparse::Csc matrix, bool refine, bool real = false,
                                             const halt::Ask& until = {});

    // The bytes that `factor` of a complex matrix of this pattern holds at
    // its peak: the library's estimate from a symbolic analysis of the
    // pattern (its peak memory for both phases, which it documents as
    // normally an upper bound; the values do not enter it), the matrix
    // copied for the factors (kept with `refine`) and a solve's workspace.
    // Nothing when the analysis fails (out of memory, or an invalid
    // pattern).
    static std::optional<std::uint64_t> peak_bytes(Index n, std::span<const Index> column_starts,
                                                   std::span<const Index> row_indices, bool refine);

    Lu(Lu&&) noexcept;
    Lu& operator=(Lu&&) noexcept;
    Lu(const Lu&) = delete;
    Lu& operator=(const Lu&) = delete;
    ~Lu();

    Index n() const { return matrix_.cols; }
    // Whether the factored matrix was large (at least 2^20 entries): its
    // phases ran apart when asked to stop, and so do its solves (see
    // solve_apart).
    bool large() const { return large_; }
    // Whether the factors are real (factored with `real`); a real
    // right-hand side then costs one real solve.
    bool real() const { return real_; }
    // x with A x = b, or Aᵀ x = b (plain transpose), on n entries; b and x
    // must not overlap. Returns the library's status.
    long long solve(const Complex* b, Complex* x, bool transpose, Workspace& work) const;
    // The same on n real entries, for real factors only.
    long long solve_real(const double* b, double* x, bool transpose, Workspace& work) const;
    // x = A⁻¹ x in place on the first n entries of `x`.
    void solve_in_place(Complex* x, Workspace& work) const;

private:
    Lu() = default;
    void release();
    sparse::Csc matrix_;
    std::vector<double> real_values_;  // the real parts of matrix_'s values, with `real`
    void* numeric_ = nullptr;
    bool refine_ = false;
    bool real_ = false;
    bool large_ = false;
};

// x with A x = b as `lu->solve` (T complex) or `lu->solve_real` (T double)
// gives it, the same library call on the same values, run on a thread of
// its own while `until` is asked here every 10 ms: one solve with large
// factors takes a tenth of a second or more and cannot be asked inside.
// The library's status, or stopped once `until` answered true (x is then
// not written): the solve ends alone on its own copies of b and x, with the
// workspace and holding the factors through `lu`, and its thread is kept by
// the calling thread's releases.
template <class T>
halt::Outcome<long long> solve_apart(const std::shared_ptr<const Lu>& lu, const T* b, T* x, bool transpose,
                                     Workspace& work, const halt::Ask& until);

}  // namespace backend::library
