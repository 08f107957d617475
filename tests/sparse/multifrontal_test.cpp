// The multifrontal solver end to end: analysis records, refusals, solves
// against dense truth and backward errors, and bit-identical results on any
// number of threads.
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "halt/ask.hpp"
#include "support/required.hpp"
#include <oneapi/tbb/task_arena.h>
#include <sys/resource.h>
#include <unistd.h>

#include "problems.hpp"
#include "halt/meter.hpp"
#include "sparse/complex.hpp"
#include "sparse/multifrontal.hpp"

using namespace sparse::multifrontal;
using sparse::Complex;
using sparse::Csc;
using sparse::Index;
using sparse::Point;

namespace {

using test_support::required;

Csc dense_to_csc(const std::vector<std::vector<Complex>>& a, Index cols = 0) {
    const Index rows = a.size();
    if (cols == 0) cols = rows;
    Csc m;
    m.rows = rows;
    m.cols = cols;
    m.column_starts.push_back(0);
    for (Index j = 0; j < cols; ++j) {
        for (Index i = 0; i < rows; ++i)
            if (a[i][j] != Complex(0.0, 0.0)) {
                m.row_indices.push_back(i);
                m.values.push_back(a[i][j]);
            }
        m.column_starts.push_back(m.row_indices.size());
    }
    return m;
}

std::shared_ptr<const Analysis> analyse(const Csc& m, bool symmetric = false,
                                        std::optional<std::span<const Point>> pos = std::nullopt) {
    if (symmetric) {
        auto a = required(Analysis::make_symmetric(m.view(), pos));
        if (!a) {
            ADD_FAILURE() << "the symmetric analysis declined the matrix";
            throw test_support::Missing("no symmetric analysis");
        }
        return std::make_shared<const Analysis>(std::move(*a));
    }
    return std::make_shared<const Analysis>(required(Analysis::make(m.view(), pos)));
}

Multifrontal factor(const Csc& m, std::shared_ptr<const Analysis> a) {
    return required(Multifrontal::with_kernels(std::move(a), m.view(), nullptr));
}

std::string reason_of(const error::Error& e) {
    const auto* iv = e.as<error::InvalidValue>();
    return iv ? std::string(iv->what) + " | " + iv->reason : e.to_text();
}

// Fronts partition the columns, children precede parents, patterns ascend
// past the front and lie inside the parent.
void expect_valid_tree(const Analysis& a) {
    Index next = 0;
    for (Index s = 0; s < a.fronts.size(); ++s) {
        const Front& f = a.fronts[s];
        EXPECT_EQ(f.begin, next);
        EXPECT_LT(f.begin, f.end);
        next = f.end;
        for (Index k = 0; k < f.pattern.size(); ++k) {
            EXPECT_GE(f.pattern[k], f.end);
            if (k) {
                EXPECT_LT(f.pattern[k - 1], f.pattern[k]);
            }
        }
        for (Index c : f.children) {
            EXPECT_LT(c, s);
            const Front& child = a.fronts[c];
            for (Index x : child.pattern)
                EXPECT_TRUE((x >= f.begin && x < f.end) ||
                            std::binary_search(f.pattern.begin(), f.pattern.end(), x));
        }
    }
    EXPECT_EQ(next, a.dimension);
}

}  // namespace

