// Number forms and template filling of the shared formatter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "text/text.hpp"

namespace {

// Pins the exact text the formatter gives for numbers, filled templates, byte amounts and lists of
// choices. Most tests walk a table of inputs and expected strings, and this row type is shared by
// the tables of plain, exponent and brief forms. Where a literal would be unwieldy, or a whole
// range is swept, the text is parsed back with strtod and must equal the starting double exactly.
// The tests share no state, so they can run in any order.
struct NumCase {
    double x;
    const char* expected;
};

TEST(TextNum, ShortestRoundTripWithoutExponent) {
    const double inf = std::numeric_limits<double>::infinity();
    // Comparing text rather than values lets the table tell -0.0 from 0.0, which compare equal as
    // doubles, and check NaN, which equals nothing. The sum 0.1 + 0.2 needs all 17 significant
    // digits, since fewer would read back as a different double.
    const NumCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {2.0, "2"},
        {-2.0, "-2"},
        {0.5, "0.5"},
        {1e-7, "0.0000001"},
        {1.55, "1.55"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123456.789, "123456.789"},
        {1e21, "1000000000000000000000"},
        {1.5e-10, "0.00000000015"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "NaN"},
};
    for (const auto& c : cases) EXPECT_EQ(text::num(c.x), c.expected) << c.expected;
}

TEST(TextNum, SmallestSubnormalIsWrittenInFull) {
    // The smallest subnormal is about 4.94e-324, and the single digit 5 at the 324th decimal place
    // is enough to identify it, hence 323 zeros before it.
    EXPECT_EQ(text::num(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(TextNum, LargestDoubleIsWrittenInFullAndReadsBack) {
    const double big = std::numeric_limits<double>::max();
    const std::string s = text::num(big);
    // The value is about 1.8e308, so its whole part has 309 digits. The first 17 are compared
    // literally, and the remaining 292 are covered by the length and by reading back.
    EXPECT_EQ(s.size(), 309u);
    EXPECT_EQ(s.substr(0, 17), "17976931348623157");
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), big);
}

TEST(TextNum, EveryFormReadsBackToTheSameDouble) {
    // Spread over the whole exponent range.
    for (double x = 1e-300; x < 1e300; x *= 7.3) {
        const std::string s = text::num(x);
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), x) << s;
        EXPECT_EQ(s.find('e'), std::string::npos) << s;
    }
}

TEST(TextNum, SinglePrecisionShortestForm) {
    // A float must keep its own shortest digits: widened to double first, 0.1f would print as
    // 0.10000000149011612.
    EXPECT_EQ(text::num(0.1f), "0.1");
    EXPECT_EQ(text::num(2.25f), "2.25");
    EXPECT_EQ(text::num(12.04f), "12.04");
}

