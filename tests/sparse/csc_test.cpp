// Triplet assembly: rows ascend, duplicates add up, indices out of range
// are refused.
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
