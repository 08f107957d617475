// Shift-invert Krylov-Schur: eigenpairs nearest a shift against known and
// dense reference spectra, its edge cases, stopping and refusals.
#include <atomic>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>

#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>

#include "checked/memory.hpp"
#include "eigen/krylov_schur.hpp"
#include "helpers.hpp"

namespace {

using namespace eigen_test;

std::vector<Triplet> diagonal(std::size_t n, double first = 1) {
    std::vector<Triplet> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back({i, i, C(first + static_cast<double>(i), 0)});
    return t;
}


std::vector<C> nearest_of(std::vector<C> s, C sigma, std::size_t k) {
    std::stable_sort(s.begin(), s.end(), [&](C a, C b) { return modulus(a - sigma) < modulus(b - sigma); });
    s.resize(k);
    return s;
}

const auto never = [] { return false; };

TEST(KrylovSchur, DiagonalAnchorNearestFirst) {
    const auto t = diagonal(100);
    auto r = eigen::krylov_schur(100, t, 3, std::nullopt, C(10.2, 0), 1e-9, never);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    const auto& pairs = r->pairs;
    ASSERT_EQ(pairs.size(), 3u);
    const double want[] = {10, 11, 9};
    const Eigen::MatrixXcd a = dense_of(100, t);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(pairs[i].value.real(), want[i], 1e-9);
        EXPECT_NEAR(pairs[i].value.imag(), 0, 1e-9);
        ASSERT_EQ(pairs[i].vector.size(), 100u);
        EXPECT_LE(residual(a, pairs[i]), 1e-9 * want[i]);
    }
    const auto& rec = r->record;
    EXPECT_GE(rec.solves, 40u);
    EXPECT_LE(rec.largest_basis, 41u);
    EXPECT_EQ(rec.worst.size(), rec.restarts + 1);
    EXPECT_LE(rec.worst.back(), 1);
}

TEST(KrylovSchur, NonNormalGridsMatchTheirKnownSpectrum) {
    struct Case {
        Grid grid;
        C sigma;
        std::size_t k;
        std::optional<std::size_t> krylov;
    };
    const std::vector<Case> cases = {
        {{40, 50, 1.0, -4.0, 0.7, 1.0, 0.85}, C(-3.1, 0.05), 4, std::nullopt},
        {{40, 50, 1.0, -4.0, 0.7, 1.0, 0.85}, C(-1.0, 0.2), 8, std::nullopt},
        {{30, 20, C(1, 0.5), C(-2, 1.5), C(0.8, 0.3), 1.0, C(0.7, 0.6)}, C(-1.5, 1.2), 6, 16},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.grid.nx * c.grid.ny;
        const auto t = c.grid.triplets();
        auto r = eigen::krylov_schur(n, t, c.k, c.krylov, c.sigma, 1e-10, never);
        ASSERT_FALSE(r.failed()) << r.error().to_text();
        ASSERT_TRUE(r.done());
        const auto& pairs = r->pairs;
        ASSERT_EQ(pairs.size(), c.k);
        const auto want = nearest_of(c.grid.spectrum(), c.sigma, c.k);
        for (std::size_t i = 0; i < c.k; ++i) {
            EXPECT_LT(modulus(pairs[i].value - want[i]), 1e-8 * std::max(1.0, modulus(want[i])))
                << "pair " << i << " near " << want[i];
            if (i > 0) {
                EXPECT_LE(modulus(pairs[i - 1].value - c.sigma), modulus(pairs[i].value - c.sigma) + 1e-9);
            }
        }
        const Eigen::MatrixXcd a = dense_of(n, t);
        for (const auto& p : pairs) EXPECT_LE(residual(a, p), 1e-10 * std::max(1.0, modulus(p.value)));
    }
}

