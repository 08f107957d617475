// src/eigen/contour/solve.cpp — the eigenpairs of a sparse pencil inside a closed curve.
#include "eigen/contour/solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "checked/checked.hpp"
#include "eigen/contour/filter.hpp"
#include "eigen/contour/ritz.hpp"
#include "eigen/detail/kernels.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace eigen::contour {

namespace {

constexpr const char* kArea = "contour eigensolver";
constexpr std::size_t kCap = 4096;
constexpr std::uint64_t kKeepLimit = std::uint64_t{1} << 27;

bool real_values(std::span<const Triplet> t) {
    for (const Triplet& e : t)
        if (e.value.imag() != 0) return false;
    return true;
}

// The number of eigenvalues inside the region estimated from the first
// pass: the mean of Re⟨v_j, s_j⟩ over the block's m probe vectors v_j and
// their filtered images s_j (the filter's trace).
double count_estimate(const Block& v, const Block& s, std::size_t m) {
    double sum = 0;
    for (std::size_t j = 0; j < m; ++j) {
        double d = 0;
        const std::size_t len = std::min(v[j].size(), s[j].size());
        for (std::size_t i = 0; i < len; ++i) d += v[j][i].real() * s[j][i].real() + v[j][i].imag() * s[j][i].imag();
        sum += d;
    }
    return sum / static_cast<double>(m);
}

// The outcome of converged candidates: their pairs and residuals.
Outcome converged(std::vector<Candidate>& cands, double estimate, std::size_t rank, std::size_t passes) {
    Outcome out;
    out.estimate = estimate;
    out.rank = rank;
    out.passes = passes;
    out.pairs.reserve(cands.size());
    for (Candidate& cd : cands) {
        out.pairs.push_back(Pair{cd.value, std::move(cd.vector)});
        out.residuals.push_back(cd.residual);
    }
    return out;
}

// How many nodes are factorized at once: as many as the budget of kept
// factor entries holds (`per_node` each), at least one and at most the
// pool's threads.
std::size_t node_batch(std::uint64_t per_node) {
    const std::size_t threads = std::max<std::size_t>(1, pool::threads());
    const std::uint64_t fit = per_node == 0 ? threads : std::max<std::uint64_t>(1, kKeepLimit / per_node);
    return static_cast<std::size_t>(std::min<std::uint64_t>(threads, fit));
}

// The largest modulus of the quadrature's nodes.
double node_scale(const Quadrature& quadrature) {
    double scale = 0;
    for (const Complex& z : quadrature.nodes) {
        const double a = detail::modulus(z);
        if (a > scale) scale = a;
    }
    return scale;
}

// After the first pass: whether the subspace of m vectors grows to hold
// about 1.5 times the estimated count with room to spare (true, m grown: the
// block is drawn again). A given subspace never grows; it is refused when
// the estimate exceeds it.
error::Result<bool> grown_for_estimate(double estimate, std::size_t n, const Options& options, std::size_t cap,
                                       std::size_t& m) {
    if (!(std::isfinite(estimate) && estimate > -0.5)) return false;
    const double e = std::max(estimate, 0.0);
    const double nd = static_cast<double>(n);
    if (options.subspace) {
        if (estimate < nd && estimate > static_cast<double>(*options.subspace))
            return error::invalid(kArea, text::fmt("the region holds about {:.1} eigenvalues, more than the subspace "
                                                   "of {}: give a larger subspace or a smaller region",
                                                   estimate, *options.subspace));
        return false;
    }
    if (estimate < nd && m < cap && static_cast<double>(m) < std::ceil(1.5 * e) + 4) {
        const double grown = 2 * std::ceil(e) + 8;
        m = grown >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(grown);
        return true;
    }
    return false;
}

// When all k Ritz values of the subspace of m vectors fall inside the
// region, which may then hold more: m doubles (the block is drawn again);
// refused for a given, rank-deficient or full subspace.
error::Result<void> doubled_for_ritz(std::size_t inside_count, std::size_t k, double estimate, bool fixed,
                                     std::size_t cap, std::size_t& m) {
    if (fixed || k < m || m >= cap)
        return error::invalid(kArea, text::fmt("the subspace of {} vectors (rank {}) puts {} Ritz values inside the "
                                               "region, which may hold more: give a larger subspace or a smaller "
                                               "region (about {:.1} estimated)",
                                               m, k, inside_count, estimate));
    m = std::min(cap, 2 * m);
    return {};
}

// After passes whose residuals stall (the largest is `largest`): refused
// when the filtered subspace lost rank (k of m), otherwise whether the
// subspace doubles (true, m doubled: the block is drawn again), which a
// given or full one does not.
error::Result<bool> grown_on_stall(double largest, std::size_t k, bool fixed, std::size_t cap, std::size_t& m) {
    if (k < m)
        return error::invalid(kArea, text::fmt("the residuals stall at {:.1e}: the filtered subspace has rank {} of {}, "
                                               "swamped by eigenvalues near the region's boundary or of enormous "
                                               "condition (a PML's continuum); move the boundary away from them, or "
                                               "take more quadrature points",
                                               largest, k, m));
    if (fixed || m >= cap) return false;
    m = std::min(cap, 2 * m);
    return true;
}

// The analysis shared by the c nodes' factorizations, made at the first
// node and handed to `shifts`, which is told whether to keep the factors
// across passes; the number of nodes to factorize at once.
halt::Outcome<std::size_t> analysed_in_batches(Shifts& shifts, const Problem& problem, const Quadrature& quadrature,
                                               std::size_t c, const halt::Ask& until) {
    TAV_TRY(analysed, shifts.analysis_until(quadrature.nodes[0], until));
    const auto analysis = std::move(*analysed);
    shifts.set_analysis(analysis);

    const std::uint64_t per_node = analysis ? static_cast<std::uint64_t>(analysis->entries)
                                             : static_cast<std::uint64_t>(problem.a.size()) + problem.n;
    const std::uint64_t total = checked::mul<std::uint64_t>(per_node, c).value_or(std::numeric_limits<std::uint64_t>::max());
    // The factors are kept across passes when all of them together stay
    // within the budget; otherwise every pass factorizes every node again.
    // Either way no more nodes are factorized at once than the budget holds
    // (at least one, at most the pool's threads; a node's factorization
    // takes the pool's threads for its fronts), so the factors held at once
    // are bounded whatever the thread count. The sums are made in node
    // order, so the batch size changes no bit of the result.
    shifts.set_keep(total <= kKeepLimit);
    return node_batch(per_node);
}

halt::Outcome<Outcome> run(const Problem& problem, const Quadrature& quadrature,
                           const std::function<bool(Complex)>& inside, const Options& options,
                           const halt::Ask& until) {
    const std::size_t n = problem.n;
    TAV_TRY(ops, Operators::make(problem));
    Shifts shifts(problem, std::move(*ops));
    // The filtered block need only be as exact as the pairs drawn from it:
    // a solve whose residual is a hundredth of the tolerance (at most 1e-12
    // of its right-hand side) is not refined. Asked for less, the refinement
    // mostly chases the rounding of the residual itself, and each of its
    // passes costs a whole block solve at every node.
    shifts.set_refinement(std::max(1e-15, std::min(1e-12, 0.01 * options.tolerance)));

    const bool real = quadrature.symmetric && real_values(problem.a) && (!problem.b || real_values(*problem.b));
    const Mode mode = real ? Mode::Real : Mode::Complex;
    const std::size_t c = real ? quadrature.nodes.size() / 2 : quadrature.nodes.size();
    TAV_ASSERT(quadrature.nodes.size() >= 2 && quadrature.weights.size() == quadrature.nodes.size(),
               "a quadrature of at least two nodes with their weights");

    TAV_TRY(batched, analysed_in_batches(shifts, problem, quadrature, c, until));
    const std::size_t batch = *batched;

    std::vector<std::optional<Factors>> slots(c);
    const double scale = node_scale(quadrature);

    const std::size_t cap = std::min(n, kCap);
    const bool fixed = options.subspace.has_value();
    std::size_t m = fixed ? std::min(n, *options.subspace) : std::min(n, std::size_t{8});
    std::size_t passes = 0;
    std::size_t stall = 0;
    double estimate = 0;
    bool estimated = false;

    auto budget = [&] {
        return error::invalid(kArea, text::fmt("the eigenpairs inside the region didn't converge in {} filter passes "
                                               "(subspace {}); more quadrature points or a larger subspace may help",
                                               options.iterations, m));
    };

    for (;;) {
        // Draw a block of the current size.
        if (!checked::product<std::size_t>(m, n, sizeof(Complex)))
            return error::invalid(kArea, text::fmt("a block of {} vectors of {} unknowns is too large", m, n));
        Block v = rademacher(m, n);
        if (passes == options.iterations) return budget();
        stall = 0;
        bool restart = false;
        while (!restart) {
            TAV_TRY(filtered, filter(shifts, quadrature, c, mode, slots, v, until, batch));
            Block s = std::move(*filtered);
            passes += 1;

            if (!estimated) {
                estimated = true;
                estimate = count_estimate(v, s, m);
                TAV_TRY(grown, grown_for_estimate(estimate, n, options, cap, m));
                if (*grown) {
                    restart = true;
                    continue;
                }
            }

            Block q = orthonormalize(s);
            s = Block();
            const std::size_t k = q.size();
            if (k == 0) {
                Outcome out;
                out.estimate = estimate;
                out.passes = passes;
                return out;
            }
            TAV_TRY(cands, ritz(shifts.operators(), q, inside, scale));
            const std::size_t inside_count = cands->size();
            if (inside_count >= k) {
                TAV_TRY_VOID(doubled_for_ritz(inside_count, k, estimate, fixed, cap, m));
                restart = true;
                continue;
            }
            bool all_within = true;
            double largest = 0;
            for (const Candidate& cd : *cands) {
                if (!(cd.residual <= options.tolerance)) all_within = false;
                if (cd.residual > largest) largest = cd.residual;
            }
            if (all_within) return converged(*cands, estimate, k, passes);
            if (stall >= 5) {
                TAV_TRY(grown, grown_on_stall(largest, k, fixed, cap, m));
                if (*grown) {
                    restart = true;
                    continue;
                }
            }
            v = std::move(q);
            stall += 1;
            if (passes == options.iterations) return budget();
        }
    }
}

}  // namespace

