// One front at a time: static pivoting in both modes, the blocked LDLᵀ
// against an unblocked one, LU factors against their definition, and the
// once-only result cell.
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "halt/ask.hpp"
#include "support/required.hpp"

#include "problems.hpp"
#include "sparse/context.hpp"
#include "sparse/sweeps.hpp"

using namespace sparse::multifrontal;
using sparse::Complex;
using sparse::Index;

namespace {

using test_support::required;

// An analysis with identity matching and order whose fronts are the given
// column ranges, each front's pattern being every later column.
Analysis hand_made(Index n, std::vector<std::pair<Index, Index>> ranges, bool symmetric, bool dense_pattern) {
    Analysis a;
    a.dimension = n;
    a.symmetric = symmetric;
    a.matching.row_permutation.resize(n);
    std::iota(a.matching.row_permutation.begin(), a.matching.row_permutation.end(), 0);
    a.matching.row_scaling.assign(n, 1.0);
    a.matching.column_scaling.assign(n, 1.0);
    a.order = a.matching.row_permutation;
    a.order_inverse = a.order;
    for (Index s = 0; s < ranges.size(); ++s) {
        Front f;
        f.begin = ranges[s].first;
        f.end = ranges[s].second;
        if (dense_pattern)
            for (Index x = f.end; x < n; ++x) f.pattern.push_back(x);
        if (f.pattern.empty()) a.roots.push_back(s);
        a.fronts.push_back(f);
    }
    for (Index s = 0; s < a.fronts.size(); ++s)
        if (!a.fronts[s].pattern.empty())
            for (Index p = s + 1; p < a.fronts.size(); ++p)
                if (a.fronts[p].begin <= a.fronts[s].pattern[0] && a.fronts[s].pattern[0] < a.fronts[p].end) {
                    a.fronts[p].children.push_back(s);
                    break;
                }
    for (Front& f : a.fronts)
        f.first = f.children.empty() ? static_cast<Index>(&f - a.fronts.data()) : a.fronts[f.children.front()].first;
    return a;
}

// The nonzero entries of a dense matrix.
sparse::RealCsc sparse_of(const Eigen::MatrixXd& d) {
    sparse::RealCsc m;
    m.rows = m.cols = static_cast<Index>(d.rows());
    m.column_starts.push_back(0);
    for (Eigen::Index j = 0; j < d.cols(); ++j) {
        for (Eigen::Index i = 0; i < d.rows(); ++i)
            if (d(i, j) != 0.0) {
                m.row_indices.push_back(static_cast<Index>(i));
                m.values.push_back(d(i, j));
            }
        m.column_starts.push_back(m.row_indices.size());
    }
    return m;
}

template <class T>
sparse::BasicCsc<T> from_dense(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& d) {
    sparse::BasicCsc<T> m;
    m.rows = m.cols = static_cast<Index>(d.rows());
    m.column_starts.push_back(0);
    for (Eigen::Index j = 0; j < d.cols(); ++j) {
        for (Eigen::Index i = 0; i < d.rows(); ++i) {
            m.row_indices.push_back(static_cast<Index>(i));
            m.values.push_back(d(i, j));
        }
        m.column_starts.push_back(m.row_indices.size());
    }
    return m;
}

// A random complex-symmetric m × m matrix with a heavy diagonal.
Eigen::MatrixXcd large_front(Index m, unsigned seed) {
    Eigen::MatrixXcd f(m, m);
    const auto v = problems::random_vector(m * m, seed);
    for (Index j = 0; j < m; ++j)
        for (Index i = j; i < m; ++i) f(i, j) = f(j, i) = v[i + j * m];
    for (Index i = 0; i < m; ++i) f(i, i) += Complex(40, 3);
    return f;
}

template <class T>
struct Single {
    BasicFactors<T> factors;
    Index perturbed;
    DenseOf<T> update;
    double work;  // counted by the context's meter
};

// Loads `d` into a context over `a`, sets τ and factorizes front 0 alone, in
// the scalar of `d`.
template <class T>
Single<T> one_front(const Analysis& a, const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& d, double tau) {
    const sparse::BasicCsc<T> m = from_dense(d);
    BasicContext<T> ctx(a, nullptr);
    required(ctx.load(m.view()));
    ctx.threshold = tau;
    const auto u = required(ctx.factorize(0, {}, false));
    return Single<T>{ctx.cells[0].factors, ctx.cells[0].perturbed, u.block(), ctx.meter.total()};
}

}  // namespace

