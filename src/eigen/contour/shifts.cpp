// src/eigen/contour/shifts.cpp — the shifted systems of the contour eigen-solver, each factorized once.
#include "eigen/contour/shifts.hpp"

#include <new>
#include <string>

#include "eigen/detail/kernels.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/refine.hpp"
#include "text/text.hpp"

namespace eigen::contour {

namespace {

// Forms z B − A for a shift z, factorizes it and solves with it. The positions are laid out once
// as the entries of A, then of B, then the full diagonal, so a new shift changes the values but
// not the pattern. When a shared analysis is present the multifrontal code factorizes, otherwise
// the library LU does, and Factors hides the difference from the solves. Solutions are then
// refined against the operators A and B themselves, not against the assembled matrix.
constexpr const char* kArea = "contour eigensolver";

// Describes the first entry out of range, or returns nothing. Indices count from 0, so a row or
// column equal to n is already outside.
std::optional<std::string> outside(std::span<const Triplet> entries, std::size_t n) {
    for (std::size_t t = 0; t < entries.size(); ++t)
        if (entries[t].row >= n || entries[t].column >= n)
            return text::fmt("entry {} at row {} and column {} lies outside the {} x {} matrix", t, entries[t].row,
                             entries[t].column, n, n);
    return std::nullopt;
}

}  // namespace

// The size and all entries are checked before any rows are built, so Rows::make receives indices
// below n only.
error::Result<Operators> Operators::make(const Problem& problem) {
    if (problem.n > (std::size_t{1} << 58))
        return error::invalid(kArea, text::fmt("the shifted matrix: a matrix of {} unknowns is too large", problem.n));
    if (auto bad = outside(problem.a, problem.n)) return error::invalid(kArea, "the shifted matrix: " + *bad);
    if (problem.b)
        if (auto bad = outside(*problem.b, problem.n)) return error::invalid(kArea, "the shifted matrix: " + *bad);
    Operators ops;
    ops.a = Rows::make(problem.n, problem.a);
    if (problem.b) ops.b = Rows::make(problem.n, *problem.b);
    return ops;
}

// Without B the operator is the identity and the result is a copy of x, so callers need no case of
// their own.
std::vector<Complex> Operators::b_apply(std::span<const Complex> x) const {
    if (!b) return {x.begin(), x.end()};
    return b->apply(x);
}

// Both x and y must have room for a.n() entries; nothing is allocated or checked here.
void Operators::b_apply(const Complex* x, Complex* y) const {
    if (b)
        b->apply(x, y);
    else
        std::copy(x, x + a.n(), y);
}

// The library route solves in place, so it works on a copy of the first n entries; rhs must have
// at least that many.
std::vector<Complex> Factors::solve(std::span<const Complex> rhs) const {
    if (const auto* own = std::get_if<Own>(&v_)) return own->factors->solve(rhs);
    const auto& lib = std::get<Library>(v_);
    std::vector<Complex> x(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(lib.lu->n()));
    detail::Workspace work;
    lib.lu->solve_in_place(x.data(), work);
    return x;
}

// The multifrontal factors take the whole block in one call, while the library factors go through
// it one vector at a time.
std::vector<std::vector<Complex>> Factors::solve_many(std::span<const std::vector<Complex>> rhs) const {
    if (const auto* own = std::get_if<Own>(&v_)) return own->factors->solve_many(rhs);
    std::vector<std::vector<Complex>> x;
    x.reserve(rhs.size());
    for (const auto& b : rhs) x.push_back(solve(b));
    return x;
}

// The order of the positions is a contract with matrix(), which lists its values in the same
// order: A, then B, then the diagonal. Changing one means changing the other.
error::Result<sparse::Assembly> Shifts::assembly() const {
    const Problem& p = problem_;
    const std::size_t na = p.a.size();
    const std::size_t nb = p.b ? p.b->size() : 0;
    std::vector<std::size_t> rows, cols;
    rows.reserve(na + nb + p.n);
    cols.reserve(na + nb + p.n);
    for (const Triplet& t : p.a) rows.push_back(t.row), cols.push_back(t.column);
    if (p.b)
        for (const Triplet& t : *p.b) rows.push_back(t.row), cols.push_back(t.column);
    // The diagonal is added even where A and B have no entry, so that without B there is a place
    // for z in each row.
    for (std::size_t j = 0; j < p.n; ++j) rows.push_back(j), cols.push_back(j);
    auto a = sparse::Assembly::make(p.n, rows, cols);
    if (!a) return error::invalid(kArea, "the shifted matrix: " + a.error());
    return std::move(*a);
}

error::Result<sparse::Csc> Shifts::matrix(Complex z) const {
    try {
        std::optional<sparse::Assembly> local;
        // Falls back to an assembly local to this call, since a const method must not fill in the
        // stored one.
        const sparse::Assembly* as = assembly_ ? &*assembly_ : nullptr;
        if (!as) {
            TAV_TRY(made, assembly());
            local = std::move(*made);
            as = &*local;
        }
        const Problem& p = problem_;
        std::vector<Complex> values;
        values.reserve(as->entries());
        // One value per position from assembly(): with 5 entries in A, 3 in B and n = 4 that makes
        // 12.
        for (const Triplet& t : p.a) values.push_back(-t.value);
        if (p.b) {
            for (const Triplet& t : *p.b) values.push_back(detail::mul(z, t.value));
            // B already brought its share of the diagonal, so these slots hold zeros, there to
            // keep the count equal to the positions.
            values.insert(values.end(), p.n, Complex(0, 0));
        } else {
            values.insert(values.end(), p.n, z);
        }
        auto m = as->fill(values);
        if (!m) return error::invalid(kArea, "the shifted matrix: " + m.error());
        return std::move(*m);
    } catch (const std::bad_alloc&) {
        return error::invalid(kArea, text::fmt("the shifted matrix: {} unknowns and {} entries do not fit in memory",
                                               problem_.n, problem_.a.size()));
    }
}

error::Result<std::shared_ptr<const sparse::multifrontal::Analysis>> Shifts::analysis(Complex z) {
    return halt::unstopped(analysis_until(z, {}));
}

// Stores the assembly, which matrix() reads, so this must not run while other threads are
// factorizing with the same object. The analysis is made from the matrix at this one z.
halt::Outcome<std::shared_ptr<const sparse::multifrontal::Analysis>> Shifts::analysis_until(Complex z,
                                                                                            const halt::Ask& until) {
    using Own = sparse::multifrontal::Analysis;
    if (!assembly_) {
        TAV_TRY(made, assembly());
        assembly_ = std::move(*made);
    }
    TAV_TRY(m, matrix(z));
    halt::Meter meter(until, Own::kPollWork);
    auto a = Own::make(m->view(), problem_.positions, until ? &meter : nullptr);
    // Asked before the error is looked at, so that a stop is reported as a stop even if the
    // analysis came back failed.
    if (meter.stopped()) return halt::stopped;
    if (!a) {
        // This error is turned into a successful null pointer. Without an analysis, factor_until
        // takes the library LU.
        if (a.error().to_text().find("simplicial") != std::string::npos) return std::shared_ptr<const Own>();
        return error::fail(std::move(a.error()));
    }
    return std::shared_ptr<const Own>(std::make_shared<const Own>(std::move(*a)));
}

error::Result<Factors> Shifts::factor(Complex z) const { return halt::unstopped(factor_until(z, {})); }

// Changes no member, which lets filter call it for several nodes at once from the pool's threads.
halt::Outcome<Factors> Shifts::factor_until(Complex z, const halt::Ask& until) const {
    using Own = sparse::multifrontal::Multifrontal;
    TAV_TRY(m, matrix(z));
    if (analysis_) {
        TAV_TRY(f, Own::until(analysis_, m->view(), nullptr, until));
        // The shared analysis was made before this shift's values were known, so its factors are
        // accepted only when no pivot had to be perturbed.
        if (f->perturbed == 0) return Factors(Factors::Own{std::make_unique<Own>(std::move(*f))});
        // Perturbed pivots: this matrix gets an analysis of its own.
        if (until()) return halt::stopped;
        // The fresh analysis belongs to this factorization alone; analysis_ stays in use for the
        // other shifts.
        TAV_TRY(fresh, sparse::multifrontal::Analysis::make(m->view(), problem_.positions));
        TAV_TRY(again, Own::until(std::make_shared<const sparse::multifrontal::Analysis>(std::move(*fresh)),
                                  m->view(), nullptr, until));
        return Factors(Factors::Own{std::make_unique<Own>(std::move(*again))});
    }
    auto lu = detail::factor(std::move(*m), until);
    if (lu.stopped()) return halt::stopped;
    if (lu.failed()) return error::invalid(kArea, lu.error().about_shifted_matrix(text::fmt(" at {}", z)));
    return Factors(Factors::Library{std::make_unique<detail::SparseLu>(std::move(*lu))});
}

// Solves once, then refines with at most 3 as the limit handed to refine, aiming at a residual of
// refinement_ times the norm of rhs. Missing that target is not reported.
std::vector<Complex> Shifts::solve(const Factors& factors, std::span<const Complex> rhs, Complex z) const {
    std::vector<Complex> x = factors.solve(rhs);
    const double tol = refinement_ * detail::norm(rhs.data(), rhs.size());
    const std::size_t n = problem_.n;
    std::vector<Complex> ax(n), bx(n), r(n);
    auto residual = [&](const std::vector<Complex>& x, std::vector<Complex>& r) {
        operators_.a.apply(x.data(), ax.data());
        operators_.b_apply(x.data(), bx.data());
        const std::size_t len = std::min({rhs.size(), ax.size(), bx.size()});
        r.resize(len);
        // The system matrix is z B − A, hence the signs. With A = 2, B = 1, z = 3, rhs = 1 and x =
        // 0.9 the residual is 1 − (2.7 − 1.8) = 0.1.
        for (std::size_t i = 0; i < len; ++i) r[i] = rhs[i] - (detail::mul(z, bx[i]) - ax[i]);
    };
    auto small = [&](const std::vector<Complex>& r, const std::vector<Complex>&) {
        return detail::norm(r.data(), r.size()) <= tol;
    };
    // Never stopped: it is given no stop to ask.
    static_cast<void>(
        sparse::refine(x, r, 3, residual, small, [&](const std::vector<Complex>& r) { return factors.solve(r); }));
    return x;
}

// Applies the same tolerance and residual as solve, but per vector, and gathers the corrections
// into block solves. Vectors that are done leave the block, so later passes get cheaper.
std::vector<std::vector<Complex>> Shifts::solve_many(const Factors& factors, std::span<const std::vector<Complex>> rhs,
                                                     Complex z) const {
    std::vector<std::vector<Complex>> x = factors.solve_many(rhs);
    const std::size_t n = problem_.n;
    std::vector<double> tol(rhs.size());
    for (std::size_t j = 0; j < rhs.size(); ++j) tol[j] = refinement_ * detail::norm(rhs[j].data(), rhs[j].size());
    std::vector<std::size_t> open(rhs.size());
    for (std::size_t j = 0; j < rhs.size(); ++j) open[j] = j;
    std::vector<Complex> ax(n), bx(n);
    // Each pass measures first and corrects afterwards, so the result of a third correction is
    // returned without being measured again.
    for (int pass = 0; pass < 3 && !open.empty(); ++pass) {
        // The residuals of the solutions not yet refined enough, as `solve`
        // forms them, then one block solve for all of them.
        std::vector<std::size_t> still;
        std::vector<std::vector<Complex>> r;
        for (std::size_t j : open) {
            operators_.a.apply(x[j].data(), ax.data());
            operators_.b_apply(x[j].data(), bx.data());
            const std::size_t len = std::min({rhs[j].size(), ax.size(), bx.size()});
            std::vector<Complex> rj(len);
            for (std::size_t i = 0; i < len; ++i) rj[i] = rhs[j][i] - (detail::mul(z, bx[i]) - ax[i]);
            // A NaN norm fails this comparison, so such a vector stays open until the passes run
            // out.
            if (detail::norm(rj.data(), len) <= tol[j]) continue;
            still.push_back(j);
            r.push_back(std::move(rj));
        }
        if (still.empty()) break;
        const std::vector<std::vector<Complex>> d = factors.solve_many(r);
        // Correction t belongs to vector still[t], not t: if vector 1 of 0, 1, 2 is done, still is
        // {0, 2} and d[1] corrects x[2].
        for (std::size_t t = 0; t < still.size(); ++t) {
            std::vector<Complex>& xj = x[still[t]];
            const std::size_t common = std::min(xj.size(), d[t].size());
            for (std::size_t i = 0; i < common; ++i) xj[i] += d[t][i];
        }
        open = std::move(still);
    }
    return x;
}

}  // namespace eigen::contour
