// src/fdfd/direct.cpp — backend plan, symmetric and general factorization.
#include "fdfd/direct.hpp"

#include "fdfd/memory.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdfd::direct {

namespace {

// Takes the bare reason where there is one, so that a caller can put it into a sentence of its
// own.
std::string message_of(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return v->reason;
    return e.to_text();
}

// The positions are set before the matrix is handed out, so both paths analyse a matrix that
// already carries them. An error from either step goes to the caller.
error::Result<backend::Matrix> matrix_of(std::size_t n, const std::vector<std::size_t>& starts,
                                         const std::vector<std::size_t>& rows, const std::vector<Complex>& values,
                                         bool symmetric, std::span<const Point> positions) {
    TAV_TRY(m, backend::Matrix::make(n, starts, rows, values, symmetric));
    TAV_TRY_VOID(m->set_positions(positions));
    return m;
}

// Refuses a factorization whose analysis counts more bytes than the
// machine holds, before the numeric factorization allocates them.
error::Result<void> check_factors(const backend::Analysis& analysis, std::size_t n) {
    const std::optional<std::uint64_t> factors = analysis.factor_bytes();
    // An analysis that gives no byte count can't be judged beforehand and goes on to the numeric
    // factorization unchecked.
    if (!factors) return {};
    return memory::check(memory::solve_bytes(n, pool::threads(), *factors),
                         text::fmt("the factorization of {} unknowns", n));
}

}  // namespace

error::Result<Plan> Plan::for_decision(const backend::auto_choice::Decision& decision) {
    auto choice = backend::Choice::parse(decision.name);
    // A name that doesn't parse and a backend that can't be had end in the same result, so one
    // fallback below serves both.
    error::Result<std::shared_ptr<const backend::DirectSolver>> solver =
        choice ? backend::direct(*choice) : error::Result<std::shared_ptr<const backend::DirectSolver>>(
                                                std::unexpected(std::move(choice.error())));
    if (solver) return Plan{decision.reason, std::move(*solver), nullptr};
    // If the own backend fails as well, its error is returned and the first one is lost, since the
    // note is built only after this succeeds.
    TAV_TRY(own, backend::direct(backend::Choice::own()));
    return Plan{text::fmt("{} was chosen and couldn't be had: {}", decision.name, message_of(solver.error())),
                std::move(*own), nullptr};
}

// An explicitly chosen backend has no fallback: its error goes straight to the caller. Only an
// automatic choice goes through for_decision(), which may put another backend in its place.
error::Result<Plan> Plan::for_problem(const backend::Choice& choice, const backend::auto_choice::Problem& problem) {
    if (choice.kind() == backend::Choice::Kind::Auto) return for_decision(backend::auto_choice::decide(problem));
    TAV_TRY(solver, backend::direct(choice));
    return Plan{std::nullopt, std::move(*solver), nullptr};
}

// Tries the symmetric path first and hands over to general() when the backend has no symmetric
// form, the matrix can't be symmetrized, the analysis yields nothing or pivots were perturbed.
// Errors and stops end the call instead of falling back.
halt::Outcome<Direct> Direct::make(std::span<const Triplet> triplets, std::span<const Point> positions,
                                   Plan plan, const halt::Ask& until) try {
    const std::size_t n = positions.size();
    // Indices are checked once here, so that neither path meets one out of
    // range.
    for (const Triplet& t : triplets)
        if (t.row >= n || t.column >= n)
            return error::invalid("backend",
                                  text::fmt("can't assemble the matrix: a triplet at ({}, {}) lies outside a {} × {} matrix",
                                            t.row, t.column, n, n));
    TAV_ASSERT(plan.solver != nullptr, "a plan without a backend");
    // No compressed matrix exists yet at this point, so general() gets null and assembles from the
    // triplets itself.
    if (!plan.solver->capabilities().symmetric()) return general(triplets, positions, std::move(plan), nullptr, until);
    // A general analysis in the plan means that an earlier matrix of this pattern already ended on
    // the general path; the symmetric attempt isn't repeated for each step of a sweep.
    if (plan.analysis && plan.analysis->form() == backend::Analysis::General) return general(triplets, positions, std::move(plan), nullptr, until);

    // The compressed columns, their symmetrization and the matrix's copy
    // are passes over every entry, each a long one on a large grid: the
    // stop is asked between them.
    const auto halted = [&until] { return until(); };
    // The compressed matrix is kept beyond its symmetrization because the later fallbacks pass it
    // to general(), which then needn't compress the triplets again.
    krylov::Sparse a = krylov::Sparse::make(n, triplets);
    if (halted()) return halt::stopped;
    auto sym = a.symmetrized();
    if (halted()) return halt::stopped;
    if (!sym) return general(triplets, positions, std::move(plan), &a, until);
    // B is symmetric to the bit, so its column-wise copy is its compressed
    // columns (rows ascending, no duplicates).
    const krylov::Sparse& b = sym->matrix;
    TAV_TRY(m, matrix_of(n, b.column_starts(), b.rows(), b.column_values(), true, positions));
    if (halted()) return halt::stopped;
    // A reused analysis skips the pattern work. It must come from a matrix of the same pattern,
    // which isn't checked here.
    std::shared_ptr<const backend::Analysis> analysis = plan.analysis;
    if (!analysis) {
        TAV_TRY(made, plan.solver->analyse_until(*m, until));
        // A successful outcome that holds no analysis isn't an error here: the general form may
        // still work.
        if (!*made) return general(triplets, positions, std::move(plan), &a, until);
        analysis = std::move(**made);
    }
    TAV_TRY_VOID(check_factors(*analysis, n));
    TAV_TRY(factors, analysis->factorize_until(*m, until));
    // Perturbed pivots mean that the factors belong to a slightly different matrix. They are given
    // up for the general factorization of the unscaled matrix, and the symmetric analysis is
    // dropped from the plan because it doesn't fit that form.
    if ((*factors)->report().perturbed != 0) {
        plan.analysis = nullptr;
        return general(triplets, positions, std::move(plan), &a, until);
    }
    Direct d;
    d.note_ = std::move(plan.note);
    // The scaling must be stored together with these factors, since solve() applies it whenever it
    // isn't empty.
    d.scaling_ = std::move(sym->scaling);
    d.symmetric_ = true;
    d.solver_ = std::move(plan.solver);
    d.analysis_ = std::move(analysis);
    d.factors_ = std::move(*factors);
    d.n_ = n;
    return d;
} catch (const std::bad_alloc&) {
    // This also covers general(), which has no handler of its own and is called from inside this
    // body.
    return error::invalid("fdfd", "the system's factorization needs more memory than is free");
}