TEST(Front, StaticPivotAnchors) {
    const Analysis lu2 = hand_made(2, {{0, 2}}, false, false);
    const Analysis ldl2 = hand_made(2, {{0, 2}}, true, false);
    // Two pivots, in complex and in real arithmetic (small real fronts are
    // eliminated by loops of their own).
    const auto two_pivots = [&]<class T>(T) {
        using M = Eigen::Matrix<T, 2, 2>;
        {
            M d;
            d << T(0), T(1), T(1), T(0);
            const auto s = one_front(lu2, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>(d), 1e-8);
            EXPECT_EQ(s.factors.row_order, (std::vector<Index>{1, 0}));
            EXPECT_EQ(s.perturbed, 0u);
            EXPECT_EQ(std::abs(s.factors.lower(0, 0)), 1.0);
            EXPECT_EQ(std::abs(s.factors.lower(1, 1)), 1.0);
            EXPECT_EQ(s.factors.upper.rows(), 2);
            EXPECT_EQ(s.factors.upper.cols(), 0);
            EXPECT_EQ(s.update.size(), 0);
        }
        {
            M d;
            d << T(1e-20), T(0), T(0), T(1);
            const auto s = one_front(lu2, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>(d), 1e-8);
            EXPECT_EQ(s.factors.lower(0, 0), T(1e-8));
            EXPECT_EQ(s.perturbed, 1u);
        }
        {  // an exactly zero column: pivot τ, real
            M d;
            d << T(0), T(1), T(0), T(2);
            const auto s = one_front(lu2, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>(d), 1e-8);
            EXPECT_EQ(s.factors.lower(0, 0), T(1e-8));
            EXPECT_EQ(s.perturbed, 1u);
        }
        {  // equal moduli: the first row stays the pivot's
            M d;
            d << T(-2), T(1), T(2), T(3);
            const auto s = one_front(lu2, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>(d), 1e-8);
            EXPECT_EQ(s.factors.row_order, (std::vector<Index>{0, 1}));
            EXPECT_EQ(s.factors.lower(1, 0), T(-1));
            EXPECT_EQ(s.factors.lower(1, 1), T(4));
        }
    };
    two_pivots(Complex(0));
    two_pivots(0.0);
    {  // a single pivot below τ, with a border: τ with its sign, the border divided by it
        const Analysis lu1 = hand_made(2, {{0, 1}, {1, 2}}, false, true);
        Eigen::MatrixXd d(2, 2);
        d << -1e-20, 3, 2, 5;
        const auto s = one_front(lu1, d, 1e-8);
        EXPECT_EQ(s.factors.lower(0, 0), -1e-8);
        EXPECT_EQ(s.factors.lower(1, 0), 2 / -1e-8);
        EXPECT_EQ(s.factors.upper(0, 0), 3.0);
        EXPECT_EQ(s.update(0, 0), -(2 / -1e-8) * 3);
        EXPECT_EQ(s.perturbed, 1u);
    }
    {  // a single pivot alone
        Eigen::MatrixXd d(1, 1);
        d << 1e-20;
        const auto s = one_front(hand_made(1, {{0, 1}}, false, false), d, 1e-8);
        EXPECT_EQ(s.factors.lower(0, 0), 1e-8);
        EXPECT_EQ(s.factors.row_order, (std::vector<Index>{0}));
        EXPECT_EQ(s.perturbed, 1u);
    }
    {  // an exactly zero column: pivot τ, real
        Eigen::MatrixXcd d(2, 2);
        d << 0, 1, 0, 2;
        const auto s = one_front(lu2, d, 1e-8);
        EXPECT_EQ(s.factors.lower(0, 0), Complex(1e-8, 0));
        EXPECT_EQ(s.perturbed, 1u);
    }
    {  // LDLᵀ: −1e-12 becomes −1e-8, NaN is kept and not counted
        Eigen::MatrixXcd d(2, 2);
        d << Complex(-1e-12, 0), 0, 0, Complex(std::nan(""), 0);
        const auto s = one_front(ldl2, d, 1e-8);
        EXPECT_EQ(s.factors.lower(0, 0), Complex(-1e-8, 0));
        EXPECT_TRUE(std::isnan(s.factors.lower(1, 1).real()));
        EXPECT_EQ(s.perturbed, 1u);
        EXPECT_TRUE(s.factors.row_order.empty());
        EXPECT_EQ(s.factors.upper.size(), 0);
    }
}