TEST(MultifrontalAnalysis, Refusals) {
    const Csc m = dense_to_csc({{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4);
    auto a = Analysis::make(m.view(), std::nullopt);
    ASSERT_FALSE(a);
    EXPECT_EQ(reason_of(a.error()), "the multifrontal LU | the matrix: 3 × 4, not square");
    auto s = Analysis::make_symmetric(m.view(), std::nullopt);
    ASSERT_FALSE(s);
    EXPECT_EQ(reason_of(s.error()), "the multifrontal LU | the matrix: 3 × 4, not square");
    // matching failures pass through unchanged
    const Csc singular = dense_to_csc({{1, 1, 1}, {0, 0, 1}, {0, 0, 1}});
    auto b = Analysis::make(singular.view(), std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(reason_of(b.error()),
              "the matching | column 1 can't be matched: the matrix is structurally singular");
}

TEST(MultifrontalAnalysis, DiagonalAndDenseFronts) {
    const Csc diag = dense_to_csc({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}});
    const auto a = analyse(diag);
    expect_valid_tree(*a);
    EXPECT_EQ(a->roots.size(), a->fronts.size());
    for (const Front& f : a->fronts) {
        const double w = static_cast<double>(f.end - f.begin);
        EXPECT_TRUE(f.pattern.empty());
        EXPECT_EQ(f.cost, 8 * w * w * w);
    }
    // one dense front of order n: n² entries in LU mode, n(n+1)/2 in LDLᵀ mode
    std::vector<std::vector<Complex>> dense(4, std::vector<Complex>(4, Complex(1, 0)));
    for (Index i = 0; i < 4; ++i) dense[i][i] = Complex(10, 1);
    const Csc d = dense_to_csc(dense);
    const auto lu = analyse(d);
    ASSERT_EQ(lu->fronts.size(), 1u);
    EXPECT_EQ(lu->entries, 16u);
    EXPECT_EQ(analyse(d, true)->entries, 10u);
}

TEST(MultifrontalAnalysis, SymmetricModeDeclines) {
    const double nan = std::nan("");
    struct Case {
        std::vector<std::vector<Complex>> a;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {{{4, Complex(1, 0.0)}, {Complex(1, -0.0), 4}}, true},  // only the sign of a zero differs
        {{{4, 1}, {std::nextafter(1.0, 2.0), 4}}, false},
        {{{4, Complex(1, nan)}, {Complex(1, nan), 4}}, false},
        {{{1e-3, 5}, {5, 1e-3}}, false},  // the matching swaps rows
    };
    for (const Case& c : cases) {
        const Csc m = dense_to_csc(c.a);
        auto a = Analysis::make_symmetric(m.view(), std::nullopt);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->has_value(), c.accepted);
    }
    // the symmetric scaling is one power of two per index
    const Csc h = problems::helmholtz(9, 7).matrix;
    const auto sa = analyse(h, true);
    for (Index i = 0; i < h.cols; ++i) {
        int e = 0;
        EXPECT_EQ(std::frexp(sa->matching.row_scaling[i], &e), 0.5);
        EXPECT_EQ(sa->matching.row_scaling[i], sa->matching.column_scaling[i]);
    }
}

TEST(MultifrontalAnalysis, OrderingsGiveValidTrees) {
    const auto p = problems::helmholtz(40, 30);
    const auto nd = analyse(p.matrix, false, std::span<const Point>(p.positions));
    const auto md = analyse(p.matrix);
    expect_valid_tree(*nd);
    expect_valid_tree(*md);
    EXPECT_NE(nd->order, md->order);
    auto bad = Analysis::make(p.matrix.view(), std::span<const Point>(p.positions).first(10));
    ASSERT_FALSE(bad);
}

TEST(MultifrontalSolve, Anchors) {
    {  // n = 0
        const Csc m = dense_to_csc({});
        const auto f = factor(m, analyse(m));
        EXPECT_TRUE(f.solve({}).empty());
    }
    {  // diagonal: x = b / d whatever the scaling
        const Csc m = dense_to_csc({{Complex(0, 4), 0}, {0, 1e-30}});
        const auto f = factor(m, analyse(m));
        const std::vector<Complex> b = {Complex(2, 0), Complex(3, 0)};
        const auto x = f.solve(b);
        EXPECT_NEAR(std::abs(x[0] - Complex(0, -0.5)), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(x[1] - 3e30) / 3e30, 0.0, 1e-15);
    }
    {  // a row-swapping matching tells solve and solve_transpose apart
        const Csc m = dense_to_csc({{0, 1}, {2, 3}});
        const auto a = analyse(m);
        EXPECT_EQ(a->matching.row_permutation, (std::vector<Index>{1, 0}));
        const auto f = factor(m, a);
        const auto x = f.solve(std::vector<Complex>{1, 2});
        EXPECT_NEAR(std::abs(x[0] - Complex(-0.5, 0)), 0, 1e-15);
        EXPECT_NEAR(std::abs(x[1] - Complex(1, 0)), 0, 1e-15);
        const auto y = f.solve_transpose(std::vector<Complex>{2, 1});
        EXPECT_NEAR(std::abs(y[0] - Complex(-2, 0)), 0, 1e-15);
        EXPECT_NEAR(std::abs(y[1] - Complex(1, 0)), 0, 1e-15);
    }
    {  // LDLᵀ without conjugation: all three solves agree
        const Csc m = dense_to_csc({{Complex(0, 2), 1}, {1, Complex(0, 2)}});
        const auto f = factor(m, analyse(m, true));
        const std::vector<Complex> b = {1, 0};
        for (const auto& x : {f.solve(b), f.solve_transpose(b), f.solve_symmetric(b)}) {
            EXPECT_NEAR(std::abs(x[0] - Complex(0, -0.4)), 0, 1e-15);
            EXPECT_NEAR(std::abs(x[1] - Complex(0.2, 0)), 0, 1e-15);
        }
    }
}

// Random sparse matrices (some needing row permutations) against a dense
// solve, and the transposed solve.
TEST(MultifrontalSolve, RandomMatricesMatchDenseSolve) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const Index n = 60 + 20 * seed;
        const Csc m = problems::random_sparse(n, 3, seed, seed % 2 == 0);
        const auto f = factor(m, analyse(m));
        Eigen::MatrixXcd dense = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        for (Index j = 0; j < n; ++j)
            for (Index p = m.column_starts[j]; p < m.column_starts[j + 1]; ++p)
                dense(static_cast<Eigen::Index>(m.row_indices[p]), static_cast<Eigen::Index>(j)) = m.values[p];
        const auto b = problems::random_vector(n, seed);
        const Eigen::VectorXcd be = Eigen::Map<const Eigen::VectorXcd>(b.data(), static_cast<Eigen::Index>(n));
        const Eigen::VectorXcd xd = dense.partialPivLu().solve(be);
        const Eigen::VectorXcd xt = dense.transpose().partialPivLu().solve(be);
        const auto x = f.solve(b);
        const auto y = f.solve_transpose(b);
        for (Index i = 0; i < n; ++i) {
            EXPECT_LT(std::abs(x[i] - xd(static_cast<Eigen::Index>(i))), 1e-9 * (1 + xd.cwiseAbs().maxCoeff()));
            EXPECT_LT(std::abs(y[i] - xt(static_cast<Eigen::Index>(i))), 1e-9 * (1 + xt.cwiseAbs().maxCoeff()));
        }
        EXPECT_LT(problems::backward_error(m, x, b), 1e-12);
        EXPECT_LT(problems::backward_error(m, y, b, true), 1e-12);
    }
}

