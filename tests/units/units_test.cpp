// Acceptance rules and display forms of the unit types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "units/units.hpp"

namespace {

// Checks which values the unit types accept and how accepted and refused ones are written.
// Wavelengths and frequencies come from factories that return either a value or an error, so each
// test first asserts which of the two it holds and only then reads it. Lengths are built directly
// and are only displayed here.
TEST(Wavelength, AcceptsExactlyPositiveFiniteValues) {
    const double tiny = std::numeric_limits<double>::denorm_min();
    const double big = std::numeric_limits<double>::max();
    for (double x : {tiny, big, 1.55, 1e-300}) {
        auto w = units::Wavelength::um(x);
        ASSERT_TRUE(w.has_value()) << x;
        // Exact equality is meant: the value must come back unchanged, even the smallest
        // subnormal.
        EXPECT_EQ(w->um(), x);
    }
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        const char* message;
    };
    const Case refused[] = {
        {0.0, "invalid wavelength: must be positive and finite, got 0 um"},
        {-0.0, "invalid wavelength: must be positive and finite, got -0 um"},
        {-1.0, "invalid wavelength: must be positive and finite, got -1 um"},
        {inf, "invalid wavelength: must be positive and finite, got inf um"},
        {-inf, "invalid wavelength: must be positive and finite, got -inf um"},
        {std::nan(""), "invalid wavelength: must be positive and finite, got NaN um"},
    };
    for (const auto& c : refused) {
        auto w = units::Wavelength::um(c.x);
        // Has to be an ASSERT, because the lines below read the error, which exists only in a
        // refused result.
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error().to_text(), c.message);
        EXPECT_EQ(w.error().as<error::InvalidValue>()->what, "wavelength");
        // Many at once: the first refused value's error.
        const double list[] = {1.55, c.x, -2.0};
        // The refused value sits between a good one and -2.0, which is refused too. For -1.0 the
        // message must therefore name -1, not -2.
        auto all = units::Wavelength::um_each(list);
        ASSERT_FALSE(all.has_value());
        EXPECT_EQ(all.error().to_text(), c.message);
    }
    const double good[] = {tiny, 1.55, big};
    const auto all = units::Wavelength::um_each(good).value();
    // Stops the test on a wrong count, so the loop can't index past the three inputs.
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].um(), good[i]);
}

TEST(Frequency, RuleAndForms) {
    auto f = units::Frequency::natural(1.0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->wavelength_um(), 1.0);
    EXPECT_EQ(f->to_text(), "1 c/um");
    // The debug form writes 1.0 where the display form writes 1.
    EXPECT_EQ(f->debug(), "Frequency(1.0)");
    auto z = units::Frequency::natural(0.0);
    ASSERT_FALSE(z.has_value());
    EXPECT_EQ(z.error().as<error::InvalidValue>()->what, "frequency");
    EXPECT_EQ(z.error().to_text(), "invalid frequency: must be positive and finite, got 0 c/um");
}

TEST(Length, Display) {
    EXPECT_EQ(units::Length{0.25}.to_text(), "0.25 um");
    // No range rule applies to a length, so NaN reaches the display and must be written out.
    EXPECT_EQ(units::Length{std::nan("")}.to_text(), "NaN um");
    auto a = units::Wavelength::um(1.5).value();
    auto b = units::Wavelength::um(2).value();
    EXPECT_EQ(units::debug({a, b}), "(Wavelength(1.5), Wavelength(2.0))");
}

}  // namespace
