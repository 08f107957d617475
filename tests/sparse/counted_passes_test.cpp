// Passes over every entry of a large matrix (the triplets' assembly, the
// copy of the columns for the matching, the matching's own passes) count
// their work with the stop's meter, so that the stop is asked by amount of
// work inside them. A stop ends them at its question; a stop that never
// comes leaves the results as the plain passes make them.
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "sparse/csc.hpp"
#include "sparse/kernels.hpp"
#include "sparse/matching.hpp"

using sparse::Complex;
using sparse::Index;
using sparse::Triplet;
using halt::Meter;

namespace {

constexpr double kStep = 4096.0;

// A tridiagonal matrix of n columns with every diagonal entry given twice
// (summed by the assembly), in an order that is not the columns'.
std::vector<Triplet> triplets(Index n) {
    std::vector<Triplet> t;
    for (Index j = n; j-- > 0;) {
        t.push_back({j, j, Complex(4.0 + 0.001 * static_cast<double>(j % 7), 0.0)});
        if (j > 0) t.push_back({j - 1, j, Complex(-1.0, 0.5)});
        if (j + 1 < n) t.push_back({j + 1, j, Complex(-1.0, -0.25)});
        t.push_back({j, j, Complex(0.125, 0.0)});
    }
    return t;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

TEST(CountedPasses, EveryPassIsCountedAndAStopEndsItAtItsQuestion) {
    const Index n = 100000;
    const std::vector<Triplet> t = triplets(n);
    auto plain = sparse::assemble(n, n, t, "test");
    ASSERT_TRUE(plain.has_value());
    const sparse::CscView view = plain->view();
    const sparse::matching::Columns columns = sparse::matching::columns_of(view);
    const auto matched = sparse::matching::matching(n, columns);
    ASSERT_TRUE(matched.done());
    const double entries = static_cast<double>(view.values.size());
    const sparse::RealCsc real_parts = *sparse::assemble_real(n, n, t, "test");
    const sparse::RealCscView real_view = real_parts.view();
    const auto real_matched = sparse::matching::matching(n, sparse::matching::columns_of(real_view));
    ASSERT_TRUE(real_matched.done());

    // Each case runs one piece of work with a meter, and checks its result
    // against the plain one when the meter never stopped it.
    struct Case {
        const char* what;
        double least;  // the work it counts at least
        std::function<bool(Meter&)> run;
    };
    const std::vector<Case> cases = {
        {"assembly", 7.0 * static_cast<double>(t.size()),
         [&](Meter& m) {
             auto a = sparse::assemble(n, n, t, "test", &m);
             return a.has_value() && same_bits(a->column_starts, plain->column_starts) &&
                    same_bits(a->row_indices, plain->row_indices) && same_bits(a->values, plain->values);
         }},
        {"columns", entries,
         [&](Meter& m) {
             const auto c = sparse::matching::columns_of(view, &m);
             return same_bits(c.starts, columns.starts) && same_bits(c.entries, columns.entries);
         }},
        // The costs, the duals' start and the first matches: four passes
        // (the last few thousand entries of which wait for the next count).
        {"matching", 3.5 * entries,
         [&](Meter& m) {
             const auto r = sparse::matching::matching(n, columns, &m);
             return r.done() && r->row_permutation == matched->row_permutation &&
                    same_bits(r->row_scaling, matched->row_scaling) &&
                    same_bits(r->column_scaling, matched->column_scaling);
         }},
        // A real matrix's matching, without the lists: their copy's count
        // and the matching's, and the lists' result.
        {"real matching", 4.5 * entries,
         [&](Meter& m) {
             const auto r = sparse::matching::matching(real_view, &m);
             return r.done() && r->row_permutation == real_matched->row_permutation &&
                    same_bits(r->row_scaling, real_matched->row_scaling) &&
                    same_bits(r->column_scaling, real_matched->column_scaling);
         }},
    };
    for (const Case& c : cases) {
        Index asked = 0;
        Meter never([&] { return ++asked, false; }, kStep);
        EXPECT_TRUE(c.run(never)) << c.what;
        EXPECT_GE(never.total(), c.least) << c.what;
        ASSERT_GE(asked, 4u) << c.what;
        for (Index k : {Index{1}, asked / 2, asked}) {
            Index questions = 0;
            Meter meter([&] { return ++questions >= k; }, kStep);
            c.run(meter);
            EXPECT_TRUE(meter.stopped()) << c.what << " " << k;
            EXPECT_EQ(questions, k) << c.what;
        }
    }
}