// Real matrices factorized in real arithmetic against a dense solve: the
// nonsymmetric indefinite stencil in both orderings, and random matrices
// whose matching permutes rows; a larger stencil, whose top fronts are
// solved through the BLAS, by its backward error. The analysis is the one
// their complex copies get.
TEST(MultifrontalSolve, RealMatricesMatchDenseSolve) {
    struct Case {
        sparse::RealCsc matrix;
        std::vector<Point> positions;  // empty: minimum degree
        Analysis::Use use = Analysis::Use::factorization;
    };
    const problems::RealProblem stencil = problems::real_stencil(30, 24);
    const problems::RealProblem large = problems::real_stencil(90, 70);
    // Separators whose products the sweeps split into pieces of rows.
    const problems::RealProblem wide = problems::real_stencil(200, 180);
    constexpr auto solves = Analysis::Use::many_solves;
    std::vector<Case> cases = {{stencil.matrix, stencil.positions},
                               {stencil.matrix, {}},
                               {large.matrix, large.positions},
                               {wide.matrix, {}, solves},
                               {stencil.matrix, {}, solves},
                               {large.matrix, {}, solves}};
    for (unsigned seed : {3u, 4u})
        cases.push_back({problems::real_parts(problems::random_sparse(150, 3, seed, seed % 2 == 0)), {}});
    {  // factors meant for many solves merge fewer fronts: fewer explicit zeros
        const Analysis merged = required(Analysis::make(large.matrix.view(), std::nullopt));
        const Analysis apart = required(Analysis::make(large.matrix.view(), std::nullopt, nullptr, solves));
        EXPECT_EQ(apart.order.size(), merged.order.size());
        EXPECT_LT(apart.entries, merged.entries);
        EXPECT_GT(apart.fronts.size(), merged.fronts.size());
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const sparse::RealCsc& m = cases[c].matrix;
        const Index n = m.cols;
        std::optional<std::span<const Point>> pos;
        if (!cases[c].positions.empty()) pos = std::span<const Point>(cases[c].positions);
        const auto a =
            std::make_shared<const Analysis>(required(Analysis::make(m.view(), pos, nullptr, cases[c].use)));
        Csc copy{m.rows, m.cols, m.column_starts, m.row_indices, {}};
        for (double v : m.values) copy.values.push_back(v);
        const Analysis complex_analysis = required(Analysis::make(copy.view(), pos, nullptr, cases[c].use));
        EXPECT_EQ(a->order, complex_analysis.order) << c;
        EXPECT_EQ(a->matching.row_permutation, complex_analysis.matching.row_permutation) << c;
        const RealMultifrontal f = required(RealMultifrontal::with_kernels(a, m.view(), nullptr));
        EXPECT_EQ(f.perturbed, 0u);
        const auto b = problems::random_real_vector(n, 7 + static_cast<unsigned>(c));
        const auto x = f.solve(b);
        const auto y = f.solve_transpose(b);
        EXPECT_LT(problems::backward_error(m, x, b), 1e-13) << c;
        EXPECT_LT(problems::backward_error(m, y, b, true), 1e-13) << c;
        const auto many = f.solve_many(std::vector<std::vector<double>>{b, b});
        EXPECT_EQ(std::memcmp(many[1].data(), x.data(), n * sizeof(double)), 0) << c;
        if (n > 1000) continue;
        Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        for (Index j = 0; j < n; ++j)
            for (Index p = m.column_starts[j]; p < m.column_starts[j + 1]; ++p)
                dense(static_cast<Eigen::Index>(m.row_indices[p]), static_cast<Eigen::Index>(j)) = m.values[p];
        const Eigen::VectorXd be = Eigen::Map<const Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(n));
        const Eigen::VectorXd xd = dense.partialPivLu().solve(be);
        const Eigen::VectorXd xt = dense.transpose().partialPivLu().solve(be);
        for (Index i = 0; i < n; ++i) {
            EXPECT_LT(std::abs(x[i] - xd(static_cast<Eigen::Index>(i))), 1e-9 * (1 + xd.cwiseAbs().maxCoeff())) << c;
            EXPECT_LT(std::abs(y[i] - xt(static_cast<Eigen::Index>(i))), 1e-9 * (1 + xt.cwiseAbs().maxCoeff())) << c;
        }
    }
}

// An analysis for many solves keeps its minimum-degree order (and, when
// small, its fronts) for the next one of the same pattern. Whatever was
// analysed before, every analysis has the order a fresh one of its pattern
// gets (one for a single factorization, which keeps nothing), and an
// analysis that took what was kept has the fronts and tree of one that made
// them.
TEST(MultifrontalAnalysis, AKeptOrderServesItsOwnPatternOnly) {
    constexpr auto solves = Analysis::Use::many_solves;
    // Four patterns of 1200 unknowns, with orders that differ; the last has
    // the third's stored pattern, but tiny diagonal entries make its matching
    // take every column's subdiagonal entry instead, which changes the
    // pattern that is ordered.
    std::vector<Csc> matrices = {problems::helmholtz(40, 30).matrix, problems::helmholtz(30, 40).matrix,
                                 problems::random_sparse(1200, 3, 5)};
    matrices.push_back(matrices.back());
    for (Index j = 0; j < matrices.back().cols; ++j)
        for (Index p = matrices.back().column_starts[j]; p < matrices.back().column_starts[j + 1]; ++p)
            if (matrices.back().row_indices[p] == j) matrices.back().values[p] = Complex(1e-9, 0.0);
    std::vector<Analysis> fresh;
    for (const Csc& m : matrices) fresh.push_back(required(Analysis::make(m.view(), std::nullopt)));
    for (std::size_t i = 0; i < fresh.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) ASSERT_NE(fresh[i].order, fresh[j].order) << i << j;
    // after[b][a]: pattern a analysed right after pattern b.
    std::vector<std::vector<Analysis>> after(matrices.size());
    for (std::size_t b = 0; b < matrices.size(); ++b)
        for (std::size_t a = 0; a < matrices.size(); ++a) {
            (void)required(Analysis::make(matrices[b].view(), std::nullopt, nullptr, solves));
            after[b].push_back(required(Analysis::make(matrices[a].view(), std::nullopt, nullptr, solves)));
            EXPECT_EQ(after[b][a].order, fresh[a].order) << b << a;
        }
    for (std::size_t a = 0; a < matrices.size(); ++a) {
        const Analysis& kept = after[a][a];
        const Analysis& made = after[(a + 1) % matrices.size()][a];
        EXPECT_EQ(kept.entries, made.entries);
        EXPECT_EQ(kept.order_inverse, made.order_inverse);
        EXPECT_EQ(kept.roots, made.roots);
        ASSERT_EQ(kept.fronts.size(), made.fronts.size());
        for (Index f = 0; f < kept.fronts.size(); ++f) {
            EXPECT_EQ(kept.fronts[f].begin, made.fronts[f].begin);
            EXPECT_EQ(kept.fronts[f].end, made.fronts[f].end);
            EXPECT_EQ(kept.fronts[f].pattern, made.fronts[f].pattern);
            EXPECT_EQ(kept.fronts[f].children, made.fronts[f].children);
            EXPECT_EQ(kept.fronts[f].cost, made.fronts[f].cost);
        }
    }
}

