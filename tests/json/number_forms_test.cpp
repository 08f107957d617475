// Numbers written by the JSON writer agree with the formatter's shortest
// round-trip form over every magnitude (the writer has a fast path for the
// common ones).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "text/text.hpp"

namespace {

// Checks json::write_number against text::num on random bit patterns, everyday sizes and whole
// numbers, in double and in float, expecting "null" for whatever isn't finite. The seed is fixed,
// so a failing value comes back on the next run.
TEST(NumberForms, WriterAgreesWithShortestForm) {
    std::mt19937_64 g(20261212);
    std::uniform_real_distribution<double> typical(-30, 30);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = g();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        const auto b32 = static_cast<std::uint32_t>(bits >> 7);
        float f;
        std::memcpy(&f, &b32, sizeof f);
        const double t = typical(g);
        // ldexp(1, k) - 1 gives whole numbers for k from 0 to 119: k = 3 gives 7. From k = 54 on
        // the minus one rounds away and leaves the power of two.
        for (double x : {d, t, std::ldexp(1.0, static_cast<int>(bits % 120)) - 1, std::round(t * 1e6)}) {
            std::string out;
            json::write_number(out, x);
            ASSERT_EQ(out, std::isfinite(x) ? text::num(x) : "null") << x;
        }
        for (float x : {f, static_cast<float>(t), static_cast<float>(std::ldexp(1.0, static_cast<int>(bits % 40)))}) {
            std::string out;
            json::write_number(out, x);
            ASSERT_EQ(out, std::isfinite(x) ? text::num(x) : "null") << x;
        }
    }
    for (double x : {0.0, -0.0, 1e-7, 5e-324, 9007199254740991.0, 9007199254740992.0, 1e300}) {
        std::string out;
        json::write_number(out, x);
        EXPECT_EQ(out, text::num(x));
    }
}

}  // namespace