// Pivot columns on either side of the panels' width (64: one panel; 65
// and 130: panels of 64, 64 and 2) and of the outer blocks' (256: one
// block; 257 and 300: two), with a border of 20: the factors and the
// contribution block equal an unblocked LDLᵀ's.
TEST(Front, BlockedLdltMatchesUnblocked) {
    for (const Index w : {kLdltPanel, kLdltPanel + 1, Index{130}, kLdltOuter, kLdltOuter + 1, Index{300}}) {
        const Index r = 20, m = w + r;
        Eigen::MatrixXcd f = Eigen::MatrixXcd::Zero(m, m);
        const auto v = problems::random_vector(m * m, 4);
        for (Index j = 0; j < m; ++j)
            for (Index i = j; i < m; ++i) f(i, j) = f(j, i) = v[i + j * m];
        for (Index i = 0; i < m; ++i) f(i, i) += Complex(30, 5);
        const Analysis a = hand_made(m, {{0, w}, {w, m}}, true, true);
        const auto s = one_front(a, f, 0.0);
        EXPECT_EQ(s.perturbed, 0u);
        Eigen::MatrixXcd ref = f;  // unblocked, lower triangle, no conjugation
        for (Index k = 0; k < w; ++k) {
            const Complex d = ref(k, k);
            for (Index i = k + 1; i < m; ++i) ref(i, k) /= d;
            for (Index j = k + 1; j < m; ++j)
                for (Index i = j; i < m; ++i) ref(i, j) -= d * ref(j, k) * ref(i, k);
        }
        double worst = 0.0;
        for (Index j = 0; j < w; ++j)
            for (Index i = j; i < m; ++i) worst = std::max(worst, std::abs(s.factors.lower(i, j) - ref(i, j)));
        for (Index j = 0; j < r; ++j)
            for (Index i = j; i < r; ++i)  // the front's own update: F22's entries belong to the parent's assembly
                worst = std::max(worst, std::abs(s.update(i, j) - (ref(w + i, w + j) - f(w + i, w + j))));
        EXPECT_LT(worst, 1e-12) << w;
    }
}

// LU mode with a border, in complex and in real arithmetic: P F11 = L11 U11,
// L21 U11 = F21, L11 U12 = P F12 and the update is −L21 U12 (F22's own
// entries are assembled into the parent).
// Returns the work the front's factorization counted.
template <class T>
double expect_lu_definition(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& f, Index w) {
    using M = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    const Index m = static_cast<Index>(f.rows()), r = m - w;
    const Analysis a = r > 0 ? hand_made(m, {{0, w}, {w, m}}, false, true) : hand_made(m, {{0, w}}, false, true);
    const auto s = one_front(a, f, 0.0);
    const M top = s.factors.lower.topRows(w);
    const M l11 = top.template triangularView<Eigen::UnitLower>();
    const M u11 = top.template triangularView<Eigen::Upper>();
    M pf(w, m);
    for (Index i = 0; i < w; ++i) pf.row(i) = f.row(s.factors.row_order[i]);
    const double scale = f.cwiseAbs().maxCoeff();
    EXPECT_LT((l11 * u11 - pf.leftCols(w)).cwiseAbs().maxCoeff(), 1e-11 * scale * w);
    if (r == 0) return s.work;
    EXPECT_LT((s.factors.lower.bottomRows(r) * u11 - f.bottomLeftCorner(r, w)).cwiseAbs().maxCoeff(), 1e-11 * scale * w);
    EXPECT_LT((l11 * s.factors.upper - pf.rightCols(r)).cwiseAbs().maxCoeff(), 1e-11 * scale * w);
    const M schur = -s.factors.lower.bottomRows(r) * s.factors.upper;
    EXPECT_LT((s.update - schur).cwiseAbs().maxCoeff(), 1e-11 * scale * w);
    return s.work;
}