// A small operator, and real and complex ones whose vectors span several of
// the pieces the pool's threads share (start vector, Gram-Schmidt, restarts,
// Ritz vectors, products), with restarts: the same bits on 1, 2 and 8
// threads.
TEST(KrylovSchur, ResultsDoNotDependOnTheThreadCount) {
    // The diagonal 1, 2, … (plus `diag`) coupled to its neighbours.
    const auto banded = [](std::size_t n, C diag) {
        std::vector<Triplet> t = diagonal(n);
        for (std::size_t i = 0; i < n; ++i) {
            t[i].value += diag;
            if (i + 1 < n) {
                t.push_back({i, i + 1, C(0.3, 0)});
                t.push_back({i + 1, i, C(0.2, 0)});
            }
        }
        return t;
    };
    struct Case {
        std::size_t n;
        std::vector<Triplet> t;
        C sigma;
        std::size_t k;
        std::optional<std::size_t> krylov;
        std::size_t restarts;  // at least
    };
    const Grid small{30, 20, C(1, 0.5), C(-2, 1.5), C(0.8, 0.3), 1.0, C(0.7, 0.6)};
    const Case cases[] = {
        {small.n(), small.triplets(), C(-1.5, 1.2), 5, std::nullopt, 0},
        {20000, banded(20000, C(0, 0)), C(10.2, 0), 4, 10, 1},
        {70000, banded(70000, C(0, 0)), C(10.2, 0), 4, 10, 1},
        {70000, banded(70000, C(0, 0.5)), C(10.2, 0.4), 4, 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<eigen::Found> runs;
        for (int threads : {1, 2, 8}) {
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] {
                auto r = eigen::krylov_schur(c.n, c.t, c.k, c.krylov, c.sigma, 1e-10, never);
                ASSERT_TRUE(r.done());
                runs.push_back(std::move(*r));
            });
        }
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_GE(runs[0].record.restarts, c.restarts);
        for (std::size_t i = 1; i < 3; ++i) {
            EXPECT_EQ(runs[i].record.worst, runs[0].record.worst);
            EXPECT_EQ(runs[i].record.values, runs[0].record.values);
            ASSERT_EQ(runs[i].pairs.size(), runs[0].pairs.size());
            for (std::size_t j = 0; j < runs[0].pairs.size(); ++j) {
                EXPECT_EQ(runs[i].pairs[j].value, runs[0].pairs[j].value);
                EXPECT_EQ(runs[i].pairs[j].vector, runs[0].pairs[j].vector);
            }
        }
    }
}