// Factorizes the unscaled matrix. `built`, when not null, is the caller's compressed matrix and
// must outlive the call; it is read in place, not copied.
halt::Outcome<Direct> Direct::general(std::span<const Triplet> triplets, std::span<const Point> positions, Plan plan,
                                      const krylov::Sparse* built, const halt::Ask& until) {
    const std::size_t n = positions.size();
    // Only a general analysis can be reused here; another form is replaced by a fresh analysis
    // below.
    if (plan.analysis && plan.analysis->form() != backend::Analysis::General) plan.analysis = nullptr;
    std::optional<sparse::Csc> csc;
    if (built == nullptr) {
        auto c = sparse::assemble(n, n, triplets, "backend");
        if (!c) {
            const auto* v = c.error().as<error::InvalidValue>();
            return error::invalid("backend",
                                  text::fmt("can't assemble the matrix: {}", v ? v->reason : c.error().to_text()));
        }
        csc = std::move(*c);
        if (until()) return halt::stopped;
    }
    // These refer either to `csc` or to the caller's matrix. `csc` is declared outside the branch
    // above so that its arrays are still alive here.
    const std::vector<std::size_t>& starts = csc ? csc->column_starts : built->column_starts();
    const std::vector<std::size_t>& rows = csc ? csc->row_indices : built->rows();
    const std::vector<Complex>& values = csc ? csc->values : built->column_values();
    TAV_TRY(m, matrix_of(n, starts, rows, values, false, positions));
    if (until()) return halt::stopped;
    std::shared_ptr<const backend::Analysis> analysis = plan.analysis;
    if (!analysis) {
        TAV_TRY(made, plan.solver->analyse_until(*m, until));
        // No other path is left after this one, so an empty analysis is an error here, unlike in
        // make().
        if (!*made)
            return error::invalid("fdfd", text::fmt("the direct solver {} can't factorize the system's matrix",
                                                    plan.solver->capabilities().name));
        analysis = std::move(**made);
    }
    TAV_TRY_VOID(check_factors(*analysis, n));
    TAV_TRY(factors, analysis->factorize_until(*m, until));
    // `scaling_` stays empty and `symmetric_` false, which is how solve() knows to pass b through
    // unscaled.
    Direct d;
    d.note_ = std::move(plan.note);
    d.solver_ = std::move(plan.solver);
    d.analysis_ = std::move(analysis);
    d.factors_ = std::move(*factors);
    d.n_ = n;
    return d;
}

// On the symmetric path the factors are those of B = S A S⁻¹, so A x = b becomes B (S x) = S b: b
// is multiplied by s, solved, and the result divided by s. With s[i] = 2, a b[i] of 6 goes in as
// 12 and a solved 10 comes out as x[i] = 5.
halt::Outcome<std::vector<Complex>> Direct::solve(std::span<const Complex> b, const halt::Ask& until) const try {
    auto solved = [&](std::span<const Complex> rhs) -> halt::Outcome<std::vector<Complex>> {
        if (!until) return factors_->solve(rhs);
        return factors_->solve_until(rhs, until);
    };
    if (scaling_.empty()) return solved(b);
    const std::size_t n = scaling_.size();
    std::vector<Complex> y(b.begin(), b.end());
    // The smaller length keeps the loop inside both arrays when b has the wrong length; b then
    // goes on to the backend with that length unchanged.
    for (std::size_t i = 0; i < std::min(n, y.size()); ++i) y[i] = scaling_[i] * y[i];
    auto z = solved(y);
    // A failed or stopped solve holds no values to unscale, so it must leave here.
    if (!z) return z;
    for (std::size_t i = 0; i < std::min(n, z->size()); ++i) (*z)[i] = (*z)[i] / scaling_[i];
    return z;
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the solve needs more memory than is free");
}

}  // namespace fdfd::direct