halt::Outcome<Outcome> solve_until(const Problem& problem, const Quadrature& quadrature,
                                   const std::function<bool(Complex)>& inside, const Options& options,
                                   const halt::Ask& until) {
    if (problem.n == 0) return Outcome{};
    if (!(options.tolerance > 0) || options.iterations == 0)
        return error::invalid(kArea, "the tolerance must be positive and the iterations at least 1");
    if (options.subspace && *options.subspace == 0)
        return error::invalid(kArea, "the subspace must hold at least 1 vector");
    if (quadrature.nodes.size() < 2 || quadrature.weights.size() != quadrature.nodes.size() ||
        (quadrature.symmetric && quadrature.nodes.size() % 2 != 0))
        return error::invalid(kArea, text::fmt("the quadrature takes at least 2 points, an even number on a curve "
                                               "symmetric about the real axis; got {}",
                                               quadrature.nodes.size()));
    try {
        return run(problem, quadrature, inside, options, until);
    } catch (const std::bad_alloc&) {
        return error::invalid(kArea, text::fmt("the eigenproblem of {} unknowns does not fit in memory", problem.n));
    } catch (const std::length_error&) {
        return error::invalid(kArea, text::fmt("the eigenproblem of {} unknowns does not fit in memory", problem.n));
    }
}

}  // namespace eigen::contour