// Under an address-space limit that leaves little room (too little for the
// pool's threads), a real and a complex shifted operator give the same
// pairs, bit for bit, as without one: the memory left never picks another
// factorization. Solved in a child process, which sets the limit.
TEST(KrylovSchur, ResultsDoNotDependOnAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts when its allocator meets the address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Grid grid{60, 60, 1.0, -4.0, 0.7, 1.0, 0.85};
    const auto t = grid.triplets();
    // 0: the same bits; 2: other bits; 3: failed under the limit; 4: failed
    // without it; 1: the limit could not be set.
    const auto child = [&] {
        const C shifts[] = {C(-3.1, 0), C(-3.1, 0.05)};
        std::vector<eigen::Found> unlimited;
        for (const C sigma : shifts) {
            auto r = eigen::krylov_schur(grid.n(), t, 4, std::nullopt, sigma, 1e-10, never);
            if (!r.done()) std::_Exit(4);
            unlimited.push_back(std::move(*r));
        }
        const std::optional<std::uint64_t> mapped = checked::mapped_bytes();
        rlimit cap{};
        if (!mapped || ::getrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(1);
        cap.rlim_cur = static_cast<rlim_t>(*mapped + (std::uint64_t{256} << 20));
        if (::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(1);
        for (std::size_t s = 0; s < std::size(shifts); ++s) {
            auto r = eigen::krylov_schur(grid.n(), t, 4, std::nullopt, shifts[s], 1e-10, never);
            if (!r.done()) std::_Exit(3);
            if (r->pairs.size() != unlimited[s].pairs.size()) std::_Exit(2);
            for (std::size_t j = 0; j < r->pairs.size(); ++j)
                if (r->pairs[j].value != unlimited[s].pairs[j].value || r->pairs[j].vector != unlimited[s].pairs[j].vector)
                    std::_Exit(2);
        }
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
#endif
}

// Upper bidiagonal operators (the integers 1 … n on the diagonal, so those
// are the eigenvalues) whose length lies on either side of each bound that
// changes how the iteration splits its vectors: the restart's blocks (and
// the real Ritz vectors' blocks) on the real iteration (real σ), the pieces
// the pool's threads share on the complex one (σ off the axis), and
// Gram-Schmidt's pieces (none, half-width, full-width: their sums change
// with them) on both. Each finds the three integers nearest σ, every pair
// meeting its residual against the operator, after a restart.
TEST(KrylovSchur, VectorsOnEitherSideOfTheirSplitsFindTheKnownSpectrum) {
    using eigen::kGramSchmidtPool, eigen::kGramSchmidtSmall, eigen::kPieceRows, eigen::kRestartBlock;
    const C real_sigma(10.2, 0), complex_sigma(10.2, 0.01);
    const std::pair<std::size_t, C> cases[] = {
        {kRestartBlock, real_sigma},         {kRestartBlock + 1, real_sigma},
        {kPieceRows, complex_sigma},         {kPieceRows + 1, complex_sigma},
        {kGramSchmidtSmall - 1, complex_sigma}, {kGramSchmidtSmall, complex_sigma},
        {kGramSchmidtPool - 1, real_sigma},     {kGramSchmidtPool, real_sigma},
    };
    for (const auto& [n, sigma] : cases) {
        std::vector<Triplet> t = diagonal(n);
        for (std::size_t i = 0; i + 1 < n; ++i) t.push_back({i, i + 1, C(0.5, 0)});
        auto r = eigen::krylov_schur(n, t, 3, 12, sigma, 1e-10, never);
        ASSERT_TRUE(r.done()) << n;
        ASSERT_EQ(r->pairs.size(), 3u) << n;
        EXPECT_GE(r->record.restarts, 1u) << n;
        const double want[] = {10, 11, 9};
        for (std::size_t i = 0; i < 3; ++i) {
            const eigen::Pair& p = r->pairs[i];
            EXPECT_LT(modulus(p.value - want[i]), 1e-8) << n << " " << i;
            // ‖A x − λ x‖ / ‖x‖ against the triplets.
            std::vector<C> ax(n, C(0, 0));
            for (const Triplet& e : t) ax[e.row] += e.value * p.vector[e.column];
            double rr = 0, xx = 0;
            for (std::size_t k = 0; k < n; ++k) {
                rr += std::norm(ax[k] - p.value * p.vector[k]);
                xx += std::norm(p.vector[k]);
            }
            EXPECT_LT(std::sqrt(rr / xx), 1e-9 * want[i]) << n << " " << i;
        }
    }
}

TEST(KrylovSchur, DenseSimilarityTransformAgainstDenseSpectrum) {
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(-3, 3);
    std::vector<C> d(150);
    for (auto& v : d) v = C(u(g), u(g));
    const Eigen::MatrixXcd a = similar_to_diagonal(d, 0.8, 3);
    const auto ref = dense_spectrum(a);
    const C sigma(0.3, -0.4);
    auto pairs = eigen::nearest(150, triplets_of(a), 5, sigma, 1e-10);
    ASSERT_TRUE(pairs.has_value()) << pairs.error().to_text();
    ASSERT_EQ(pairs->size(), 5u);
    const auto want = nearest_of(ref, sigma, 5);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_LT(modulus((*pairs)[i].value - want[i]), 1e-8);
        EXPECT_LE(residual(a, (*pairs)[i]), 1e-10 * std::max(1.0, modulus(want[i])));
    }
}

// A real nonsymmetric matrix with real eigenvalues and complex-conjugate
// pairs, at a real shift: the real iteration, whose restarts keep both
// halves of a pair, against the dense spectrum; with a small Krylov space it
// restarts many times.
TEST(KrylovSchur, RealOperatorWithComplexPairsRestartsInRealArithmetic) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-1, 1);
    const Eigen::Index n = 120;
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) d(i, i) = 4 * u(g);
    // Every third pair of rows a rotation block: eigenvalues a ± ib.
    for (Eigen::Index i = 0; i + 1 < n; i += 6) {
        d(i, i + 1) = 0.02 + 0.1 * std::fabs(u(g));
        d(i + 1, i) = -d(i, i + 1);
        d(i + 1, i + 1) = d(i, i);
    }
    Eigen::MatrixXd s = Eigen::MatrixXd::Identity(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) s(i, j) += 0.4 * u(g) / std::sqrt(static_cast<double>(n));
    const Eigen::MatrixXcd a = (s * d * s.inverse()).cast<C>();
    const auto ref = dense_spectrum(a);
    for (std::optional<std::size_t> krylov : {std::optional<std::size_t>(12), std::optional<std::size_t>()}) {
        // Beside two of the pairs: they are among the nearest.
        for (const double sigma : {d(0, 0) + 0.01, d(6, 6) - 0.02}) {
            auto r = eigen::krylov_schur(static_cast<std::size_t>(n), triplets_of(a), 7, krylov, C(sigma, 0), 1e-10,
                                         never);
            ASSERT_FALSE(r.failed()) << r.error().to_text();
            ASSERT_TRUE(r.done());
            const auto& pairs = r->pairs;
            ASSERT_EQ(pairs.size(), 7u);
            if (krylov) {
                EXPECT_GT(r->record.restarts, 2u);
            }
            auto want = nearest_of(ref, C(sigma, 0), 8);
            bool complex_pair = false;
            for (std::size_t i = 0; i < 7; ++i) {
                // Of a conjugate pair at equal distance either half may come first.
                double best = 1e300;
                for (const C w : want) best = std::min(best, modulus(pairs[i].value - w));
                EXPECT_LT(best, 1e-8) << "pair " << i << " " << pairs[i].value;
                EXPECT_LE(residual(a, pairs[i]), 1e-10 * std::max(1.0, modulus(pairs[i].value)));
                complex_pair = complex_pair || std::fabs(pairs[i].value.imag()) > 0.01;
            }
            EXPECT_TRUE(complex_pair);
        }
    }
}