// An analysis for many solves keeps its fronts for the next analysis of
// its pattern while they take at most Analysis::kKeptFrontsBytes, and only
// its order above (which the library's symbolic pass then follows): on
// either side of the bound, the analysis that follows one of its own
// pattern has the order, fronts and tree of one that follows another.
TEST(MultifrontalAnalysis, KeptFrontsOnEitherSideOfTheirBound) {
    constexpr auto solves = Analysis::Use::many_solves;
    const Csc other = problems::helmholtz(12, 10).matrix;
    // The 32-bit values an analysis's kept fronts take.
    const auto kept_bytes = [](const Analysis& a) {
        Index values = 2 * a.fronts.size() + 1 + a.order.size();
        for (const Front& f : a.fronts) values += f.pattern.size();
        return values * sizeof(std::uint32_t);
    };
    // Square Helmholtz grids whose fronts take a little less and a little
    // more (a few per cent either way).
    struct Case {
        Index n;
        bool kept;
    };
    (void)required(Analysis::make(other.view(), std::nullopt, nullptr, solves));
    for (const Case c : {Case{240, true}, Case{244, false}}) {
        const Csc m = problems::helmholtz(c.n, c.n).matrix;
        const Analysis made = required(Analysis::make(m.view(), std::nullopt, nullptr, solves));
        EXPECT_EQ(kept_bytes(made) <= Analysis::kKeptFrontsBytes, c.kept) << kept_bytes(made);
        const Analysis again = required(Analysis::make(m.view(), std::nullopt, nullptr, solves));
        EXPECT_EQ(again.order, made.order) << c.n;
        EXPECT_EQ(again.order_inverse, made.order_inverse) << c.n;
        EXPECT_EQ(again.roots, made.roots) << c.n;
        EXPECT_EQ(again.entries, made.entries) << c.n;
        ASSERT_EQ(again.fronts.size(), made.fronts.size()) << c.n;
        for (Index f = 0; f < made.fronts.size(); ++f) {
            ASSERT_EQ(again.fronts[f].begin, made.fronts[f].begin) << c.n;
            ASSERT_EQ(again.fronts[f].end, made.fronts[f].end) << c.n;
            ASSERT_EQ(again.fronts[f].pattern, made.fronts[f].pattern) << c.n;
            ASSERT_EQ(again.fronts[f].children, made.fronts[f].children) << c.n;
        }
    }
}

// Real factors whose subtrees are costed high enough to be solved as tasks
// of their own (forward and backward) solve to the same bits as those whose
// subtrees are not, on one thread and on four.
TEST(MultifrontalSolve, RealSubtreesOnThePoolMakeTheSameSums) {
    const problems::RealProblem p = problems::real_stencil(30, 24);
    const auto a = std::make_shared<const Analysis>(
        required(Analysis::make(p.matrix.view(), std::nullopt, nullptr, Analysis::Use::many_solves)));
    Analysis costly = *a;
    for (Front& fr : costly.fronts) fr.cost = 1e12;
    Index split = 0;
    for (const Front& fr : costly.fronts) split += fr.children.size() > 1;
    ASSERT_GT(split, 0u);
    const auto b = problems::random_real_vector(p.matrix.cols, 13);
    const RealMultifrontal f = required(RealMultifrontal::with_kernels(a, p.matrix.view(), nullptr));
    const std::vector<double> want = f.solve(b);
    EXPECT_LT(problems::backward_error(p.matrix, want, b), 1e-13);
    const RealMultifrontal g = required(
        RealMultifrontal::with_kernels(std::make_shared<const Analysis>(std::move(costly)), p.matrix.view(), nullptr));
    for (int threads : {1, 4}) {
        oneapi::tbb::task_arena arena(threads);
        arena.execute([&] {
            const std::vector<double> x = g.solve(b);
            ASSERT_EQ(x.size(), want.size());
            EXPECT_EQ(std::memcmp(x.data(), want.data(), want.size() * sizeof(double)), 0) << threads;
        });
    }
}

// Helmholtz with PML in both modes and both orderings.
TEST(MultifrontalSolve, HelmholtzBackwardError) {
    const auto p = problems::helmholtz(70, 60);
    const std::span<const Point> pos(p.positions);
    const auto b = problems::random_vector(p.matrix.cols, 5);
    struct Case {
        bool symmetric;
        bool positions;
    };
    for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        const auto a = analyse(p.matrix, c.symmetric, c.positions ? std::optional(pos) : std::nullopt);
        EXPECT_EQ(a->symmetric, c.symmetric);
        const auto f = factor(p.matrix, a);
        EXPECT_EQ(f.perturbed, 0u);
        EXPECT_LT(problems::backward_error(p.matrix, f.solve(b), b), 1e-12);
        EXPECT_LT(problems::backward_error(p.matrix, f.solve_transpose(b), b, true), 1e-12);
    }
}

TEST(MultifrontalFactorize, Refusals) {
    const Csc five = problems::random_sparse(5, 1, 3);
    const auto a = analyse(five);
    {
        Csc wide = five;
        wide.cols = 6;
        wide.column_starts.push_back(wide.column_starts.back());
        auto f = Multifrontal::with_kernels(a, wide.view(), nullptr);
        ASSERT_FALSE(f);
        EXPECT_EQ(reason_of(f.error()), "the multifrontal LU | the matrix: 5 × 6, analysed 5 × 5");
    }
    {  // an entry outside the analysed pattern is refused, not asserted
        const Csc diag = dense_to_csc({{1, 0, 0}, {0, 2, 0}, {0, 0, 3}});
        const Csc full = dense_to_csc({{1, 0, 0}, {0, 2, 0}, {5, 0, 3}});
        auto f = Multifrontal::with_kernels(analyse(diag), full.view(), nullptr);
        ASSERT_FALSE(f);
        EXPECT_EQ(reason_of(f.error()),
                  "the multifrontal LU | the matrix: its entry at row 2, column 0 lies outside the analysed structure");
    }
}

