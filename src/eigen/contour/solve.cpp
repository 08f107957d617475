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

error::Result<std::optional<Outcome>> run(const Problem& problem, const Quadrature& quadrature,
                                          const std::function<bool(Complex)>& inside, const Options& options,
                                          const std::function<bool()>& until) {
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

    TAV_TRY(analysed, shifts.analysis_until(quadrature.nodes[0], until));
    if (!*analysed) return std::optional<Outcome>();
    const auto analysis = std::move(**analysed);
    shifts.set_analysis(analysis);

    const std::uint64_t per_node = analysis ? static_cast<std::uint64_t>(analysis->entries)
                                             : static_cast<std::uint64_t>(problem.a.size()) + n;
    const std::uint64_t total = checked::mul<std::uint64_t>(per_node, c).value_or(std::numeric_limits<std::uint64_t>::max());
    // The factors are kept across passes when all of them together stay
    // within the budget; otherwise every pass factorizes every node again.
    // Either way no more nodes are factorized at once than the budget holds
    // (at least one, at most the pool's threads; a node's factorization
    // takes the pool's threads for its fronts), so the factors held at once
    // are bounded whatever the thread count. The sums are made in node
    // order, so the batch size changes no bit of the result.
    shifts.set_keep(total <= kKeepLimit);
    const std::size_t threads = std::max<std::size_t>(1, pool::threads());
    const std::uint64_t fit = per_node == 0 ? threads : std::max<std::uint64_t>(1, kKeepLimit / per_node);
    const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(threads, fit));

    std::vector<std::optional<Factors>> slots(c);
    double scale = 0;
    for (const Complex& z : quadrature.nodes) {
        const double a = detail::modulus(z);
        if (a > scale) scale = a;
    }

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
            if (!*filtered) return std::optional<Outcome>();
            Block s = std::move(**filtered);
            passes += 1;

            if (!estimated) {
                estimated = true;
                double sum = 0;
                for (std::size_t j = 0; j < m; ++j) {
                    double d = 0;
                    const std::size_t len = std::min(v[j].size(), s[j].size());
                    for (std::size_t i = 0; i < len; ++i) d += v[j][i].real() * s[j][i].real() + v[j][i].imag() * s[j][i].imag();
                    sum += d;
                }
                estimate = sum / static_cast<double>(m);
                if (std::isfinite(estimate) && estimate > -0.5) {
                    const double e = std::max(estimate, 0.0);
                    const double nd = static_cast<double>(n);
                    if (fixed) {
                        if (estimate < nd && estimate > static_cast<double>(*options.subspace))
                            return error::invalid(kArea, text::fmt("the region holds about {:.1} eigenvalues, more than "
                                                                   "the subspace of {}: give a larger subspace or a "
                                                                   "smaller region",
                                                                   estimate, *options.subspace));
                    } else if (estimate < nd && m < cap && static_cast<double>(m) < std::ceil(1.5 * e) + 4) {
                        const double grown = 2 * std::ceil(e) + 8;
                        m = grown >= static_cast<double>(cap) ? cap : static_cast<std::size_t>(grown);
                        restart = true;
                        continue;
                    }
                }
            }

            Block q = orthonormalize(s);
            s = Block();
            const std::size_t k = q.size();
            if (k == 0) {
                Outcome out;
                out.estimate = estimate;
                out.passes = passes;
                return std::optional<Outcome>(std::move(out));
            }
            TAV_TRY(cands, ritz(shifts.operators(), q, inside, scale));
            const std::size_t inside_count = cands->size();
            if (inside_count >= k) {
                if (fixed || k < m || m >= cap)
                    return error::invalid(kArea, text::fmt("the subspace of {} vectors (rank {}) puts {} Ritz values "
                                                           "inside the region, which may hold more: give a larger "
                                                           "subspace or a smaller region (about {:.1} estimated)",
                                                           m, k, inside_count, estimate));
                m = std::min(cap, 2 * m);
                restart = true;
                continue;
            }
            bool converged = true;
            double largest = 0;
            for (const Candidate& cd : *cands) {
                if (!(cd.residual <= options.tolerance)) converged = false;
                if (cd.residual > largest) largest = cd.residual;
            }
            if (converged) {
                Outcome out;
                out.estimate = estimate;
                out.rank = k;
                out.passes = passes;
                out.pairs.reserve(cands->size());
                for (Candidate& cd : *cands) {
                    out.pairs.push_back(Pair{cd.value, std::move(cd.vector)});
                    out.residuals.push_back(cd.residual);
                }
                return std::optional<Outcome>(std::move(out));
            }
            if (stall >= 5) {
                if (k < m)
                    return error::invalid(kArea, text::fmt("the residuals stall at {:.1e}: the filtered subspace has "
                                                           "rank {} of {}, swamped by eigenvalues near the region's "
                                                           "boundary or of enormous condition (a PML's continuum); "
                                                           "move the boundary away from them, or take more "
                                                           "quadrature points",
                                                           largest, k, m));
                if (!fixed && m < cap) {
                    m = std::min(cap, 2 * m);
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

error::Result<std::optional<Outcome>> solve_until(const Problem& problem, const Quadrature& quadrature,
                                                  const std::function<bool(Complex)>& inside, const Options& options,
                                                  const std::function<bool()>& until) {
    if (problem.n == 0) return std::optional<Outcome>(Outcome{});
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
