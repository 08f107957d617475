// Cell centres and the JSON form of a raster.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/write.hpp"
#include "raster/raster.hpp"

namespace {

// Checks that the step is only a target: the range is cut into round(range / step) equal cells, at
// least one, and the centres follow from the resulting width, not from the step.
TEST(Centres, DivideTheRangeIntoRoundedCounts) {
    // 1 / 0.3 is about 3.33, so 3 cells of width 1/3, with centres at 1/6, 1/2 and 5/6.
    auto c = raster::centres(0, 1, 0.3);
    ASSERT_TRUE(c.has_value());
    ASSERT_EQ(c->size(), 3u);
    EXPECT_DOUBLE_EQ((*c)[0], 1.0 / 6);
    EXPECT_DOUBLE_EQ((*c)[1], 0.5);
    EXPECT_DOUBLE_EQ((*c)[2], 5.0 / 6);
    EXPECT_EQ(raster::centres(0, 1, 0.4)->size(), 3u);  // 2.5 rounds away from zero
    // 1 / 5 rounds to 0, yet one cell covering the whole range remains.
    auto one = raster::centres(0, 1, 5);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], 0.5);
    // Exactly 10000 cells is the largest count accepted; the refusals below start just above it.
    EXPECT_EQ(raster::centres(0, 1, 1e-4)->size(), 10000u);
}

TEST(Centres, Refusals) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double lo, hi, step;
        const char* message;
    };
    // NaN compares false with everything, so both range and step need checks that fail on it. The
    // 9.99e-5 step gives 10010.01, reported as the rounded 10010.
    const Case cases[] = {
        {1, 1, 0.1, "invalid raster: the range 1 to 1 um is empty"},
        {2, 1, 0.1, "invalid raster: the range 2 to 1 um is empty"},
        {0, inf, 0.1, "invalid raster: the range 0 to inf um is empty"},
        {nan, 1, 0.1, "invalid raster: the range NaN to 1 um is empty"},
        {0, 1, 0, "invalid raster: the step must be positive, got 0 um"},
        {0, 1, nan, "invalid raster: the step must be positive, got NaN um"},
        {0, 1, -1, "invalid raster: the step must be positive, got -1 um"},
        {0, 1, 9.99e-5, "invalid raster: 10010 cells along one side is more than 10000"},
        // a step so small that the count overflows any integer is still refused cleanly
        {0, 1e300, 1e-300, "invalid raster: inf cells along one side is more than 10000"},
        {0, 1e10, 1e-10, "invalid raster: 100000000000000000000 cells along one side is more than 10000"},
    };
    for (const auto& c : cases) {
        auto r = raster::centres(c.lo, c.hi, c.step);
        // Stops the test here on a success, since the lines below read the error.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_text(), c.message);
        EXPECT_EQ(r.error().as<error::InvalidValue>()->what, "raster");
    }
}

TEST(Raster, JsonFormKeyOrderAndSinglePrecisionValues) {
    raster::Raster r;
    r.nx = 2;
    r.ny = 1;
    r.x0 = -1;
    r.x1 = 1;
    r.y0 = 0;
    r.y1 = 0.5;
    // Widened to double, 12.08f is about 12.0799999, so the writer must use the shortest digits
    // that identify the float. JSON has no NaN, hence null.
    r.values = {12.08f, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_EQ(json::to_text(r.to_json()), R"({"nx":2,"ny":1,"x0":-1,"x1":1,"y0":0,"y1":0.5,"values":[12.08,null]})");
}

}  // namespace
