// src/backend/own.cpp — the own multifrontal backend ("tavrinel").
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>

#include "backend/direct.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/refine.hpp"
#include "text/text.hpp"

namespace backend {

namespace {

// Connects the multifrontal solver to the backend interface in three stages: analyse_until turns a
// matrix into an OwnAnalysis, its factorize_until makes OwnFactors, and those answer the solves.
// The analysis and the optional dense kernels are held by shared pointers, while the factors keep
// their own copy of the matrix for refining solutions. The forms without a stop run the same code
// with an empty ask and unwrap the outcome. Memory running out in the analysis, in building the
// factors object or in a solve comes back as an error value.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

error::Error wrong_length(Index got, Index n) {
    return error::Error::invalid("backend", text::fmt("a right-hand side of {} for a matrix of {} unknowns", got, n));
}

}  // namespace

Capabilities Tavrinel::capabilities() const {
    Capabilities c = Capabilities::make("tavrinel", TAV_VERSION, "MIT OR Apache-2.0");
    c.threading = SharedPool{};
    c.flags = {true, true, true, true};
    // With kernels set, the combined description replaces this one, so the same class then reports
    // another name, version and licence.
    if (kernels) return dense::capabilities(std::move(c), *kernels);
    return c;
}

error::Result<std::optional<std::shared_ptr<const Analysis>>> Tavrinel::analyse(const Matrix& matrix) const {
    return halt::unstopped(analyse_until(matrix, {}));
}

halt::Outcome<std::optional<std::shared_ptr<const Analysis>>> Tavrinel::analyse_until(const Matrix& matrix,
                                                                                      const halt::Ask& until) const
    try {
    using Own = sparse::multifrontal::Analysis;
    const auto start = std::chrono::steady_clock::now();
    // Asked once before any work, so a stop that already holds costs no analysis.
    if (until()) return halt::stopped;
    halt::Meter meter(until, Own::kPollWork);
    // An empty ask passes no meter at all, so an analysis that nobody can stop isn't metered.
    halt::Meter* counted = until ? &meter : nullptr;
    std::optional<Own> analysis;
    if (matrix.symmetric) {
        TAV_TRY(a, Own::make_symmetric(matrix.view(), matrix.positions, counted));
        // An empty result is not an error here: no symmetric analysis was made, and the caller
        // gets an empty optional, distinct from a failure. The other branch has no such case.
        if (!*a) return std::optional<std::shared_ptr<const Analysis>>();
        analysis = std::move(**a);
    } else {
        TAV_TRY(a, Own::make(matrix.view(), matrix.positions, counted));
        analysis = std::move(*a);
    }
    auto shared = std::make_shared<const sparse::multifrontal::Analysis>(std::move(*analysis));
    std::shared_ptr<const Analysis> out =
        std::make_shared<const OwnAnalysis>(std::move(shared), kernels, seconds_since(start));
    return std::optional<std::shared_ptr<const Analysis>>(std::move(out));
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "the analysis needs more memory than is free");
}

