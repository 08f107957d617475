// Triplet assembly: rows ascend, duplicates add up, indices out of range
// are refused.
#include <array>

#include <gtest/gtest.h>

#include "sparse/csc.hpp"

using sparse::Complex;
using sparse::Index;
using sparse::Triplet;

TEST(Assemble, SortsAndSumsDuplicates) {
    const std::vector<Triplet> t = {{2, 0, 1.0}, {0, 0, 2.0}, {2, 0, 3.0}, {1, 2, 4.0}, {1, 2, -4.0}};
    auto m = sparse::assemble(3, 3, t, "test");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->column_starts, (std::vector<Index>{0, 2, 2, 3}));
    EXPECT_EQ(m->row_indices, (std::vector<Index>{0, 2, 1}));
    EXPECT_EQ(m->values, (std::vector<Complex>{2.0, 4.0, 0.0}));
    EXPECT_TRUE(sparse::check_structure(m->view(), "test"));
}

TEST(Assemble, TripletsByRowGiveTheSameColumnsAsUnordered) {
    // Rows ascending (placed without a sort) with duplicates whose sum
    // depends on its order: (1e16 + 1) − 1e16 is 0 in triplet order, 1 in
    // another. Then the same triplets with the last row's moved first
    // (sorted per column): the same columns, bit for bit.
    const std::vector<Triplet> t = {{0, 1, 1e16}, {0, 1, 1.0}, {0, 3, 5.0}, {0, 1, -1e16}, {1, 0, 2.0},
                                    {1, 3, Complex(0.5, -1.0)}, {3, 1, 3.0}, {3, 0, 7.0}, {3, 1, 0.25}};
    auto m = sparse::assemble(4, 4, t, "test");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->column_starts, (std::vector<Index>{0, 2, 4, 4, 6}));
    EXPECT_EQ(m->row_indices, (std::vector<Index>{1, 3, 0, 3, 0, 1}));
    EXPECT_EQ(m->values, (std::vector<Complex>{2.0, 7.0, 0.0, 3.25, 5.0, Complex(0.5, -1.0)}));
    std::vector<Triplet> moved;
    for (std::size_t k = 0; k < t.size(); ++k) moved.push_back(t[(k + t.size() - 3) % t.size()]);
    auto u = sparse::assemble(4, 4, moved, "test");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->column_starts, m->column_starts);
    EXPECT_EQ(u->row_indices, m->row_indices);
    EXPECT_EQ(u->values, m->values);
    // From the real parts, on either path: the real parts of the same sums.
    for (const std::vector<Triplet>* list : std::array<const std::vector<Triplet>*, 2>{&t, &moved}) {
        auto r = sparse::assemble_real(4, 4, *list, "test");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->column_starts, m->column_starts);
        EXPECT_EQ(r->row_indices, m->row_indices);
        ASSERT_EQ(r->values.size(), m->values.size());
        for (std::size_t k = 0; k < r->values.size(); ++k) EXPECT_EQ(r->values[k], m->values[k].real());
    }
}

namespace {
std::string text_of(const Triplet& t) {
    return "a triplet at (" + std::to_string(t.row) + ", " + std::to_string(t.column) + ") lies outside a 3 × 4 matrix";
}
}  // namespace

TEST(Assemble, RefusesIndicesOutOfRange) {
    for (const Triplet& bad : {Triplet{3, 0, 1.0}, Triplet{0, 4, 1.0}}) {
        const std::vector<Triplet> t = {{0, 0, 1.0}, bad};
        auto m = sparse::assemble(3, 4, t, "the shifted matrix");
        ASSERT_FALSE(m);
        const auto* iv = m.error().as<error::InvalidValue>();
        ASSERT_NE(iv, nullptr);
        EXPECT_EQ(iv->what, "the shifted matrix");
        EXPECT_EQ(iv->reason, text_of(bad));
    }
}