// A failure for want of memory is flagged as such, whatever its words; a
// refused matrix is not. The memory runs out in a child process under an
// address-space limit a little above what it has mapped.
TEST(MultifrontalFactorize, AFailureForWantOfMemoryIsFlagged) {
    const Csc good = dense_to_csc({{4, 1, 0}, {1, 4, 1}, {0, 1, 4}});
    Csc bad = good;
    bad.values[0] = Complex(std::nan(""), 0);
    const auto refused = Multifrontal::with_kernels(analyse(good), bad.view(), nullptr);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(out_of_memory(refused.error()));
    const auto wide = Analysis::make(dense_to_csc({{1, 0, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4).view(), std::nullopt);
    ASSERT_FALSE(wide);
    EXPECT_FALSE(out_of_memory(wide.error()));
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts when its allocator meets the address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        const auto p = problems::helmholtz(160, 160);
        const std::span<const Point> at(p.positions);
        unsigned long long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) std::_Exit(1);
        std::fclose(statm);
        rlimit tight{};
        if (getrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(1);
        tight.rlim_cur = static_cast<rlim_t>(pages * static_cast<unsigned long long>(sysconf(_SC_PAGE_SIZE))) +
                         (4u << 20);
        if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(1);
        // 2: everything fitted; 3: a failure not flagged as memory; 4: one
        // that does not read "invalid matrix: its LU ...".
        const auto flagged = [](const error::Error& e) {
            const auto* v = e.as<error::InvalidValue>();
            return !out_of_memory(e) ? 3 : v->what != "matrix" || !v->reason.starts_with("its LU ") ? 4 : 0;
        };
        auto a = Analysis::make(p.matrix.view(), at);
        if (!a) std::_Exit(flagged(a.error()));
        auto f = Multifrontal::with_kernels(std::make_shared<const Analysis>(std::move(*a)), p.matrix.view(), nullptr);
        if (!f) std::_Exit(flagged(f.error()));
        std::_Exit(2);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
#endif
}

// Pivots that are zero or not finite are never handed back as a success:
// an all-zero matrix (τ = 0) and matrices holding NaN or infinity fail.
TEST(MultifrontalFactorize, NonFinitePivotsFail) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Csc good = dense_to_csc({{4, 1, 0}, {1, 4, 1}, {0, 1, 4}});
    for (bool symmetric : {false, true}) {
        const auto a = analyse(good, symmetric);
        struct Case {
            std::vector<Complex> values;
            std::string message;
        };
        const std::vector<Case> cases = {
            {std::vector<Complex>(7, Complex(0, 0)),
             "the multifrontal LU | the matrix: 3 of its 3 pivots are zero, infinite or NaN, so its factors would be "
             "useless (the matrix holds NaN or infinite values, or is singular)"},
            {{4, 1, 1, Complex(nan, 0), 1, 1, 4}, "the multifrontal LU | the matrix: 1 of its values are infinite or NaN"},
            {{4, 1, 1, 4, 1, 1, Complex(0, inf)}, "the multifrontal LU | the matrix: 1 of its values are infinite or NaN"},
        };
        for (const Case& c : cases) {
            Csc m = good;
            m.values = c.values;
            auto f = Multifrontal::with_kernels(a, m.view(), nullptr);
            ASSERT_FALSE(f) << symmetric;
            EXPECT_EQ(reason_of(f.error()), c.message);
        }
    }
}

// Factors and solutions are the same bit for bit on 1, 2 and all threads,
// and two factorizations sharing one analysis may run at once.
TEST(MultifrontalFactorize, IdenticalOnAnyThreadCount) {
    const auto p = problems::helmholtz(150, 140);
    const std::span<const Point> pos(p.positions);
    const auto b = problems::random_vector(p.matrix.cols, 9);
    const Index all = std::max(2u, std::thread::hardware_concurrency());
    for (bool symmetric : {false, true}) {
        const auto a = analyse(p.matrix, symmetric, pos);
        ASSERT_GT(a->fronts.back().cost, 2e7);
        std::vector<std::vector<Complex>> results;
        for (Index threads : {Index{1}, Index{2}, all}) {
            oneapi::tbb::task_arena arena(static_cast<int>(threads));
            arena.execute([&] {
                const auto f = factor(p.matrix, a);
                results.push_back(f.solve(b));
            });
        }
        {  // two at once on the same analysis
            std::vector<Complex> x1, x2;
            std::thread t1([&] { x1 = factor(p.matrix, a).solve(b); });
            std::thread t2([&] { x2 = factor(p.matrix, a).solve(b); });
            t1.join();
            t2.join();
            results.push_back(x1);
            results.push_back(x2);
        }
        for (const auto& x : results) {
            ASSERT_EQ(x.size(), results[0].size());
            EXPECT_EQ(std::memcmp(x.data(), results[0].data(), x.size() * sizeof(Complex)), 0) << symmetric;
        }
        EXPECT_LT(problems::backward_error(p.matrix, results[0], b), 1e-12);
    }
    // Real factors, whose solve also runs subtrees on the pool: by nested
    // dissection, and by minimum degree for many solves with the costliest
    // small front (eliminated by loops of its own, at most 16 pivots and 192
    // border rows) and its ancestors costed high enough to run on the pool
    // with the whole pool for their dense work, as such fronts can on larger
    // grids.
    const problems::RealProblem q = problems::real_stencil(130, 120);
    const auto rhs = problems::random_real_vector(q.matrix.cols, 9);
    for (bool dissection : {true, false}) {
        std::optional<std::span<const Point>> positions;
        if (dissection) positions = std::span<const Point>(q.positions);
        Analysis made = required(Analysis::make(q.matrix.view(), positions, nullptr,
                                                dissection ? Analysis::Use::factorization : Analysis::Use::many_solves));
        if (!dissection) {
            std::optional<Index> small;
            for (Index f = 0; f < made.fronts.size(); ++f)
                if (made.fronts[f].end - made.fronts[f].begin <= 16 && made.fronts[f].pattern.size() <= 192 &&
                    !made.fronts[f].children.empty() && (!small || made.fronts[f].cost > made.fronts[*small].cost))
                    small = f;
            ASSERT_TRUE(small.has_value());
            for (Index f = *small;;) {
                Front& front = made.fronts[f];
                front.cost = std::max(front.cost, 3e7);
                if (front.pattern.empty()) break;
                while (made.fronts[f].end <= front.pattern[0]) ++f;  // its parent
            }
        }
        const auto a = std::make_shared<const Analysis>(std::move(made));
        ASSERT_GT(a->fronts.back().cost, 2e8);  // its root splits its subtrees
        ASSERT_GT(a->fronts.back().children.size(), 1u);
        std::vector<std::vector<double>> results;
        for (Index threads : {Index{1}, Index{2}, all}) {
            oneapi::tbb::task_arena arena(static_cast<int>(threads));
            arena.execute([&] {
                results.push_back(required(RealMultifrontal::with_kernels(a, q.matrix.view(), nullptr)).solve(rhs));
            });
        }
        for (const auto& x : results) {
            ASSERT_EQ(x.size(), results[0].size());
            EXPECT_EQ(std::memcmp(x.data(), results[0].data(), x.size() * sizeof(double)), 0) << dissection;
        }
        EXPECT_LT(problems::backward_error(q.matrix, results[0], rhs), 1e-12);
    }
}

// The stop is asked before the entries are loaded and before every front:
// on one thread, a stop answered at the k-th question leaves exactly k
// questions asked and no factors; one that never comes costs one question
// per front more, and the factors are those of a plain factorization.
TEST(MultifrontalFactorize, AStopIsAskedBetweenFronts) {
    const auto p = problems::helmholtz(40, 30);
    const auto b = problems::random_vector(p.matrix.cols, 4);
    for (bool symmetric : {false, true}) {
        const auto a = analyse(p.matrix, symmetric, std::span<const Point>(p.positions));
        const Index fronts = a->fronts.size();
        ASSERT_GT(fronts, 10u);
        oneapi::tbb::task_arena arena(1);
        arena.execute([&] {
            for (Index k : {Index{1}, Index{2}, fronts / 2, fronts + 1}) {
                Index asked = 0;
                const halt::Ask at_k = [&] { return ++asked >= k; };
                auto f = Multifrontal::until(a, p.matrix.view(), nullptr, at_k);
                EXPECT_TRUE(f.stopped()) << k;
                EXPECT_EQ(asked, k);
            }
            Index asked = 0;
            const halt::Ask never = [&] { return ++asked, false; };
            auto f = Multifrontal::until(a, p.matrix.view(), nullptr, never);
            ASSERT_TRUE(f.done());
            EXPECT_EQ(asked, fronts + 1);
            const std::vector<Complex> x = f->solve(b), y = factor(p.matrix, a).solve(b);
            EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex)), 0);
        });
    }
}

