// Matching and scaling: anchors, refusals, optimality against brute force,
// and scalings that stay finite for extreme magnitudes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "problems.hpp"
#include "sparse/matching.hpp"

using sparse::Complex;
using sparse::Index;
using sparse::matching::Columns;
using sparse::matching::matching;

namespace {

// Column lists from dense columns (zero entries omitted unless `keep_zeros`).
Columns dense_columns(const std::vector<std::vector<Complex>>& a, bool keep_zeros = false) {
    Columns c;
    const Index n = a.size();
    c.starts.push_back(0);
    for (Index j = 0; j < n; ++j) {
        for (Index i = 0; i < n; ++i)
            if (keep_zeros || a[i][j] != Complex(0.0, 0.0)) c.entries.push_back({i, a[i][j]});
        c.starts.push_back(c.entries.size());
    }
    return c;
}

bool is_power_of_two(double x) {
    int e = 0;
    return x > 0.0 && std::isfinite(x) && std::frexp(x, &e) == 0.5;
}

}  // namespace

TEST(Matching, Anchors) {
    {
        auto m = matching(3, dense_columns({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->row_permutation, (std::vector<Index>{0, 1, 2}));
        EXPECT_EQ(m->row_scaling, (std::vector<double>{1, 1, 1}));
        EXPECT_EQ(m->column_scaling, (std::vector<double>{1, 1, 1}));
    }
    {
        auto m = matching(2, dense_columns({{0, 3}, {5, 0}}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->row_permutation, (std::vector<Index>{1, 0}));
    }
    {
        auto m = matching(2, dense_columns({{4, 0}, {0, 1}}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->row_scaling[0], 1.0);
        EXPECT_EQ(m->column_scaling[0], 0.25);
    }
    {  // NaN entries are ignored as if absent
        const double nan = std::nan("");
        auto m = matching(2, dense_columns({{Complex(nan, 0), 1}, {1, Complex(0, nan)}}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->row_permutation, (std::vector<Index>{1, 0}));
    }
}

TEST(Matching, Refusals) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Columns columns;
        std::string message;
    };
    Columns empty_column;
    empty_column.starts = {0, 1, 1};
    empty_column.entries = {{0, Complex(1, 0)}};
    const std::vector<Case> cases = {
        {dense_columns({{1, 0}, {0, 0}}, true), "column 1 has no finite nonzero"},
        {empty_column, "column 1 has no finite nonzero"},
        {dense_columns({{1, inf}, {0, 1}}), "column 1 has no finite nonzero"},
        {dense_columns({{1, 1}, {0, 0}}), "row 1 has no nonzero"},
        {dense_columns({{1, 1, 1}, {0, 0, 1}, {0, 0, 1}}),
         "column 1 can't be matched: the matrix is structurally singular"},
    };
    for (const Case& c : cases) {
        auto m = matching(c.columns.size(), c.columns);
        ASSERT_FALSE(m) << c.message;
        const auto* iv = m.error().as<error::InvalidValue>();
        ASSERT_NE(iv, nullptr);
        EXPECT_EQ(iv->what, "the matching");
        EXPECT_EQ(iv->reason, c.message);
    }
}

// The matching maximises the product of matched moduli (checked over every
// permutation of small random matrices), and the scalings are powers of two
// that bring matched entries near 1 and no entry much above it.
TEST(Matching, OptimalAndScaled) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        const Index n = 6;
        std::vector<std::vector<Complex>> a(n, std::vector<Complex>(n));
        for (Index i = 0; i < n; ++i)
            for (Index j = 0; j < n; ++j)
                if (u(rng) < 0.5 || i == (j + trial) % n)
                    a[i][j] = Complex(std::exp(10 * (u(rng) - 0.5)), u(rng) - 0.5);
        auto m = matching(n, dense_columns(a));
        ASSERT_TRUE(m);
        auto log_product = [&](const std::vector<Index>& rows) {
            double s = 0.0;
            for (Index j = 0; j < n; ++j) {
                const double x = std::abs(a[rows[j]][j]);
                if (x == 0.0) return -std::numeric_limits<double>::infinity();
                s += std::log(x);
            }
            return s;
        };
        std::vector<Index> perm(n);
        std::iota(perm.begin(), perm.end(), 0);
        double best = -std::numeric_limits<double>::infinity();
        do best = std::max(best, log_product(perm));
        while (std::next_permutation(perm.begin(), perm.end()));
        EXPECT_NEAR(log_product(m->row_permutation), best, 1e-9);
        for (Index j = 0; j < n; ++j) {
            EXPECT_TRUE(is_power_of_two(m->row_scaling[j]));
            EXPECT_TRUE(is_power_of_two(m->column_scaling[j]));
            const Index i = m->row_permutation[j];
            const double matched = m->row_scaling[i] * std::abs(a[i][j]) * m->column_scaling[j];
            EXPECT_GE(matched, 0.5 - 1e-12);
            EXPECT_LE(matched, 2.0 + 1e-12);
            for (Index r = 0; r < n; ++r)
                EXPECT_LE(m->row_scaling[r] * std::abs(a[r][j]) * m->column_scaling[j], 2.0 + 1e-12);
        }
    }
}

// Duals of entries near the ends of the double range: scalings stay finite
// powers of two and the matched entries still scale to about 1.
TEST(Matching, ExtremeMagnitudesScaleWithoutOverflow) {
    const std::vector<std::vector<Complex>> a = {{1e300, 1e-300, 0}, {0, 1e-300, 1e-200}, {1e-290, 0, 1e250}};
    auto m = matching(3, dense_columns(a));
    ASSERT_TRUE(m);
    for (Index j = 0; j < 3; ++j) {
        ASSERT_TRUE(is_power_of_two(m->row_scaling[j])) << m->row_scaling[j];
        ASSERT_TRUE(is_power_of_two(m->column_scaling[j])) << m->column_scaling[j];
        const Index i = m->row_permutation[j];
        const double matched = m->row_scaling[i] * std::abs(a[i][j]) * m->column_scaling[j];
        EXPECT_GE(matched, 0.5);
        EXPECT_LE(matched, 2.0);
    }
    EXPECT_EQ(sparse::matching::power_of_two_from_log(1e6), std::ldexp(1.0, 1023));
    EXPECT_EQ(sparse::matching::power_of_two_from_log(-1e6), std::ldexp(1.0, -1074));
    EXPECT_EQ(sparse::matching::power_of_two_from_log(std::nan("")), 1.0);
    // One scaling for a row and a column: 2^round(log2 √(r c)), halves away from zero.
    const struct {
        double r, c, s;
    } cases[] = {{2, 8, 4}, {1, 2, 2}, {2, 1, 2}, {0.5, 1, 0.5}, {0.25, 0.5, 0.25}, {1, 1, 1}, {3, 3, 4},
                 {0x1p1000, 0x1p1000, 0x1p1000}, {0x1p-1074, 1, 0x1p-537}, {0, 2, 1}, {-2, 2, 1},
                 {std::numeric_limits<double>::infinity(), 2, 1}, {std::nan(""), 2, 1}};
    for (const auto& c : cases) EXPECT_EQ(sparse::matching::symmetric_scale(c.r, c.c), c.s) << c.r << " " << c.c;
}

// A real matrix matched from its columns as they are equals, bit for bit,
// the matching of its complex lists: permuted rows (a tiny diagonal),
// explicit zeros, NaN, magnitudes from 1e-300 to 1e300; and it refuses
// what they refuse with the same message.
TEST(Matching, RealColumnsAsTheirComplexLists) {
    std::vector<sparse::RealCsc> cases;
    for (unsigned seed : {1u, 2u, 3u}) cases.push_back(problems::real_parts(problems::random_sparse(300, 4, seed, seed == 2)));
    sparse::RealCsc odd = cases[0];
    for (std::size_t p = 0; p < odd.values.size(); p += 7) odd.values[p] = 0.0;
    for (std::size_t p = 3; p < odd.values.size(); p += 11) odd.values[p] *= (p % 2 ? 1e300 : 1e-300);
    odd.values[5] = std::nan("");
    cases.push_back(odd);
    sparse::RealCsc empty_column = cases[1];
    for (std::size_t p = empty_column.column_starts[4]; p < empty_column.column_starts[5]; ++p)
        empty_column.values[p] = 0.0;
    cases.push_back(empty_column);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const sparse::RealCscView view = cases[k].view();
        const auto lists = matching(view.cols, sparse::matching::columns_of(view));
        const auto real = matching(view);
        ASSERT_EQ(real.done(), lists.done()) << k;
        if (!real) {
            EXPECT_EQ(real.error().to_text(), lists.error().to_text()) << k;
            continue;
        }
        EXPECT_EQ(real->row_permutation, lists->row_permutation) << k;
        EXPECT_EQ(0, std::memcmp(real->row_scaling.data(), lists->row_scaling.data(), view.cols * sizeof(double))) << k;
        EXPECT_EQ(0, std::memcmp(real->column_scaling.data(), lists->column_scaling.data(), view.cols * sizeof(double)))
            << k;
    }
    EXPECT_TRUE(matching(cases.back().view()).failed());
}