TEST(Front, LuFactorsMeetTheirDefinition) {
    // Blocked pivot panels, a single pivot (which takes a path of its own),
    // and real fronts on either side of the bounds of those eliminated by
    // loops of their own rather than the BLAS (at most 16 pivots and 192
    // border rows), with borders of odd lengths and none.
    const std::pair<Index, Index> sizes[] = {{150, 37}, {1, 37}, {2, 1}, {5, 23}, {16, 192},
                                             {16, 193}, {17, 9}, {7, 0}, {3, 5}};
    for (const auto& [w, r] : sizes) {
        const Index m = w + r;
        Eigen::MatrixXcd f(m, m);
        const auto v = problems::random_vector(m * m, 8);
        for (Index j = 0; j < m; ++j)
            for (Index i = 0; i < m; ++i) f(i, j) = v[i + j * m];
        const double complex_work = expect_lu_definition(f, w);
        // The same amounts of work are counted between the stop's questions.
        EXPECT_EQ(expect_lu_definition(Eigen::MatrixXd(f.real()), w), complex_work) << w << " " << r;
    }
}

TEST(Front, CellIsFilledOnce) {
    std::vector<std::pair<Index, Index>> ranges;
    for (Index k = 0; k < 8; ++k) ranges.push_back({k, k + 1});
    const Analysis a = hand_made(8, ranges, false, false);
    sparse::Csc m;
    m.rows = m.cols = 8;
    for (Index k = 0; k <= 8; ++k) m.column_starts.push_back(k);
    for (Index k = 0; k < 8; ++k) {
        m.row_indices.push_back(k);
        m.values.push_back(1.0);
    }
    Context ctx(a, nullptr);
    ASSERT_TRUE(ctx.load(m.view()));
    ASSERT_TRUE(ctx.factorize(7, {}, false));
    auto again = ctx.factorize(7, {}, false);
    ASSERT_FALSE(again);
    const auto* iv = again.error().as<error::InvalidValue>();
    ASSERT_NE(iv, nullptr);
    EXPECT_EQ(iv->what, "the multifrontal LU");
    EXPECT_EQ(iv->reason, "a front: 7 factorized twice");
}

// A large front gives the same factors bit for bit whether its dense work
// runs on the calling thread or on pools of 1, 2 or all threads.
// The same in complex arithmetic, and in real arithmetic for LU.
TEST(Front, IdenticalOnAnyThreadCount) {
    const Index w = 600, r = 300, m = w + r;
    const sparse::Csc csc = from_dense(large_front(m, 6));
    const Index all = std::max(2u, std::thread::hardware_concurrency());
    auto check = [&]<class T>(const sparse::BasicCsc<T>& csc, bool symmetric) {
        const Analysis a = hand_made(m, {{0, w}, {w, m}}, symmetric, true);
        std::vector<DenseOf<T>> results;
        for (Index threads : {Index{1}, Index{2}, all}) {
            for (bool parallel : {false, true}) {
                oneapi::tbb::task_arena arena(static_cast<int>(threads));
                arena.execute([&] {
                    BasicContext<T> ctx(a, nullptr);
                    ASSERT_TRUE(ctx.load(csc.view()));
                    auto u = ctx.factorize(0, {}, parallel);
                    ASSERT_TRUE(u);
                    results.push_back(ctx.cells[0].factors.lower);
                    results.push_back(u->block());
                });
            }
        }
        for (Index k = 2; k < results.size(); ++k) {
            const DenseOf<T>& x = results[k];
            const DenseOf<T>& y = results[k % 2];
            ASSERT_EQ(x.size(), y.size());
            EXPECT_EQ(std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.size()) * sizeof(T)), 0)
                << symmetric << " " << k << " " << sizeof(T);
        }
    };
    for (bool symmetric : {false, true}) check(csc, symmetric);
    check(problems::real_parts(csc), false);
}

