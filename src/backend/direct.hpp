// src/backend/direct.hpp — the direct-solver interfaces, the two built-in
// backends and the process-wide registry.
//
// Every use: look a backend up (`direct`), `analyse` once, `factorize` each
// matrix with the analysed pattern, then `solve` as often as needed.
#pragma once

#include <algorithm>

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/capabilities.hpp"
#include "backend/choice.hpp"
#include "backend/matrix.hpp"
#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/multifrontal.hpp"

namespace backend {

// What a factorization reports.
struct Report {
    std::optional<Index> entries;  // complex entries held by the factors, if known
    Index perturbed = 0;           // pivots replaced because they were too small
    double analyse_seconds = 0.0;
    double factorize_seconds = 0.0;
};

// Numeric factors, owned by one holder; read-only.
class Factorization {
public:
    virtual ~Factorization() = default;
    // x with A x = rhs; rhs must hold n values.
    virtual error::Result<std::vector<Complex>> solve(std::span<const Complex> rhs) const = 0;
    // x with Aᵀ x = rhs (plain transpose).
    virtual error::Result<std::vector<Complex>> solve_transpose(std::span<const Complex> rhs) const = 0;
    // `solve`, asking `until` between the solve and each step of a
    // refinement the backend makes: stopped once it says yes. This form
    // asks once, after the solve.
    virtual halt::Outcome<std::vector<Complex>> solve_until(std::span<const Complex> rhs,
                                                            const halt::Ask& until) const {
        TAV_TRY(x, solve(rhs));
        if (until()) return halt::stopped;
        return std::move(*x);
    }
    // X ← A⁻¹X (A⁻ᵀX with `transpose`) for `columns` right-hand sides held
    // one after another (column j from x[j·n] on), in one call. This form
    // solves them one at a time; a backend may share its set-up among them.
    virtual error::Result<void> solve_columns(std::span<Complex> x, std::size_t columns, bool transpose) const {
        const std::size_t n = columns == 0 ? 0 : x.size() / columns;
        for (std::size_t j = 0; j < columns; ++j) {
            TAV_TRY(r, transpose ? solve_transpose(x.subspan(j * n, n)) : solve(x.subspan(j * n, n)));
            std::copy(r->begin(), r->end(), x.begin() + static_cast<std::ptrdiff_t>(j * n));
        }
        return {};
    }
    virtual Report report() const = 0;
};

// A symbolic analysis, reusable for every matrix with the same order and
// pattern; immutable and shareable between threads.
class Analysis {
public:
    virtual ~Analysis() = default;
    // The factorization an analysis is for, as the plain values 0 and 1 that
    // callers may compare with a number.
    enum Form : int { General = 0, Symmetric = 1 };
    virtual Form form() const = 0;
    virtual error::Result<std::unique_ptr<Factorization>> factorize(const Matrix& matrix) const = 0;
    // The same, asking `until` (from any thread) as the work goes on:
    // stopped once it has answered true. This default asks it once before
    // factorizing; the built-in backends ask it between their phases and
    // fronts.
    virtual halt::Outcome<std::unique_ptr<Factorization>> factorize_until(const Matrix& matrix,
                                                                          const halt::Ask& until) const {
        if (until()) return halt::stopped;
        return factorize(matrix);
    }
    // The bytes a numeric factorization with this analysis holds at its
    // peak (factors, front buffers, updates waiting for their parent), when
    // the analysis counts them; nothing otherwise.
    virtual std::optional<std::uint64_t> factor_bytes() const { return std::nullopt; }
};

// A direct-solver backend; usable from any thread.
class DirectSolver {
public:
    virtual ~DirectSolver() = default;
    virtual Capabilities capabilities() const = 0;
    // An analysis, nothing when the backend declines the matrix (the caller
    // may try another way), or an error.
    virtual error::Result<std::optional<std::shared_ptr<const Analysis>>> analyse(const Matrix& matrix) const = 0;
    // The same, asking `until` as the work goes on: stopped once it has
    // answered true. This default asks it once before analysing; the own
    // backend asks it by amount of work.
    virtual halt::Outcome<std::optional<std::shared_ptr<const Analysis>>> analyse_until(
        const Matrix& matrix, const halt::Ask& until) const {
        if (until()) return halt::stopped;
        return analyse(matrix);
    }
};

// ---- the own multifrontal backend ("tavrinel") ------------------------------

class Tavrinel final : public DirectSolver {
public:
    explicit Tavrinel(std::shared_ptr<const dense::DenseKernels> kernels = nullptr) : kernels(std::move(kernels)) {}
    Capabilities capabilities() const override;
    error::Result<std::optional<std::shared_ptr<const Analysis>>> analyse(const Matrix& matrix) const override;
    halt::Outcome<std::optional<std::shared_ptr<const Analysis>>> analyse_until(
        const Matrix& matrix, const halt::Ask& until) const override;

