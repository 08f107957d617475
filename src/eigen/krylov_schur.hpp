// src/eigen/krylov_schur.hpp — the eigenpairs of a sparse matrix nearest a
// shift, by a restarted Krylov-Schur iteration on the shift-inverted operator.
//
// The eigenvalues λ of A nearest σ are those whose θ = 1/(λ − σ) have the
// largest modulus; one sparse LU of A − σI serves every step. A pair is
// handed out only after its true residual against A has been checked, and
// either all requested pairs pass in the same pass or none is handed out.
// When A and σ are real the iteration keeps a real basis (one real solve a
// step, half the memory) and restarts from a real Schur form; its pairs are
// checked before the restart, on the basis of the pass.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "eigen/detail/sparse_lu.hpp"
#include "eigen/pair.hpp"
#include "eigen/rows.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace eigen {

// The history of one call.
struct Record {
    std::vector<double> worst;                   // per pass: largest estimated residual over the tolerance
    std::vector<std::vector<Complex>> values;    // per pass: the candidate eigenvalues
    std::vector<std::vector<double>> estimates;  // per pass: their estimated relative residuals
    std::size_t restarts = 0;                    // passes that did not end the call
    std::size_t solves = 0;                      // solves with A − σI
    std::size_t largest_basis = 0;               // most basis vectors held at once
};

// The shift-inverted operator (A − σI)⁻¹ with A's row lists.
class Shifted {
public:
    // Row lists of A and the LU of A − σI. Fails with `InvalidValue`
    // "eigenproblem": an entry outside the n × n matrix (its description), or
    // "the shifted matrix is singular: {}". `until`, when set, is asked
    // between the factorization's phases and inside them by amount of work;
    // once it has answered true the call is stopped.
    static halt::Outcome<Shifted> make(std::size_t n, std::span<const Triplet> triplets, Complex sigma,
                                       const halt::Ask& until = {});
    // The same, releasing the triplets as soon as they are read (before the
    // factorization), whatever the outcome.
    static halt::Outcome<Shifted> make(std::size_t n, std::vector<Triplet>&& triplets, Complex sigma,
                                       const halt::Ask& until = {});

    // y with (A − σI) y = x, from the first n entries of x (which must hold
    // at least n).
    std::vector<Complex> solve(std::span<const Complex> x) const;
    // The same in place on n entries, with the caller's scratch space.
    void solve_in_place(Complex* x, detail::Workspace& work) const { lu_.solve_in_place(x, work); }
    // y = (A − σI)⁻¹ x on n entries; x and y must not overlap. With `until`,
    // a solve with the library's factors of a large matrix asks it while it
    // runs (see detail::SparseLu::solve_until): false once it answered true,
    // y then not written.
    bool solve_into(const Complex* x, Complex* y, detail::Workspace& work,
                    const halt::Ask& until = {}) const {
        return lu_.solve_until(x, y, false, work, until).done();
    }
    // The same on real vectors, when `real()`.
    bool solve_into(const double* x, double* y, detail::Workspace& work, const halt::Ask& until = {}) const {
        return lu_.solve_real_until(x, y, false, work, until).done();
    }

    const Rows& rows() const { return rows_; }
    std::size_t n() const { return n_; }
    // Whether A − σI is real (and factored in real arithmetic).
    bool real() const { return lu_.real(); }
    Complex sigma() const { return sigma_; }

private:
    static halt::Outcome<Shifted> build(std::size_t n, std::span<const Triplet> triplets, Complex sigma,
                                        const std::function<void()>& release, const halt::Ask& until);
    Shifted(Rows rows, detail::SparseLu lu, std::size_t n, Complex sigma)
        : rows_(std::move(rows)), lu_(std::move(lu)), n_(n), sigma_(sigma) {}
    Rows rows_;
    detail::SparseLu lu_;
    std::size_t n_;
    Complex sigma_;
};

// A x from row lists: entry i sums value × x[column] over row i's pairs.
std::vector<Complex> apply(const Rows& rows, std::span<const Complex> x);

struct Found {
    std::vector<Pair> pairs;  // nearest σ first
    Record record;
};

// The k eigenpairs of the n × n matrix given by `triplets` nearest `sigma`,
// with a Krylov space of `krylov` vectors (default: max(2k + 20, 40)),
// relative tolerance `tol`. `until` is called at entry, between the phases of
// the shifted matrix's factorization and before every shifted solve; when it
// answers true the outcome is stopped.
halt::Outcome<Found> krylov_schur(std::size_t n, std::span<const Triplet> triplets, std::size_t k,
                                  std::optional<std::size_t> krylov, Complex sigma, double tol, const halt::Ask& until);

// The same on a shift-inverted operator made before (its n and σ), so that
// the caller may release A's triplets first; `until` is called before every
// shifted solve.
halt::Outcome<Found> krylov_schur(const Shifted& shifted, std::size_t k, std::optional<std::size_t> krylov,
                                  double tol, const halt::Ask& until);

// How the iteration splits vectors of n entries: Gram-Schmidt sums a basis
// of at least kGramSchmidtSmall entries in pieces (of kGramSchmidtRows from
// kGramSchmidtPool entries, of half that below), a smaller one whole, so
// that its coefficients' sums are fixed by n alone; the restart's product
// goes by blocks of kRestartBlock rows, and the passes that make each entry
// whole on one of the pool's threads (the start vector, the restart's basis
// update, a complex pass's Ritz vectors) by pieces of kPieceRows, whole
// blocks of the restart.
inline constexpr std::size_t kGramSchmidtSmall = 16384;
inline constexpr std::size_t kGramSchmidtPool = 65536;
inline constexpr std::size_t kGramSchmidtRows = 8192;
inline constexpr std::size_t kRestartBlock = 512;
inline constexpr std::size_t kPieceRows = 8 * kRestartBlock;

// The number of Krylov vectors `krylov_schur` keeps for k pairs of an n × n
// matrix (the basis holds one more).
std::size_t krylov_size(std::size_t n, std::size_t k, std::optional<std::size_t> krylov);

// `krylov_schur` with the default Krylov space and no stop.
error::Result<std::vector<Pair>> nearest(std::size_t n, std::span<const Triplet> triplets, std::size_t k,
                                         Complex sigma, double tol);

}  // namespace eigen