// A large front asks its stop by amount of work: never more than two
// kernels::kPollWork multiply-adds apart. A stop answered inside the front
// ends it there: the work counted stops at the question that answered true,
// short of the whole front's, and the front is neither stored nor asked
// again. LU and LDLᵀ, in complex and in real arithmetic.
TEST(Front, AStopInsideALargeFrontEndsIt) {
    const Index w = 600, r = 300, m = w + r;
    const sparse::Csc complex_csc = from_dense(large_front(m, 8));
    const sparse::RealCsc real_csc = problems::real_parts(complex_csc);
    oneapi::tbb::task_arena arena(1);
    auto check = [&]<class T>(const sparse::BasicCsc<T>& csc, bool symmetric) {
        const Analysis a = hand_made(m, {{0, w}, {w, m}}, symmetric, true);
        arena.execute([&] {
            // Work counted at each question; `at` answers true at that question.
            auto run = [&](Index at, std::vector<double>& counted) {
                BasicContext<T> ctx(a, nullptr);
                const halt::Ask until = [&] {
                    counted.push_back(ctx.meter.total());
                    return counted.size() >= at;
                };
                ctx.until = &until;
                required(ctx.load(csc.view()));
                required(ctx.factorize(0, {}, false));
                return std::pair{ctx.meter.total(), ctx.cells[0].filled.load()};
            };
            std::vector<double> all;
            const auto [whole, stored] = run(std::numeric_limits<Index>::max(), all);
            EXPECT_TRUE(stored);
            ASSERT_GE(all.size(), 4u) << symmetric;  // before the front and inside it
            EXPECT_EQ(all[0], 0.0);
            for (Index k = 1; k < all.size(); ++k) EXPECT_LE(all[k] - all[k - 1], 2 * sparse::kernels::kPollWork);
            EXPECT_LE(whole - all.back(), 2 * sparse::kernels::kPollWork);
            std::vector<double> some;
            const auto [done, kept] = run(3, some);
            EXPECT_FALSE(kept) << symmetric;
            ASSERT_EQ(some.size(), 3u);
            EXPECT_EQ(done, some.back());
            EXPECT_LT(done, whole - sparse::kernels::kPollWork);
        });
    };
    for (bool symmetric : {false, true}) {
        check(complex_csc, symmetric);
        check(real_csc, symmetric);
    }
}