TEST(KrylovSchur, EmptyProblemsReturnAtOnce) {
    int calls = 0;
    auto counting = [&] { ++calls; return false; };
    const std::vector<Triplet> outside = {{7, 9, C(1, 0)}};
    for (auto [n, k] : {std::pair<std::size_t, std::size_t>{0, 3}, {5, 0}}) {
        auto r = eigen::krylov_schur(n, outside, k, std::nullopt, C(0, 0), 1e-9, counting);
        ASSERT_FALSE(r.failed());
        ASSERT_TRUE(r.done());
        EXPECT_TRUE(r->pairs.empty());
        EXPECT_EQ(r->record.solves, 0u);
        EXPECT_TRUE(r->record.worst.empty());
    }
    EXPECT_EQ(calls, 0);
}

TEST(KrylovSchur, StopsAtEntryAndBeforeEachSolve) {
    // Stopping at entry: nothing is factorized (the outside entry is never seen).
    const std::vector<Triplet> outside = {{0, 9, C(1, 0)}};
    auto r = eigen::krylov_schur(5, outside, 1, std::nullopt, C(0, 0), 1e-9, [] { return true; });
    ASSERT_FALSE(r.failed());
    EXPECT_TRUE(r.stopped());
    // Asked at entry, before the real shifted matrix's analysis, before its
    // factorization and before each of its fronts, then before every solve:
    // a stop that never comes is asked 1 + F + solves times. True at the
    // (F + 3)-th call stops after exactly one shifted solve; true at the
    // second, third or (F + 1)-th, inside the factorization.
    std::atomic<int> calls = 0;
    auto count = [&] { return ++calls, false; };
    auto whole = eigen::krylov_schur(100, diagonal(100), 3, std::nullopt, C(10.2, 0), 1e-9, count);
    ASSERT_TRUE(whole.done());
    const int factorization = calls.load() - 1 - static_cast<int>(whole->record.solves);
    ASSERT_GE(factorization, 3);  // the analysis, the entries, at least one front
    for (int at : {2, 3, factorization + 1, factorization + 3}) {
        calls = 0;
        auto nth = [&] { return ++calls >= at; };
        auto s = eigen::krylov_schur(100, diagonal(100), 3, std::nullopt, C(10.2, 0), 1e-9, nth);
        ASSERT_FALSE(s.failed());
        EXPECT_TRUE(s.stopped());
        // A factorization that stopped fails, and the stop is asked once
        // more to tell it from a real failure.
        EXPECT_EQ(calls.load(), at == factorization + 3 ? at : at + 1) << at;
    }
}

TEST(KrylovSchur, MorePairsThanUnknownsExhaustsTheSpace) {
    const std::vector<Triplet> t = {{0, 0, C(1, 0)}, {1, 1, C(2, 0)}, {2, 2, C(3, 0)}, {0, 2, C(0.5, 0.5)}};
    auto r = eigen::krylov_schur(3, t, 5, std::nullopt, C(0, 0), 1e-9, never);
    ASSERT_FALSE(r.failed()) << r.error().to_text();
    ASSERT_TRUE(r.done());
    const auto& pairs = r->pairs;
    ASSERT_EQ(pairs.size(), 3u);
    const double want[] = {1, 2, 3};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(modulus(pairs[i].value - want[i]), 0, 1e-12);
    ASSERT_EQ(r->record.estimates.size(), 1u);
    for (double e : r->record.estimates[0]) EXPECT_EQ(e, 0);
    EXPECT_EQ(r->record.solves, 3u);
}

TEST(KrylovSchur, SingleUnknown) {
    const std::vector<Triplet> t = {{0, 0, C(2, -1)}};
    auto r = eigen::krylov_schur(1, t, 1, std::nullopt, C(0, 0), 1e-12, never);
    ASSERT_FALSE(r.failed());
    ASSERT_TRUE(r.done());
    ASSERT_EQ(r->pairs.size(), 1u);
    EXPECT_NEAR(modulus(r->pairs[0].value - C(2, -1)), 0, 1e-15);
    EXPECT_NEAR(modulus(r->pairs[0].vector[0]), 1, 1e-15);
    EXPECT_EQ(r->record.solves, 1u);
}