TEST(MultifrontalSolve, AMeteredSolveAsksByTheFactorValuesItReads) {
    // A meter of one value a step asks once per front in each sweep (every
    // front reads some values): a stop that never comes gives the plain
    // solve's values bit for bit; one answered at the k-th question ends
    // the solve there with nothing.
    const auto p = problems::helmholtz(40, 30);
    const auto b = problems::random_vector(p.matrix.cols, 4);
    const auto a = analyse(p.matrix, false, std::span<const Point>(p.positions));
    const Multifrontal f = factor(p.matrix, a);
    const Index fronts = a->fronts.size();
    Index asked = 0;
    halt::Meter never([&] { return ++asked, false; }, 1.0);
    const auto x = f.solve_until(b, &never);
    ASSERT_TRUE(x.done());
    EXPECT_EQ(asked, 2 * fronts);
    const std::vector<Complex> y = f.solve(b);
    EXPECT_EQ(std::memcmp(x->data(), y.data(), y.size() * sizeof(Complex)), 0);
    for (Index k : {Index{1}, fronts, 2 * fronts}) {
        asked = 0;
        halt::Meter at_k([&] { return ++asked >= k; }, 1.0);
        EXPECT_TRUE(f.solve_until(b, &at_k).stopped()) << k;
        EXPECT_EQ(asked, k);
    }
}

// Loading a large matrix's entries into the fronts asks the stop by their
// count, not only before it: a diagonal of 600,000 columns (its two passes
// count 2.4 M units of work) is asked beyond its fronts, a stop answered at
// the first question inside the load ends the factorization there with
// nothing, and a stop that never comes leaves the factors of a plain
// factorization.
TEST(MultifrontalFactorize, LoadingManyEntriesAsksTheStop) {
    constexpr Index n = 600000;
    Csc diag;
    diag.rows = diag.cols = n;
    diag.column_starts.resize(n + 1);
    diag.row_indices.resize(n);
    diag.values.resize(n);
    for (Index j = 0; j < n; ++j) {
        diag.column_starts[j + 1] = j + 1;
        diag.row_indices[j] = j;
        diag.values[j] = Complex(2.0 + static_cast<double>(j % 5), 0.5);
    }
    const auto a = analyse(diag);
    const Index fronts = a->fronts.size();
    oneapi::tbb::task_arena arena(1);
    arena.execute([&] {
        Index asked = 0;
        const halt::Ask never = [&] { return ++asked, false; };
        auto f = Multifrontal::until(a, diag.view(), nullptr, never);
        ASSERT_TRUE(f.done());
        EXPECT_GE(asked, fronts + 3);   // before the load, twice inside it, then per front
        std::vector<Complex> b(n, Complex(1.0, -1.0));
        const std::vector<Complex> x = f->solve(b), y = factor(diag, a).solve(b);
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(Complex)), 0);

        asked = 0;
        const halt::Ask second = [&] { return ++asked >= 2; };
        auto g = Multifrontal::until(a, diag.view(), nullptr, second);
        EXPECT_TRUE(g.stopped());
        EXPECT_EQ(asked, 2u);
    });
}

// The symbolic analysis asks its stop by amount of work inside the
// matching and the ordering, not only between its phases, with the
// geometric order and with the library's minimum-degree one: with a small
// step it is asked many times; a stop answered at the k-th question ends it
// there (exactly k questions) and answers stopped, and a stop that never
// comes changes nothing of the analysis.
TEST(MultifrontalAnalysis, AStopIsAskedByAmountOfWork) {
    const auto p = problems::helmholtz(120, 100);
    for (bool geometric : {true, false})
        for (bool symmetric : {false, true}) {
            const auto at = geometric ? std::optional(std::span<const Point>(p.positions)) : std::nullopt;
            auto analyse_with = [&](halt::Meter& meter) {
                if (!symmetric) return required(Analysis::make(p.matrix.view(), at, &meter));
                return std::move(*required(Analysis::make_symmetric(p.matrix.view(), at, &meter)));
            };
            Index asked = 0;
            halt::Meter never([&] { return ++asked, false; }, 4096.0);
            const Analysis whole = analyse_with(never);
            EXPECT_FALSE(never.stopped());
            // The library's order is one step, counted at its size.
            ASSERT_GT(asked, geometric ? 20u : 10u) << symmetric << geometric;
            const auto plain = analyse(p.matrix, symmetric, at);
            EXPECT_EQ(whole.order, plain->order);
            ASSERT_EQ(whole.fronts.size(), plain->fronts.size());
            for (Index s = 0; s < whole.fronts.size(); ++s)
                EXPECT_EQ(whole.fronts[s].pattern, plain->fronts[s].pattern);
            for (Index k : {Index{1}, asked / 2, asked}) {
                Index questions = 0;
                halt::Meter meter([&] { return ++questions >= k; }, 4096.0);
                const bool stopped = symmetric ? Analysis::make_symmetric(p.matrix.view(), at, &meter).stopped()
                                               : Analysis::make(p.matrix.view(), at, &meter).stopped();
                EXPECT_TRUE(stopped) << k;
                EXPECT_TRUE(meter.stopped()) << k;
                EXPECT_EQ(questions, k);
            }
        }
}

