// src/eigen/contour/shifts.hpp — the linear algebra under the contour
// eigen-solver: the pencil as row lists for products, and for each
// quadrature node z the shifted matrix z B − A, its factorization (the own
// multifrontal solver on one shared analysis, or the library's sparse LU when
// that analysis cannot be had) and refined solves with it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "eigen/detail/sparse_lu.hpp"
#include "eigen/pair.hpp"
#include "eigen/rows.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"
#include "sparse/multifrontal.hpp"

namespace eigen::contour {

using Rows = eigen::Rows;
using Point = sparse::Point;

// The pencil A x = λ B x (B absent: B = I). Borrowed: the caller's lists
// must outlive the solver call. Every row and column must be below n.
struct Problem {
    std::span<const Triplet> a;
    std::size_t n = 0;
    std::optional<std::span<const Triplet>> b;
    // Grid positions of the unknowns, for the own solver's ordering.
    std::optional<std::span<const Point>> positions;
};

// The row lists of A and B.
struct Operators {
    Rows a;
    std::optional<Rows> b;

    // Fails with "the shifted matrix: {}" when an entry lies outside the
    // matrix (the row lists could not hold it).
    static error::Result<Operators> make(const Problem& problem);
    // B x (a copy of x without B).
    std::vector<Complex> b_apply(std::span<const Complex> x) const;
    void b_apply(const Complex* x, Complex* y) const;
};

// The factorization of one shifted matrix.
class Factors {
public:
    struct Own {
        std::unique_ptr<sparse::multifrontal::Multifrontal> factors;
    };
    struct Library {
        std::unique_ptr<detail::SparseLu> lu;
    };

    explicit Factors(Own f) : v_(std::move(f)) {}
    explicit Factors(Library f) : v_(std::move(f)) {}

    // One solve M x = rhs.
    std::vector<Complex> solve(std::span<const Complex> rhs) const;
    // M x_j = rhs_j for a block, in one pass over the own solver's factors;
    // each x_j equals `solve(rhs_j)`.
    std::vector<std::vector<Complex>> solve_many(std::span<const std::vector<Complex>> rhs) const;
    bool own() const { return std::holds_alternative<Own>(v_); }

private:
    std::variant<Own, Library> v_;
};

// The context of one solver call.
class Shifts {
public:
    Shifts(const Problem& problem, Operators operators) : problem_(problem), operators_(std::move(operators)) {}

    const Problem& problem() const { return problem_; }
    const Operators& operators() const { return operators_; }
    bool keep() const { return keep_; }
    void set_keep(bool keep) { keep_ = keep; }
    void set_analysis(std::shared_ptr<const sparse::multifrontal::Analysis> a) { analysis_ = std::move(a); }
    // The residual, relative to the right-hand side's norm, below which a
    // solve is not refined (1e-15 unless set).
    void set_refinement(double relative) { refinement_ = relative; }

    // M(z) = z B − A with the full diagonal in its pattern. Fails with "the
    // shifted matrix: {}". The pattern is sorted once (by `analysis`) and
    // reused for every z.
    error::Result<sparse::Csc> matrix(Complex z) const;
    // The own solver's analysis of M(z) (general mode), or nothing when it
    // refuses a simplicial structure (the library's LU is then used).
    error::Result<std::shared_ptr<const sparse::multifrontal::Analysis>> analysis(Complex z);
    // The same, asking `until` by amount of work: stopped once it has
    // answered true.
    halt::Outcome<std::shared_ptr<const sparse::multifrontal::Analysis>> analysis_until(Complex z,
                                                                                        const halt::Ask& until);
    // The factorization of M(z), on the shared analysis when there is one.
    error::Result<Factors> factor(Complex z) const;
    // The same, asking `until` between the fronts (or the library's phases):
    // stopped once it has answered true.
    halt::Outcome<Factors> factor_until(Complex z, const halt::Ask& until) const;
    // x with M(z) x ≈ rhs, refined at most three times against the row lists
    // while its residual is above the refinement level.
    std::vector<Complex> solve(const Factors& factors, std::span<const Complex> rhs, Complex z) const;
    // The same for a block of right-hand sides, the solves of each
    // refinement pass made at once; each result equals `solve` of its own.
    std::vector<std::vector<Complex>> solve_many(const Factors& factors, std::span<const std::vector<Complex>> rhs,
                                                 Complex z) const;

private:
    error::Result<sparse::Assembly> assembly() const;

    const Problem& problem_;
    Operators operators_;
    std::shared_ptr<const sparse::multifrontal::Analysis> analysis_;
    bool keep_ = false;
    double refinement_ = 1e-15;
    std::optional<sparse::Assembly> assembly_;
};

}  // namespace eigen::contour