TEST(TextForms, FixedScientificDebugComplexQuoted) {
    EXPECT_EQ(text::fixed(1.25, 1), "1.2");  // the exact binary value rounds half to even
    EXPECT_EQ(text::fixed(1.35, 1), "1.4");  // 1.35 is stored just above 1.35
    EXPECT_EQ(text::fixed(2.0, 2), "2.00");
    // A negative value that rounds to zero keeps its sign.
    EXPECT_EQ(text::fixed(-0.004, 2), "-0.00");
    EXPECT_EQ(text::sci(3.2e-5, 1), "3.2e-5");
    EXPECT_EQ(text::sci(1.0, 1), "1.0e0");
    EXPECT_EQ(text::sci(-45e11, 1), "-4.5e12");
    EXPECT_EQ(text::sci(std::nan(""), 1), "NaN");
    EXPECT_EQ(text::debug_num(2.0), "2.0");
    // The debug form changes to an exponent for very small and very large values, while a whole
    // number such as 2.0 keeps its decimal point.
    EXPECT_EQ(text::debug_num(1e-7), "1e-7");
    EXPECT_EQ(text::debug_num(1e16), "1e16");
    EXPECT_EQ(text::debug_num(0.25), "0.25");
    EXPECT_EQ(text::complex({1.0, -2.0}), "1-2i");
    EXPECT_EQ(text::complex({0.5, 0.25}), "0.5+0.25i");
    EXPECT_EQ(text::quoted("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
}

// The exponent form of the shortest digits, and the brief form of the checks
// that meet sizes far from the ordinary.
TEST(TextForms, ExponentAndBrief) {
    const double inf = std::numeric_limits<double>::infinity();
    const NumCase exponent[] = {{1e-8, "1e-8"},          {2.5e20, "2.5e20"}, {-3e-300, "-3e-300"}, {0.0, "0e0"},
                                {-0.0, "-0e0"},          {1.5, "1.5e0"},     {123.0, "1.23e2"},    {inf, "inf"},
                                {5e-324, "5e-324"},      {0.1 + 0.2, "3.0000000000000004e-1"}};
    for (const auto& c : exponent) EXPECT_EQ(text::exponent(c.x), c.expected) << c.expected;
    // Ordinary sizes keep their shortest digits; far larger or smaller ones get an exponent with
    // two decimals. The rows place the changes between 123456.5 and 1e9, and between 2.5e-7 and
    // 1e-6.
    const NumCase brief[] = {{0.0, "0"},         {1e-6, "0.000001"},  {123456.5, "123456.5"}, {1e9, "1.00e9"},
                             {1e300, "1.00e300"}, {-2.5e-7, "-2.50e-7"}, {-inf, "-inf"}};
    for (const auto& c : brief) EXPECT_EQ(text::brief(c.x), c.expected) << c.expected;
}

TEST(TextFormat, Templates) {
    using text::fmt;
    EXPECT_EQ(fmt("invalid {}: {}", "wavelength", "x"), "invalid wavelength: x");
    // Numbered and unnumbered places may be mixed in one template, which std::format refuses; {0}
    // reads the first argument again.
    EXPECT_EQ(fmt("{} x {0}", 4), "4 x 4");
    EXPECT_EQ(fmt("{} has {} ports but returned a {} x {2} S-matrix", "mmi", std::size_t{2}, std::size_t{4}),
              "mmi has 2 ports but returned a 4 x 4 S-matrix");
    EXPECT_EQ(fmt("{:.1} and {:.2}", 0.25, 1.0), "0.2 and 1.00");
    EXPECT_EQ(fmt("{:.1e}", 0.000032), "3.2e-5");
    EXPECT_EQ(fmt("{:?}", "say \"hi\""), "\"say \\\"hi\\\"\"");
    // The precision applies to the real and the imaginary part alike.
    EXPECT_EQ(fmt("{:.2}", std::complex<double>(1, 2)), "1.00+2.00i");
    EXPECT_EQ(fmt("{{}} {}", -3), "{} -3");
    EXPECT_EQ(fmt("{} {}", 1), "1 {}");  // a missing argument stays as written
    EXPECT_EQ(fmt("{", 1), "{");
    EXPECT_EQ(fmt("{} {}", true, std::uint64_t{18446744073709551615ull}), "true 18446744073709551615");
    // Zero padding of integers: to at least the width, the sign counted.
    EXPECT_EQ(fmt("{:04}-{:02}-{:02}", 7, std::size_t{12}, 123), "0007-12-123");
    // The sign takes one of the four places, so -7 gets two zeros. A width of 0, or one that is
    // not a number, pads nothing.
    EXPECT_EQ(fmt("{:04} {:01} {:00} {:0x}", -7, 5, 6, 8), "-007 5 6 8");
}

}  // namespace

TEST(Bytes, DecimalUnitsWithOneDecimal) {
    // The unit is chosen with rounding in mind: 999949 gives 999.9 kB, but 999960 would round to
    // 1000.0 kB and so moves up to 1.0 MB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {999, "999 bytes"},        {1000, "1.0 kB"},
        {1500, "1.5 kB"},        {999949, "999.9 kB"},      {999960, "1.0 MB"},
        {6500000000, "6.5 GB"},  {UINT64_MAX, "18.4 EB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(text::bytes(n), want) << n;
}

TEST(Bytes, AnAmountPastTheCountReadsMoreThanItsLargest) {
    // The largest count stands for an amount that may have overflowed, so it reads like no count
    // at all; one less is still an exact amount.
    const std::pair<std::optional<std::uint64_t>, const char*> cases[] = {
        {std::nullopt, "more than 18 EB"}, {UINT64_MAX, "more than 18 EB"},
        {UINT64_MAX - 1, "18.4 EB"},       {1500, "1.5 kB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(text::bytes_or_more(n), want);
}

TEST(TextForms, ChoicesAreListedWithOrBeforeTheLast) {
    const std::string_view abc[] = {"a", "b", "c"};
    // The number is how many of the three choices are passed, starting with none, which gives an
    // empty text.
    const std::pair<std::size_t, const char*> cases[] = {{0, ""}, {1, "a"}, {2, "a or b"}, {3, "a, b or c"}};
    for (const auto& [n, want] : cases) EXPECT_EQ(text::either(std::span(abc, n)), want) << n;
}