// Moduli drawn from a few values (each repeated many times) or from more
// distinct values than the matching remembers logarithms of: the scalings
// still certify an optimal matching, every matched entry scaled to within
// a factor 2 of 1 and no entry scaled above 2.
TEST(Matching, RepeatedAndManyDistinctModuliScaleAsCertified) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (const std::size_t values : {std::size_t{3}, std::size_t{2000}}) {
        std::vector<double> pool(values);
        for (double& v : pool) v = std::exp(20 * (u(rng) - 0.5));
        const Index n = 60;
        std::vector<std::vector<Complex>> a(n, std::vector<Complex>(n));
        for (Index i = 0; i < n; ++i)
            for (Index j = 0; j < n; ++j)
                if (u(rng) < 0.3 || i == (j * 7) % n)
                    a[i][j] = Complex(pool[static_cast<std::size_t>(u(rng) * static_cast<double>(values))], 0.0);
        auto m = matching(n, dense_columns(a));
        ASSERT_TRUE(m) << values;
        for (Index j = 0; j < n; ++j) {
            const Index i = m->row_permutation[j];
            const double matched = m->row_scaling[i] * std::abs(a[i][j]) * m->column_scaling[j];
            EXPECT_GE(matched, 0.5 - 1e-12) << values;
            EXPECT_LE(matched, 2.0 + 1e-12) << values;
            for (Index r = 0; r < n; ++r)
                EXPECT_LE(m->row_scaling[r] * std::abs(a[r][j]) * m->column_scaling[j], 2.0 + 1e-12) << values;
        }
    }
}