namespace {

// P F = L U checked on random vectors (O(m²), for fronts whose products
// would take long): L11 U11 x = P F11 x, L21 U11 x = F21 x, L11 U12 y =
// P F12 y, and the update times y is −L21 U12 y.
template <class T>
void expect_lu_by_products(const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>& f, Index w) {
    using M = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic>;
    using V = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    const Index m = static_cast<Index>(f.rows()), r = m - w;
    const auto ew = static_cast<Eigen::Index>(w), er = static_cast<Eigen::Index>(r);
    const auto s = one_front(hand_made(m, {{0, w}, {w, m}}, false, true), f, 0.0);
    const M top = s.factors.lower.topRows(ew);
    M pf(ew, f.cols());
    for (Index i = 0; i < w; ++i) pf.row(static_cast<Eigen::Index>(i)) = f.row(static_cast<Eigen::Index>(s.factors.row_order[i]));
    V x = V::Zero(ew), y = V::Zero(er);
    const auto rx = problems::random_vector(m, 21);
    for (Index i = 0; i < w; ++i) x(static_cast<Eigen::Index>(i)) = T(rx[i].real());
    for (Index i = 0; i < r; ++i) y(static_cast<Eigen::Index>(i)) = T(rx[w + i].real());
    const V ux = top.template triangularView<Eigen::Upper>() * x;
    const V uy = s.factors.upper * y;
    const double tol = 1e-12 * static_cast<double>(m) * f.cwiseAbs().maxCoeff();
    const auto gap = [](const V& a, const V& b) { return a.size() == 0 ? 0.0 : (a - b).cwiseAbs().maxCoeff(); };
    EXPECT_LT(gap(top.template triangularView<Eigen::UnitLower>() * ux, pf.leftCols(ew) * x), tol * x.norm()) << w;
    EXPECT_LT(gap(s.factors.lower.bottomRows(er) * ux, f.bottomLeftCorner(er, ew) * x), tol * x.norm()) << w;
    EXPECT_LT(gap(top.template triangularView<Eigen::UnitLower>() * uy, pf.rightCols(er) * y), tol * y.norm()) << w;
    EXPECT_LT(gap(s.update * y, -(s.factors.lower.bottomRows(er) * uy)), tol * y.norm()) << w;
}

// A well-conditioned random n × n matrix (heavy diagonal), symmetric when
// asked: dense, or (`arrow`) with its first row and column alone beside the
// diagonal, whose first front's update still fills the root's.
Eigen::MatrixXd heavy_diagonal(Index n, bool symmetric, unsigned seed, bool arrow = false) {
    if (arrow) {
        const auto v = problems::random_real_vector(2 * n, seed);
        Eigen::MatrixXd d = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        const double scale = 1.0 / static_cast<double>(n);
        for (Index i = 0; i < n; ++i) {
            const auto e = static_cast<Eigen::Index>(i);
            d(e, 0) = scale * v[i];
            d(0, e) = scale * (symmetric ? v[i] : v[n + i]);
            d(e, e) = v[i] + 4.0;
        }
        return d;
    }
    const auto v = problems::random_real_vector(n * n, seed);
    Eigen::MatrixXd d(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = v[symmetric ? std::min(i, j) * n + std::max(i, j) : i + j * n];
    for (Index i = 0; i < n; ++i) d(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) += static_cast<double>(n) + 4.0;
    return d;
}

}  // namespace

// Pivot blocks on either side of the width from which they are factored in
// panels of 128 columns instead of 64, which is also the width from which
// the border's triangular solve goes by pieces of fewer rows than a block
// (pieces of about kernels::kPollWork multiply-adds, here 256 rows and 255),
// in complex and in real arithmetic: the factors meet their definition.
TEST(Front, PivotBlocksOnEitherSideOfTheWidePanelsMeetTheirDefinition) {
    using namespace sparse::kernels;
    static_assert(kPollWork / (0.5 * kWidePivotBlock * kWidePivotBlock) >= kRowBlock &&
                  kPollWork / (0.5 * (kWidePivotBlock + 1) * (kWidePivotBlock + 1)) < kRowBlock);
    for (const Index w : {kWidePivotBlock, kWidePivotBlock + 1}) {
        const Index m = w + kRowBlock + 44;
        Eigen::MatrixXcd f(m, m);
        const auto v = problems::random_vector(m * m, 9);
        for (Index j = 0; j < m; ++j)
            for (Index i = 0; i < m; ++i) f(i, j) = v[i + j * m];
        expect_lu_by_products(f, w);
        expect_lu_by_products(Eigen::MatrixXd(f.real()), w);
    }
}

// A front's blocks (its matrix, the saved pivot block, its update) mapped
// from the system or taken from the allocator give the same factors and
// update, bit for bit: LU and LDLᵀ, complex and real.
TEST(Front, MappedBlocksGiveTheSameBits) {
    const Index w = 128, r = 30, m = w + r;
    ASSERT_GE(w * w * sizeof(double), sparse::pages::kMappedBytes);
    const sparse::Csc complex_csc = from_dense(large_front(m, 12));
    const sparse::RealCsc real_csc = problems::real_parts(complex_csc);
    auto check = [&]<class T>(const sparse::BasicCsc<T>& csc, bool symmetric) {
        const Analysis a = hand_made(m, {{0, w}, {w, m}}, symmetric, true);
        std::vector<DenseOf<T>> lower, update;
        for (bool map : {false, true}) {
            BasicContext<T> ctx(a, nullptr);
            required(ctx.load(csc.view()));
            ctx.map_large = map;
            const auto u = required(ctx.factorize(0, {}, false));
            lower.push_back(ctx.cells[0].factors.lower);
            update.push_back(u.block());
        }
        for (const auto* blocks : {&lower, &update}) {
            ASSERT_EQ((*blocks)[0].size(), (*blocks)[1].size());
            EXPECT_EQ(std::memcmp((*blocks)[0].data(), (*blocks)[1].data(),
                                  static_cast<std::size_t>((*blocks)[0].size()) * sizeof(T)),
                      0)
                << symmetric << " " << sizeof(T);
        }
    };
    for (bool symmetric : {false, true}) {
        check(complex_csc, symmetric);
        check(real_csc, symmetric);
    }
}

// Real factors of two fronts (w pivot columns with an r-row border above a
// root of r) solve as the dense solve does, on either side of each bound
// that changes a front's sweep: a single column's own loop, the fixed
// widths, the BLAS from kSweepBlasEntries factor entries (a single column
// too), and the BLAS's products by pieces of rows from kSweepSplitProduct
// entries; and LDLᵀ factors of a symmetric matrix, which hold no row order.
TEST(FrontSweeps, RealSolvesOnEitherSideOfTheirBounds) {
    struct Case {
        Index w, r;
        bool symmetric;
    };
    static_assert(31 * (31 + 33) < kSweepBlasEntries && 32 * (32 + 32) >= kSweepBlasEntries);
    const Case cases[] = {
        {1, 2, false},
        {kSweepFixedWidths, 5, false},
        {kSweepFixedWidths + 1, 5, false},
        {31, 33, false},
        {32, 32, false},
        {64, kSweepSplitProduct / 64 - 1, false},
        {64, kSweepSplitProduct / 64, false},
        {1, kSweepBlasEntries - 2, false},
        {1, kSweepBlasEntries - 1, false},
        {kSweepFixedWidths + 1, 5, true},
        {32, 32, true},
    };
    for (const Case& c : cases) {
        const Index n = c.w + c.r;
        const Eigen::MatrixXd d = heavy_diagonal(n, c.symmetric, static_cast<unsigned>(n), n > 400);
        const sparse::RealCsc csc = sparse_of(d);
        auto a = std::make_shared<const Analysis>(hand_made(n, {{0, c.w}, {c.w, n}}, c.symmetric, true));
        const RealMultifrontal f = required(RealMultifrontal::with_kernels(a, csc.view(), nullptr));
        ASSERT_EQ(f.perturbed, 0u);
        EXPECT_EQ(f.row_order(0) == nullptr, c.symmetric);
        const std::vector<double> b = problems::random_real_vector(n, 3);
        const std::vector<double> x = f.solve(b);
        EXPECT_LT(problems::backward_error(csc, x, b), 1e-14) << c.w << " " << c.r << " " << c.symmetric;
        if (n > 400) continue;
        const Eigen::VectorXd want =
            d.partialPivLu().solve(Eigen::Map<const Eigen::VectorXd>(b.data(), static_cast<Eigen::Index>(n)));
        for (Index i = 0; i < n; ++i)
            EXPECT_LT(std::abs(x[i] - want(static_cast<Eigen::Index>(i))), 1e-12 * (1 + want.cwiseAbs().maxCoeff()))
                << c.w << " " << c.r << " " << i;
    }
}
