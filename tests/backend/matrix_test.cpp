// The matrix view: its checks and their messages, and grid positions.
#include <gtest/gtest.h>

#include "backend/matrix.hpp"

using backend::Complex;
using backend::Index;
using backend::Matrix;

TEST(Matrix, AcceptsWellFormedViews) {
    const std::vector<Index> empty_starts = {0};
    auto empty = Matrix::make(0, empty_starts, {}, {}, false);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->n, 0u);
    EXPECT_FALSE(empty->positions);
    const std::vector<Index> starts = {0, 2, 2, 3};  // column 1 empty; values are not inspected
    const std::vector<Index> rows = {0, 2, 1};
    const std::vector<Complex> values = {0.0, std::nan(""), 1.0};
    auto m = Matrix::make(3, starts, rows, values, true);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->symmetric);
}

TEST(Matrix, RefusesMalformedViews) {
    struct Case {
        Index n;
        std::vector<Index> starts, rows;
        Index values;
        std::string message;
    };
    const std::string starts3 = "a matrix of 3 columns needs 4 column starts from 0 to its ";
    const std::vector<Case> cases = {
        {3, {1, 2, 3, 4}, {0, 1, 2, 0}, 4, starts3 + "4 entries"},
        {3, {0, 1, 2, 3}, {0, 1, 2}, 2, starts3 + "2 entries"},
        {3, {0, 1, 2}, {0, 1}, 2, starts3 + "2 entries"},
        {3, {0, 3, 2, 5}, {0, 1, 2, 0, 1}, 5, "column 1's entries run from 3 to 2"},
        {3, {0, 2, 2, 2}, {2, 2}, 2, "column 0's rows must be below 3, ascending and distinct"},
        {3, {0, 1, 2, 3}, {0, 3, 1}, 3, "column 1's rows must be below 3, ascending and distinct"},
        {3, {0, 1, 2, 3}, {0, 1, 3}, 3, "column 2's rows must be below 3, ascending and distinct"},
        {2, {0, 2, 2}, {1, 0}, 2, "column 0's rows must be below 2, ascending and distinct"},
    };
    for (const Case& c : cases) {
        const std::vector<Complex> values(c.values, 1.0);
        auto m = Matrix::make(c.n, c.starts, c.rows, values, false);
        ASSERT_FALSE(m) << c.message;
        EXPECT_EQ(m.error().to_text(), "invalid backend: " + c.message);
    }
}

TEST(Matrix, PositionsNeedOneFinitePointPerUnknown) {
    const std::vector<Index> starts = {0, 1, 2};
    const std::vector<Index> rows = {0, 1};
    const std::vector<Complex> values = {1.0, 2.0};
    auto m = Matrix::make(2, starts, rows, values, false);
    ASSERT_TRUE(m);
    const std::vector<backend::Point> three = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    auto wrong = m->set_positions(three);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_text(), "invalid backend: a matrix of 2 unknowns needs 2 grid positions, got 3");
    const std::vector<backend::Point> nan = {{0, 0, 0}, {1, std::nan(""), 0}};
    auto bad = m->set_positions(nan);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_text(), "invalid backend: the grid position of unknown 1 must be finite, got (1, NaN, 0)");
    EXPECT_FALSE(m->positions);
    const std::vector<backend::Point> two = {{0, 0, 0}, {1, 0, 0}};
    ASSERT_TRUE(m->set_positions(two));
    EXPECT_EQ(m->positions->size(), 2u);
}