// A minimum-degree order large enough to run apart (over a million
// entries): every question, those asked while the library orders
// included, ends the analysis when it answers true, with no question after
// it; a stop that never comes gives the order of an analysis without one.
TEST(MultifrontalAnalysis, AStopWhileTheLibraryOrdersEndsTheAnalysis) {
    const auto p = problems::helmholtz(470, 470);
    ASSERT_GE(p.matrix.view().row_indices.size(), std::size_t{1} << 20);
    const auto plain = required(Analysis::make(p.matrix.view(), std::nullopt));
    Index asked = 0;
    halt::Meter never([&] { return ++asked, false; }, Analysis::kPollWork);
    const Analysis whole = required(Analysis::make(p.matrix.view(), std::nullopt, &never));
    EXPECT_FALSE(never.stopped());
    EXPECT_EQ(whole.order, plain.order);
    ASSERT_GE(asked, 3u);
    for (Index k = 1;; ++k) {
        Index questions = 0;
        halt::Meter meter([&] { return ++questions >= k; }, Analysis::kPollWork);
        const auto made = Analysis::make(p.matrix.view(), std::nullopt, &meter);
        ASSERT_FALSE(made.failed());
        // The answer says whether the meter stopped it.
        ASSERT_EQ(made.stopped(), meter.stopped()) << k;
        if (!meter.stopped()) break;
        EXPECT_EQ(questions, k);
        ASSERT_LT(k, 10 * asked) << "the analysis never ends unasked";
    }
}

// Many small random matrices of every shape of pattern, with and without
// positions, in both modes: each either fails with an `InvalidValue` or
// solves with a small backward error (unless pivots had to be perturbed).
TEST(MultifrontalSolve, SmallRandomPatterns) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int solved = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const Index n = 1 + rng() % 14;
        const double density = 0.05 + 0.5 * (rng() % 100) / 100.0;
        const bool symmetric = trial % 3 == 0;
        std::vector<std::vector<Complex>> a(n, std::vector<Complex>(n));
        for (Index i = 0; i < n; ++i)
            for (Index j = symmetric ? i : 0; j < n; ++j)
                if ((u(rng) + 1) / 2 < density) {
                    const Complex v = rng() % 7 == 0 ? Complex(0, 0) : Complex(u(rng), u(rng));
                    a[i][j] = v;
                    if (symmetric) a[j][i] = v;
                }
        Csc m = dense_to_csc(a);
        std::vector<Point> pos(n);
        for (auto& p : pos) p = {u(rng), u(rng), rng() % 2 ? 0.0 : u(rng)};
        const std::optional<std::span<const Point>> with =
            trial % 2 ? std::optional<std::span<const Point>>(pos) : std::nullopt;
        std::optional<Analysis> an;
        if (symmetric) {
            auto r = Analysis::make_symmetric(m.view(), with);
            if (!r) {
                EXPECT_TRUE(r.error().is<error::InvalidValue>());
                continue;
            }
            if (!*r) continue;
            an = std::move(**r);
        } else {
            auto r = Analysis::make(m.view(), with);
            if (!r) {
                EXPECT_TRUE(r.error().is<error::InvalidValue>());
                continue;
            }
            an = std::move(*r);
        }
        expect_valid_tree(*an);
        auto f = Multifrontal::with_kernels(std::make_shared<const Analysis>(std::move(*an)), m.view(), nullptr);
        if (!f) {
            EXPECT_TRUE(f.error().is<error::InvalidValue>());
            continue;
        }
        if (f->perturbed > 0) continue;
        const auto b = problems::random_vector(n, trial);
        EXPECT_LT(problems::backward_error(m, f->solve(b), b), 1e-12) << trial;
        EXPECT_LT(problems::backward_error(m, f->solve_transpose(b), b, true), 1e-12) << trial;
        ++solved;
    }
    EXPECT_GT(solved, 50);
}

namespace {

using namespace problems;

// A x = b by the plain column loops over the factors' blocks, one value
// at a time: the sums every solve must make, bit for bit, whatever vectors
// it runs on (LU, or LDLᵀ for a symmetric analysis).
std::vector<Complex> column_loops(const Multifrontal& lu, const std::vector<Complex>& b) {
    using sparse::mul;
    const Analysis& an = *lu.analysis;
    const Index n = an.dimension;
    const bool sym = an.symmetric;
    const auto& rows = an.matching.row_scaling;
    const auto& columns = sym ? an.matching.row_scaling : an.matching.column_scaling;
    std::vector<Complex> c(n), z;
    for (Index k = 0; k < n; ++k) {
        const Index q = sym ? an.order[k] : an.matching.row_permutation[an.order[k]];
        c[k] = rows[q] * b[q];
    }
    for (Index f = 0; f < an.fronts.size(); ++f) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size(), ld = w + r;
        const Complex* l = lu.lower(f);
        z.resize(w);
        for (Index i = 0; i < w; ++i) z[i] = c[fr.begin + (sym ? i : lu.row_order(f)[i])];
        for (Index k = 0; k < w; ++k)
            if (z[k] != Complex(0.0))
                for (Index i = k + 1; i < w; ++i) z[i] -= mul(l[k * ld + i], z[k]);
        for (Index i = 0; i < w; ++i)
            for (Index t = 0; t < r; ++t) c[fr.pattern[t]] -= mul(l[i * ld + w + t], z[i]);
        for (Index i = 0; i < w; ++i) c[fr.begin + i] = sym ? z[i] / l[i * ld + i] : z[i];
    }
    for (Index f = an.fronts.size(); f-- > 0;) {
        const Front& fr = an.fronts[f];
        const Index w = fr.end - fr.begin, r = fr.pattern.size(), ld = w + r;
        const Complex* l = lu.lower(f);
        z.assign(c.begin() + static_cast<std::ptrdiff_t>(fr.begin), c.begin() + static_cast<std::ptrdiff_t>(fr.end));
        if (sym) {
            for (Index i = 0; i < w; ++i) {
                Complex s(0.0);
                for (Index t = 0; t < r; ++t) s += mul(l[i * ld + w + t], c[fr.pattern[t]]);
                z[i] -= s;
            }
            for (Index k = w; k-- > 0;)
                for (Index i = k + 1; i < w; ++i) z[k] -= mul(l[k * ld + i], z[i]);
        } else {
            for (Index t = 0; t < r; ++t)
                for (Index i = 0; i < w; ++i) z[i] -= mul(lu.upper(f)[t * w + i], c[fr.pattern[t]]);
            for (Index k = w; k-- > 0;) {
                z[k] /= l[k * ld + k];
                for (Index i = 0; i < k; ++i) z[i] -= mul(l[k * ld + i], z[k]);
            }
        }
        std::copy(z.begin(), z.end(), c.begin() + static_cast<std::ptrdiff_t>(fr.begin));
    }
    std::vector<Complex> x(n);
    for (Index k = 0; k < n; ++k) x[an.order[k]] = columns[an.order[k]] * c[k];
    return x;
}