    std::shared_ptr<const dense::DenseKernels> kernels;
};

class OwnAnalysis final : public Analysis {
public:
    OwnAnalysis(std::shared_ptr<const sparse::multifrontal::Analysis> analysis,
                std::shared_ptr<const dense::DenseKernels> kernels, double analyse_seconds)
        : analysis(std::move(analysis)), kernels(std::move(kernels)), analyse_seconds(analyse_seconds) {}
    Form form() const override { return analysis->symmetric ? Symmetric : General; }
    error::Result<std::unique_ptr<Factorization>> factorize(const Matrix& matrix) const override;
    halt::Outcome<std::unique_ptr<Factorization>> factorize_until(const Matrix& matrix,
                                                                  const halt::Ask& until) const override;
    std::optional<std::uint64_t> factor_bytes() const override;

    std::shared_ptr<const sparse::multifrontal::Analysis> analysis;
    std::shared_ptr<const dense::DenseKernels> kernels;
    double analyse_seconds = 0.0;
};

// The own factors. Solves are refined against a copy of the factorized
// matrix (at most two steps, only while the normwise backward error of the
// solution exceeds 1e-14), which matters for the unpivoted LDLᵀ mode.
class OwnFactors final : public Factorization {
public:
    OwnFactors(Report report, sparse::multifrontal::Multifrontal factors, const Matrix& matrix);
    error::Result<std::vector<Complex>> solve(std::span<const Complex> rhs) const override;
    error::Result<std::vector<Complex>> solve_transpose(std::span<const Complex> rhs) const override;
    halt::Outcome<std::vector<Complex>> solve_until(std::span<const Complex> rhs,
                                                    const halt::Ask& until) const override;
    Report report() const override { return report_; }

private:
    // Stopped when `until` said yes between steps.
    halt::Outcome<std::vector<Complex>> refined(std::span<const Complex> rhs, bool transpose,
                                                const halt::Ask& until = {}) const;

    Report report_;
    std::vector<Index> starts_;
    std::vector<Index> rows_;
    std::vector<Complex> values_;
    double row_norm_ = 0.0;     // ‖A‖∞
    double column_norm_ = 0.0;  // ‖A‖₁ = ‖Aᵀ‖∞

public:
    sparse::multifrontal::Multifrontal factors;
};

// ---- the library backend: the sparse LU of the linear-algebra library -------

class LibraryLu final : public DirectSolver {
public:
    Capabilities capabilities() const override;
    // Refuses a matrix flagged symmetric; never declines.
    error::Result<std::optional<std::shared_ptr<const Analysis>>> analyse(const Matrix& matrix) const override;
};

class LibraryLuAnalysis final : public Analysis {
public:
    explicit LibraryLuAnalysis(Index n) : n(n) {}
    Form form() const override { return General; }
    error::Result<std::unique_ptr<Factorization>> factorize(const Matrix& matrix) const override;
    halt::Outcome<std::unique_ptr<Factorization>> factorize_until(const Matrix& matrix,
                                                                  const halt::Ask& until) const override;

    Index n = 0;
};

// The own backend's description combined with that of dense kernels.
namespace dense {
Capabilities capabilities(Capabilities own, const DenseKernels& kernels);
}

// ---- the registry -------------------------------------------------------------

// A backend known by name that cannot be used here.
struct Unavailable {
    std::string name;
    std::string reason;
};

struct Entry {
    std::variant<std::shared_ptr<const DirectSolver>, Unavailable> value;
    // The registry name: the unavailable entry's name or the backend's
    // capabilities' name.
    std::string name() const;
};

struct Listed {
    std::string name;
    std::optional<Capabilities> capabilities;  // for an available backend
    std::optional<std::string> reason;         // for an unavailable one
};

// The backend for a choice ("tavrinel" for `Auto` and `Own`).
error::Result<std::shared_ptr<const DirectSolver>> direct(const Choice& choice);
// Every registered backend, in registry order.
error::Result<std::vector<Listed>> direct_solvers();

}  // namespace backend