TEST(KrylovSchur, RefusesSizesThatCannotBeHeld) {
    for (std::size_t n : {std::size_t{1} << 62, ~std::size_t{0}}) {
        auto r = eigen::krylov_schur(n, diagonal(3), 2, std::nullopt, C(0.5, 0), 1e-9, never);
        ASSERT_TRUE(r.failed());
        EXPECT_EQ(what_reason(r.error()).substr(0, 13), "eigenproblem|");
    }
}

TEST(KrylovSchur, NonFiniteInputIsRefusedNotReturned) {
    const double nan = std::nan(""), inf = HUGE_VAL;
    auto with = [](std::vector<Triplet> t, std::size_t i, C v) {
        t[i].value = v;
        return t;
    };
    const std::vector<std::pair<std::vector<Triplet>, C>> cases = {
        {diagonal(50), C(nan, 0)},
        {diagonal(50), C(0.5, inf)},
        {with(diagonal(50), 7, C(inf, 0)), C(0.5, 0)},
        {with(diagonal(50), 7, C(0, nan)), C(0.5, 0)},
    };
    for (const auto& [t, sigma] : cases) {
        auto r = eigen::krylov_schur(50, t, 2, std::nullopt, sigma, 1e-9, never);
        ASSERT_TRUE(r.failed()) << sigma;
        EXPECT_EQ(what_reason(r.error()).substr(0, 13), "eigenproblem|");
    }
}

TEST(KrylovSchur, Refusals) {
    struct Case {
        std::size_t n;
        std::vector<Triplet> t;
        C sigma;
        double tol;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {4, diagonal(4), C(3, 0), 1e-9, "eigenproblem|the shifted matrix is singular: "},
        {4, {{0, 4, C(1, 0)}}, C(0.5, 0), 1e-9, "eigenproblem|entry 0 at row 0 and column 4 lies outside the 4 x 4 matrix"},
        {4, {{1, 1, C(1, 0)}, {5, 0, C(1, 0)}}, C(0.5, 0), 1e-9,
         "eigenproblem|entry 1 at row 5 and column 0 lies outside the 4 x 4 matrix"},
        {60, diagonal(60), C(2.25, 0), 1e-300,
         "eigenproblem|2 eigenpairs near 2.25+0i didn't converge in 200 restarts of a Krylov space of 40"},
    };
    for (const Case& c : cases) {
        auto r = eigen::krylov_schur(c.n, c.t, c.n == 60 ? 2 : 1, std::nullopt, c.sigma, c.tol, never);
        ASSERT_TRUE(r.failed()) << c.prefix;
        EXPECT_EQ(what_reason(r.error()).substr(0, c.prefix.size()), c.prefix);
    }
}

// After its last solve a call still restarts (on a complex operator) and
// makes and checks each candidate's vector, passes over the basis that ask
// the stop by the entries they read. Counted on a call given its factors,
// whose other questions come one before each solve: a real one asks at
// least once per candidate (each reads n × 40 entries, more than a step), a
// complex one at least before its restart; a stop at the first or the last
// of them ends the call there.
TEST(KrylovSchur, TheEndOfAPassAsksTheStopByWork) {
    constexpr std::size_t n = 32768;
    for (const bool complex : {false, true}) {
        std::vector<Triplet> t = diagonal(n);
        if (complex)
            for (Triplet& e : t) e.value += C(0, 0.5);
        auto shifted = eigen::Shifted::make(n, t, C(10.2, 0));
        ASSERT_FALSE(shifted.failed()) << shifted.error().to_text();
        ASSERT_TRUE(shifted.done());
        int calls = 0;
        auto whole = eigen::krylov_schur(*shifted, 3, std::nullopt, 1e-9, [&] { return ++calls, false; });
        ASSERT_TRUE(whole.done());
        ASSERT_EQ(whole->pairs.size(), 3u);
        const int solves = static_cast<int>(whole->record.solves);
        const int end = calls - solves;
        EXPECT_GE(end, complex ? 1 : 3) << complex;
        for (const int at : {solves + 1, solves + end}) {
            calls = 0;
            auto r = eigen::krylov_schur(*shifted, 3, std::nullopt, 1e-9, [&] { return ++calls >= at; });
            ASSERT_FALSE(r.failed()) << r.error().to_text();
            EXPECT_TRUE(r.stopped()) << at;
            EXPECT_EQ(calls, at);
        }
    }
}

}  // namespace