// The single solves (metered or not) make the column loops' sums: LU
// factors from both orderings and LDLᵀ factors, on fronts wider and with
// patterns longer than the vectors hold, for right-hand sides of random
// values, of negative zeros (a term over a zero z_k would turn some into
// positive ones) and of two nonzero entries; with the backward sweep on the
// pool too.
TEST(MultifrontalSolve, SingleSolvesMakeTheColumnLoopsSums) {
    const Problem p = helmholtz(30, 24);
    const Index n = p.matrix.rows;
    std::vector<std::vector<Complex>> bs = {random_vector(n, 7), std::vector<Complex>(n, Complex(-0.0, -0.0)),
                                            std::vector<Complex>(n)};
    bs[2][n / 3] = Complex(1, -2);
    bs[2][n - 1] = Complex(0, 0.5);
    for (int kind = 0; kind < 3; ++kind) {
        const auto a = kind == 0   ? analyse(p.matrix)
                       : kind == 1 ? analyse(p.matrix, false, std::span<const Point>(p.positions))
                                   : analyse(p.matrix, true);
        ASSERT_EQ(a->symmetric, kind == 2);
        const Multifrontal f = factor(p.matrix, a);
        for (std::size_t j = 0; j < bs.size(); ++j) {
            const auto want = column_loops(f, bs[j]);
            const auto got = f.solve(bs[j]);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(Complex)), 0) << kind << " " << j;
            if (kind < 2) {
                const auto metered = f.solve_until(bs[j], nullptr);
                ASSERT_TRUE(metered);
                EXPECT_EQ(std::memcmp(metered->data(), want.data(), want.size() * sizeof(Complex)), 0) << kind;
            }
        }
        // Every subtree costed high enough to run its children on the pool:
        // the same sums on one thread and on four.
        Analysis costly = *a;
        for (Front& fr : costly.fronts) fr.cost = 1e12;
        const Multifrontal g = factor(p.matrix, std::make_shared<const Analysis>(std::move(costly)));
        for (int threads : {1, 4}) {
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] {
                for (const auto& b : bs) {
                    const auto want = column_loops(g, b);
                    std::vector<std::vector<Complex>> got = {g.solve(b)};
                    if (kind < 2) got.push_back(*g.solve_until(b, nullptr));
                    for (const auto& x : got)
                        EXPECT_EQ(std::memcmp(x.data(), want.data(), want.size() * sizeof(Complex)), 0)
                            << kind << " on " << threads;
                }
            });
        }
    }
}

// A block of right-hand sides solved at once gives, bit for bit, the
// solutions of the single solves, which meet the backward-error bound: for
// every count of right-hand sides the block's rows are split by (whole
// vectors of several widths and single values), on fronts wider than the
// block sweep's chunks of columns and with patterns longer than its groups
// of rows, with right-hand sides all (negative) zero, zero in one entry, or
// nonzero in a few entries only (most of the triangle's terms then meet
// zeros).
TEST(MultifrontalSolve, BlockEqualsSingleSolves) {
    for (bool geometric : {false, true}) {
        const Problem p = helmholtz(30, 24);
        const auto a = geometric ? analyse(p.matrix, false, std::span<const Point>(p.positions)) : analyse(p.matrix);
        Index widest = 0, longest = 0;
        for (const auto& fr : a->fronts) {
            widest = std::max(widest, fr.end - fr.begin);
            longest = std::max(longest, fr.pattern.size());
        }
        ASSERT_GT(widest, 16u);
        ASSERT_GT(longest, 8u);
        const Multifrontal f = factor(p.matrix, a);
        for (std::size_t m : {2, 3, 5, 8, 13}) {
            std::vector<std::vector<Complex>> b;
            for (unsigned s = 0; s < m; ++s) b.push_back(random_vector(p.matrix.rows, 40 + s));
            // Negative zeros: a term over a zero z_k would turn some into
            // positive ones.
            b[1].assign(b[1].size(), Complex(-0.0, -0.0));
            b[0][0] = Complex(0, 0);
            if (m > 2) {
                b[2].assign(b[2].size(), Complex(0, 0));
                b[2][p.matrix.rows / 3] = Complex(1, -2);
                b[2][p.matrix.rows - 1] = Complex(0, 0.5);
            }
            const auto many = f.solve_many(b);
            ASSERT_EQ(many.size(), b.size());
            for (std::size_t j = 0; j < b.size(); ++j) {
                const auto one = f.solve(b[j]);
                ASSERT_EQ(many[j].size(), one.size());
                EXPECT_EQ(std::memcmp(many[j].data(), one.data(), one.size() * sizeof(Complex)), 0) << m << " " << j;
                if (j != 1) {
                    EXPECT_LT(backward_error(p.matrix, one, b[j]), 1e-12);
                }
            }
        }
    }
    EXPECT_TRUE(factor(helmholtz(4, 4).matrix, analyse(helmholtz(4, 4).matrix)).solve_many({}).empty());
}

}  // namespace