// Estimates from the fronts' sizes alone, before any factorization: the stored factors, plus one
// front buffer for each depth of the tree, plus the largest set of child updates that a single
// front takes in.
std::optional<std::uint64_t> OwnAnalysis::factor_bytes() const {
    // Counted in doubles so that no product can wrap; saturated at the end.
    const auto& fronts = analysis->fronts;
    const bool lu = !analysis->symmetric;
    std::vector<std::size_t> depth(fronts.size(), 0);
    std::vector<double> widest;  // the largest front buffer at each depth
    double stored = 0, waiting = 0;
    // Parents follow their children, so depths are set from the roots down.
    for (std::size_t s = fronts.size(); s-- > 0;) {
        const auto& f = fronts[s];
        const double w = static_cast<double>(f.end - f.begin), r = static_cast<double>(f.pattern.size());
        // A root stays at depth 0 and a child lies one below its parent: in a chain 0, 1, 2 with
        // root 2 the depths become 2, 1, 0.
        for (Index c : f.children) depth[c] = depth[s] + 1;
        if (widest.size() <= depth[s]) widest.resize(depth[s] + 1, 0.0);
        widest[depth[s]] = std::max(widest[depth[s]], (w + r) * (w + r));
        // With w = 2 and r = 3 the front buffer above counts 5 × 5 = 25 values. The factors count
        // 2 × 5 = 10, and LU adds a second off-diagonal block of 2 × 3 = 6, which makes 16.
        stored += w * (w + r) + (lu ? w * r : 0.0);
        double updates = 0;
        for (Index c : f.children) {
            const double rc = static_cast<double>(fronts[c].pattern.size());
            updates += rc * rc;
        }
        // A maximum over the fronts, not a sum: children with patterns of 3 and 4 rows count 9 +
        // 16 = 25 for their parent.
        waiting = std::max(waiting, updates);
    }
    double buffers = 0;
    for (double b : widest) buffers += b;
    const double bytes = sizeof(Complex) * (stored + buffers + waiting);
    // The bound lies just under 2^64 (about 1.845e19), so the cast only sees values that fit;
    // converting a larger double would be undefined.
    return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

error::Result<std::unique_ptr<Factorization>> OwnAnalysis::factorize(const Matrix& matrix) const {
    return halt::unstopped(factorize_until(matrix, {}));
}

halt::Outcome<std::unique_ptr<Factorization>> OwnAnalysis::factorize_until(const Matrix& matrix,
                                                                           const halt::Ask& until) const {
    const auto start = std::chrono::steady_clock::now();
    TAV_TRY(f, sparse::multifrontal::Multifrontal::until(analysis, matrix.view(), kernels.get(), until));
    Report report;
    report.entries = analysis->entries;
    // Read before the factors are moved out of f below.
    report.perturbed = f->perturbed;
    report.analyse_seconds = analyse_seconds;
    report.factorize_seconds = seconds_since(start);
    try {
        // Building the object copies the matrix, which can run out of memory. That time isn't in
        // factorize_seconds, taken above.
        return std::unique_ptr<Factorization>(std::make_unique<OwnFactors>(report, std::move(*f), matrix));
    } catch (const std::bad_alloc&) {
        return error::invalid("backend", "the factors need more memory than is free");
    }
}

// Copies the matrix's arrays because the view only borrows them, while refined reads the entries
// at every later solve.
OwnFactors::OwnFactors(Report report, sparse::multifrontal::Multifrontal f, const Matrix& matrix)
    : report_(report),
      starts_(matrix.column_starts.begin(), matrix.column_starts.end()),
      rows_(matrix.row_indices.begin(), matrix.row_indices.end()),
      values_(matrix.values.begin(), matrix.values.end()),
      factors(std::move(f)) {
    // One pass over the columns gathers both kinds of sums of absolute values. For the rows (1, 2)
    // and (0, 3) the column sums are 1 and 5, the row sums 3 and 3, so the largest are 5 and 3.
    std::vector<double> row_sums(matrix.n, 0.0);
    for (Index j = 0; j < matrix.n; ++j) {
        double column_sum = 0.0;
        for (Index p = starts_[j]; p < starts_[j + 1]; ++p) {
            const double a = std::abs(values_[p]);
            column_sum += a;
            row_sums[rows_[p]] += a;
        }
        column_norm_ = std::max(column_norm_, column_sum);
    }
    for (double s : row_sums) row_norm_ = std::max(row_norm_, s);
}

// Solves once with the factors, then corrects x against the copied matrix. The right-hand side
// must already have the matrix's length, because residual copies it whole into r, which is as long
// as x; checked sees to that.
halt::Outcome<std::vector<Complex>> OwnFactors::refined(std::span<const Complex> rhs, bool transpose,
                                                        const halt::Ask& until) const {
    auto solve_once = [&](std::span<const Complex> b) {
        return transpose ? factors.solve_transpose(b) : factors.solve(b);
    };
    std::vector<Complex> x = solve_once(rhs);
    const Index n = x.size();
    double b_norm = 0.0;
    for (const Complex& v : rhs) b_norm = std::max(b_norm, std::abs(v));
    // The maximum norm of Aᵀ is the largest column sum of A, so a transposed solve takes the other
    // norm.
    const double a_norm = transpose ? column_norm_ : row_norm_;
    std::vector<Complex> r(n);
    auto residual = [&](const std::vector<Complex>& x, std::vector<Complex>& r) {
        std::copy(rhs.begin(), rhs.end(), r.begin());
        for (Index j = 0; j < n; ++j)
            for (Index p = starts_[j]; p < starts_[j + 1]; ++p) {
                // Column j of A is row j of Aᵀ, so the transposed product gathers into r[j], while
                // the plain one scatters column j over the rows it touches. Neither conjugates.
                if (transpose)
                    r[j] -= values_[p] * x[rows_[p]];
                else
                    r[rows_[p]] -= values_[p] * x[j];
            }
    };
    // Normwise backward error at most 1e-14; a stop ends the steps too.
    auto small = [&](const std::vector<Complex>& r, const std::vector<Complex>& x) {
        double r_norm = 0.0, x_norm = 0.0;
        for (Index i = 0; i < n; ++i) {
            r_norm = std::max(r_norm, std::abs(r[i]));
            x_norm = std::max(x_norm, std::abs(x[i]));
        }
        // With a_norm 10, x_norm 2 and b_norm 20 the bound is 4e-13. The negated comparison also
        // counts a NaN bound as small, which a plain "at most" would not.
        return !(r_norm > 1e-14 * (a_norm * x_norm + b_norm));
    };
    TAV_TRY_VOID(sparse::refine(x, r, 2, residual, small, solve_once, until));
    return x;
}

namespace {

// A solve's checks around `run`: the right-hand side's length, and memory
// running out on the way.
template <class Run>
auto checked(Index n, std::span<const Complex> rhs, Run&& run) -> decltype(run()) try {
    // Must come before run, since refined relies on the length.
    if (rhs.size() != n) return std::unexpected(wrong_length(rhs.size(), n));
    return run();
} catch (const std::bad_alloc&) {
    return error::invalid("backend", "the solve needs more memory than is free");
}

}  // namespace

error::Result<std::vector<Complex>> OwnFactors::solve(std::span<const Complex> rhs) const {
    return checked(factors.analysis->dimension, rhs,
                   [&]() -> error::Result<std::vector<Complex>> { return halt::unstopped(refined(rhs, false)); });
}

error::Result<std::vector<Complex>> OwnFactors::solve_transpose(std::span<const Complex> rhs) const {
    return checked(factors.analysis->dimension, rhs,
                   [&]() -> error::Result<std::vector<Complex>> { return halt::unstopped(refined(rhs, true)); });
}

halt::Outcome<std::vector<Complex>> OwnFactors::solve_until(std::span<const Complex> rhs,
                                                            const halt::Ask& until) const {
    // Passes the outcome on unwrapped, so a stop reaches the caller as a stop.
    return checked(factors.analysis->dimension, rhs,
                   [&]() -> halt::Outcome<std::vector<Complex>> { return refined(rhs, false, until); });
}

namespace dense {

Capabilities capabilities(Capabilities own, const DenseKernels& kernels) {
    const Capabilities k = kernels.capabilities();
    Capabilities out;
    out.name = text::fmt("{}-{}", own.name, k.name);
    out.version = text::fmt("{} with {} {}", own.version, k.name, k.version);
    out.licence = text::fmt("{}; {}: {}", own.licence, k.name, k.licence);
    // Free text from the kernels is kept inside the combined text; any other kind of threading is
    // reported as the shared pool.
    if (const auto* t = std::get_if<FreeText>(&k.threading))
        out.threading = FreeText{text::fmt("fronts on the shared thread pool; kernels: {}", t->text)};
    else
        out.threading = SharedPool{};
    // The fourth flag also needs the kernels' first flag; the other three come from the own
    // backend alone.
    out.flags = {own.first(), own.symmetric(), own.third(), own.fourth() && k.first()};
    return out;
}

}  // namespace dense
}  // namespace backend