// A meter whose ask answers true at its k-th question, for every k, ends
// the matching there with a stopped answer, neither a value nor a failure:
// of complex lists, of a real matrix's columns as they are, and of a
// structurally singular matrix whose refusal comes only after the
// questions. A meter stopped before the call stops a matching too small to
// ask it.
TEST(Matching, AStopAnswersStoppedNotAFailure) {
    const sparse::RealCsc regular = problems::real_parts(problems::random_sparse(3000, 4, 7, true));
    sparse::RealCsc singular = regular;
    // Columns n − 2 and n − 1 keep only their entry in row n − 1.
    const Index n = singular.cols;
    for (Index j = n - 2; j < n; ++j)
        for (Index p = singular.column_starts[j]; p < singular.column_starts[j + 1]; ++p)
            if (singular.row_indices[p] != n - 1) singular.values[p] = 0.0;
    const Columns regular_lists = sparse::matching::columns_of(regular.view());
    const Columns singular_lists = sparse::matching::columns_of(singular.view());
    struct Case {
        const char* what;
        std::function<halt::Outcome<sparse::matching::Matching>(halt::Meter*)> run;
        bool fails;
    };
    const std::vector<Case> cases = {
        {"lists", [&](halt::Meter* m) { return matching(n, regular_lists, m); }, false},
        {"real columns", [&](halt::Meter* m) { return matching(regular.view(), m); }, false},
        {"singular lists", [&](halt::Meter* m) { return matching(n, singular_lists, m); }, true},
        {"singular real columns", [&](halt::Meter* m) { return matching(singular.view(), m); }, true},
    };
    constexpr double kStep = 4096.0;
    for (const Case& c : cases) {
        std::size_t asked = 0;
        halt::Meter never([&] { return ++asked, false; }, kStep);
        const auto whole = c.run(&never);
        ASSERT_EQ(whole.failed(), c.fails) << c.what;
        ASSERT_EQ(whole.done(), !c.fails) << c.what;
        ASSERT_GE(asked, 2u) << c.what;
        for (std::size_t k = 1; k <= asked; ++k) {
            std::size_t questions = 0;
            halt::Meter meter([&] { return ++questions >= k; }, kStep);
            const auto cut = c.run(&meter);
            EXPECT_TRUE(cut.stopped()) << c.what << " stopped at question " << k;
            EXPECT_EQ(questions, k) << c.what;
        }
    }
    halt::Meter stopped([] { return true; }, kStep);
    ASSERT_TRUE(stopped.ask());
    EXPECT_TRUE(matching(2, dense_columns({{0, 3}, {5, 0}}), &stopped).stopped());
    EXPECT_TRUE(matching(2, dense_columns({{1, 1}, {0, 0}}), &stopped).stopped());
}
