// The parser: precedence, units, dimensions, folding and its messages.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "expr/expr.hpp"

namespace {

using expr::Dim;
using expr::Scope;
using expr::parse::Expr;
using expr::parse::Opcode;

// "absent" stands for an expression without a dimension of its own, such as a bare 0, which fits
// any dimension. It is not the same as "a number".
std::string dim_text(const std::optional<Dim>& d) { return d ? d->name() : "absent"; }

// The value is in internal units: micrometres for lengths, radians for angles, and powers of
// these.
struct Folded {
    const char* text;
    double value;
    const char* dim;
};

// Constant expressions fold to one instruction whose value is exact.
TEST(Parse, FoldsConstantsWithTheirDimensions) {
    // Powers bind tighter than a leading minus, so -2^2 is -4, and group from the right, so 2^3^2
    // is 2^9 = 512. After a literal with a unit the power belongs to the unit: 2 nm^2 is 2 *
    // 0.001^2, while (2 nm)^2 squares the 2 as well. A zero written with a unit keeps its
    // dimension, but a product with a bare 0 has none. An angle and a number may be added, and the
    // sum is an angle.
    const Folded cases[] = {
        {"-2^2", -4, "a number"},
        {"2^-2", 0.25, "a number"},
        {"2^3^2", 512, "a number"},
        {"--3", 3, "a number"},
        {"+-+3", -3, "a number"},
        {"2*3+4*5", 26, "a number"},
        {"2*(3+4)*5", 70, "a number"},
        {"10-4-3", 3, "a number"},
        {"2**3", 8, "a number"},
        {"8/4/2", 1, "a number"},
        {"3 \xC3\x97 4 \xE2\x88\x92 2\xC2\xB7" "5", 2, "a number"},
        {"500 nm", 0.5, "a length"},
        {"3 mm", 3000, "a length"},
        {"2.5 um + 1 \xC2\xB5m", 3.5, "a length"},
        {"90 deg", 1.5707963267948966, "an angle"},
        {"2 rad", 2, "an angle"},
        {"nm", 0.001, "a length"},
        {"deg", 0.017453292519943295, "an angle"},
        {"5 * nm", 0.005, "a length"},
        {"2 nm^2", 2 * (0.001 * 0.001), "an area"},
        {"(2 nm)^2", (2 / 1000.0) * (2 / 1000.0), "an area"},
        {"1 mm^-1", 0.001, "an inverse length"},
        {"1 deg^2", 0.017453292519943295 * 0.017453292519943295, "angle^2"},
        {"3 nm^0", 3, "a number"},
        {"2 nm^(1+1)", 2 * (0.001 * 0.001), "an area"},
        {"1 nm^(1000 nm)", 0.001, "a length"},  // the power's own unit is not looked at
        {"0 + 2 nm", 0.002, "a length"},
        {"0 nm", 0, "a length"},
        {"0", 0, "absent"},
        {"0.0e5", 0, "absent"},
        {"-0", -0.0, "absent"},
        {"0 * 5 nm", 0, "absent"},
        {"pi", 3.141592653589793, "a number"},
        {"2 * pi * 500 nm", 2 * 3.141592653589793 * 0.5, "a length"},
        {"sin(30 deg)", 0.49999999999999994, "a number"},
        {"cos(60 deg)", std::cos(60 * 0.017453292519943295), "a number"},
        {"asin(1)", 1.5707963267948966, "an angle"},
        {"atan2(1 nm, 2 nm)", std::atan2(0.001, 0.002), "an angle"},
        {"sqrt(4 um^2)", 2, "a length"},
        {"sqrt(16 deg^2 / 1 um^4)", std::sqrt(16 * (0.017453292519943295 * 0.017453292519943295)),
         "length^-2 angle^1"},
        {"abs(-3 nm)", 0.003, "a length"},
        {"min(1 um, 300 nm)", 0.3, "a length"},
        {"max(0, 2 deg)", 2 * 0.017453292519943295, "an angle"},
        {"clamp(5 nm, 0, 3 nm)", 0.003, "a length"},
        {"smoothstep(0 nm, 2 nm, 1 nm)", 0.5, "a number"},
        {"1.1^10", 2.593742460100002, "a number"},
        {"2 > 1", 1, "a number"},
        {"1 nm >= 1 um", 0, "a number"},
        {"(1 == 1) + (1 != 1) + (2 <= 2) + (3 < 2)", 2, "a number"},
        {"if(0, 2 nm, 3 nm)", 0.003, "a length"},
        {"if(1, 2 nm, 0)", 0.002, "a length"},
        {"piecewise(0, 1, 1, 2, 3)", 2, "a number"},
        {"1 um * 1 deg / 1 deg", 1, "a length"},
        {"1 deg + 2", 0.017453292519943295 + 2, "an angle"},
    };
    const Scope scope = Scope::make();
    // run() takes one value for each built-in slot, though a folded constant reads none of them.
    const std::vector<double> values(Scope::builtins, 0.0);
    for (const auto& c : cases) {
        auto e = Expr::parse(c.text, scope);
        ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().to_text();
        // A single instruction shows that the whole expression was worked out while parsing. It is
        // fatal because code()[0] is read next.
        ASSERT_EQ(e->code().size(), 1u) << c.text << " did not fold";
        EXPECT_EQ(e->code()[0].opcode, Opcode::Const) << c.text;
        double v = e->code()[0].value;
        // Compared exactly, so the table spells out its arithmetic: 2 * (0.001 * 0.001) may differ
        // in the last bit from a literal 2e-6.
        EXPECT_EQ(v, c.value) << c.text;
        // -0.0 equals 0.0, so the comparison above can't tell them apart; this one checks that
        // "-0" keeps its sign.
        EXPECT_EQ(std::signbit(v), std::signbit(c.value)) << c.text;
        EXPECT_EQ(dim_text(e->dim()), c.dim) << c.text;
        // Running the program must give the folded value back unchanged.
        EXPECT_EQ(e->run(values, true).value(), v) << c.text;
    }
}

// The instruction count shows how much of the expression was folded and how much is left to run.
struct Kind {
    const char* text;
    const char* dim;
    std::size_t instructions;
};

// Expressions over the coordinates keep their shape and get their dimensions.
TEST(Parse, DimensionsOfExpressionsOverNames) {
    // Each name, constant and operator is one instruction: x^2 is x, 2 and the power. Constant
    // parts fold first, so (x*y)^(1/2) takes 5, not 7. A choice adds two more: in if(x > 0, 1 um,
    // 0) the condition takes 3, the values 2 and the if 2, which makes 7. The piecewise has two
    // choices: 6 for conditions, 3 for values and 4 for the choices give 13. 0 / x isn't
    // simplified away; it only loses its dimension.
    const Kind cases[] = {
        {"x^2", "an area", 3},
        {"(x*x)^0.5", "a length", 5},
        {"x^-1", "an inverse length", 3},
        {"(x*y)^(1/2)", "a length", 5},
        {"x/y", "a number", 3},
        {"t^t", "a number", 3},
        {"0 / x", "absent", 3},
        {"x * 0", "absent", 3},
        {"-x", "a length", 2},
        {"if(x > 0, 1 um, 0)", "a length", 7},
        {"if(t, 0, 2 deg)", "an angle", 5},
        {"piecewise(t < 1, 1, t < 2, 2, 3)", "a number", 13},
        {"x + y * 2 - s", "a length", 7},
        {"sin(t)", "a number", 2},
        {"atan(t)", "an angle", 2},
        {"floor(x / 1 nm)", "a number", 4},
        {"clamp(x, 0, 1 um)", "a length", 4},
        {"2 * (x + 1 nm)", "a length", 5},
        {"(i + j) * deg", "an angle", 5},
    };
    const Scope scope = Scope::make();
    for (const auto& c : cases) {
        auto e = Expr::parse(c.text, scope);
        ASSERT_TRUE(e.has_value()) << c.text << ": " << e.error().to_text();
        EXPECT_EQ(dim_text(e->dim()), c.dim) << c.text;
        // A smaller count would mean that something depending on a coordinate was folded, a larger
        // one that a constant part was not.
        EXPECT_EQ(e->code().size(), c.instructions) << c.text;
    }
}

// The column counts from 1. When the text ends too early it is one past the last character, as in
// "1 +", reported at column 4.
struct Refusal {
    const char* text;
    const char* message;
    unsigned column;
};

// An error is placed at the part it blames: the operator for a mismatch between its operands, the
// function's name for a wrong number of arguments, and the argument itself when its dimension
// doesn't fit. An argument that is an operation is placed at its operator, so cos(x^2) is reported
// at column 6, the ^.
TEST(Parse, RefusalsWithMessagesAndColumns) {
    // A unit may follow only a literal number, so "2 x" and "(1) nm" end at an unexpected name.
    // Comparisons don't chain. Division by a constant zero is refused while parsing, also when the
    // zero has a unit, a minus sign or comes from folding 1 - 1. In the last case the final pair,
    // x and 3, is reported at column 23, not the earlier mismatch between 1 and x.
    const Refusal cases[] = {
        {"", "is empty", 1},
        {"   ", "is empty", 1},
        {"1 2", "expected an operator or the end, found \"2\"", 3},
        {"2 x", "expected an operator or the end, found \"x\"", 3},
        {"(1) nm", "expected an operator or the end, found \"nm\"", 5},
        {"t < 1 < 2", "expected an operator or the end, found \"<\"", 7},
        {"1 + 2 nm", "can't add a length to a number", 3},
        {"x - 1 deg", "can't subtract an angle from a length", 3},
        {"2 nm - 1 deg", "can't subtract an angle from a length", 6},
        {"x < 1", "can't compare a length with a number", 3},
        {"1 deg >= x^2", "can't compare an angle with an area", 7},
        {"x / 0", "division by zero", 3},
        {"x / (1 - 1)", "division by zero", 3},
        {"1 / 0 nm", "division by zero", 3},
        {"t / -0", "division by zero", 3},
        {"0 / 0", "division by zero", 3},
        {"2^3 nm", "an exponent must be a number, not a length", 3},
        {"x^x", "an exponent must be a number, not a length", 3},
        {"t^(2 deg)", "an exponent must be a number, not an angle", 3},
        {"x^0.5", "a length to the power 0.5 isn't a whole power of a unit", 3},
        {"x^101", "a length to the power 101 isn't a whole power of a unit", 3},
        {"(1 deg)^-101", "an angle to the power -101 isn't a whole power of a unit", 9},
        {"x^t", "a length can be raised only to a constant power, its dimension depends on it", 3},
        {"x^-t", "a length can be raised only to a constant power, its dimension depends on it", 3},
        {"2 nm^x", "a unit's power must be a constant", 5},
        {"2 nm^101", "a unit's power must be a whole number, not 101", 5},
        {"2 nm^0.5", "a unit's power must be a whole number, not 0.5", 5},
        {"sin", "sin is a function: sin(...)", 1},
        {"1 + if", "if is a function: if(...)", 5},
        {"piecewise + 1", "piecewise is a function: piecewise(...)", 1},
        {"foo", "unknown name \"foo\"", 1},
        {"x + \xC2\xB5", "unknown name \"\xC2\xB5\"", 5},
        {"foo(1)", "unknown function \"foo\"", 1},
        {"x(1)", "unknown function \"x\"", 1},
        {"sin(1, 2)", "sin takes 1 argument, got 2", 1},
        {"atan2(1)", "atan2 takes 2 arguments, got 1", 1},
        {"1 + clamp(1, 2)", "clamp takes 3 arguments, got 2", 5},
        {"if(1, 2)", "if takes 3 arguments, got 2", 1},
        {"piecewise(1, 2)", "piecewise takes conditions and values in pairs and a last value, an odd number of at "
                            "least 3 arguments, got 2", 1},
        {"piecewise(1)", "piecewise takes conditions and values in pairs and a last value, an odd number of at "
                         "least 3 arguments, got 1", 1},
        {"sin(1", "expected \",\" or \")\", found the end", 6},
        {"max(1; 2)", "unexpected \";\"", 6},
        {"(1 2)", "expected \")\", found \"2\"", 4},
        {"(1", "expected \")\", found the end", 3},
        {"1 +", "expected a number, a name or \"(\", found the end", 4},
        {"*2", "expected a number, a name or \"(\", found \"*\"", 1},
        {"sin()", "expected a number, a name or \"(\", found \")\"", 5},
        {"1 + <= 2", "expected a number, a name or \"(\", found \"<=\"", 5},
        {"sin(2 nm)", "sin takes an angle or a number, not a length", 5},
        {"cos(x^2)", "cos takes an angle or a number, not an area", 6},
        {"sinc(1 deg^2)", "sinc takes an angle or a number, not angle^2", 6},
        {"ln(x)", "ln takes a number, not a length", 4},
        {"asin(30 deg)", "asin takes a number, not an angle", 6},
        {"sqrt(x)", "sqrt of a length has no unit", 6},
        {"sqrt(x*deg)", "sqrt of length^1 angle^1 has no unit", 7},
        {"atan2(1 nm, 2)", "atan2 takes two of a kind, not a length and a number", 13},
        {"min(1 deg, (x))", "min takes two of a kind, not an angle and a length", 12},
        {"clamp(x, 0, 1)", "clamp takes three of a kind, not a length and a number", 13},
        {"smoothstep(x, t, 1 nm)", "smoothstep takes three of a kind, not a length and a number", 15},
        {"if(1, 2 nm, 3 deg)", "the two values of an if must be of a kind, not a length and an angle", 13},
        {"if(t, x, t)", "the two values of an if must be of a kind, not a length and a number", 10},
        {"piecewise(t, 1, t, x, 3)", "the two values of an if must be of a kind, not a length and a number", 23},
    };
    const Scope scope = Scope::make();
    for (const auto& c : cases) {
        auto e = Expr::parse(c.text, scope);
        // Fatal, because the error is read next and exists only when parsing failed.
        ASSERT_FALSE(e.has_value()) << c.text;
        // The full wording is compared, so rewording a message in the parser means changing this
        // table too.
        EXPECT_EQ(e.error().message, c.message) << c.text;
        EXPECT_EQ(e.error().column, c.column) << c.text;
    }
}

// A function argument fitting its rule, an angle to sin and a zero anywhere.
TEST(Parse, ArgumentRulesAcceptWhatTheyShould) {
    // x/x cancels to a number, 0 * x has no dimension and so fits ln, and the root of x^4 is an
    // area. Numbers and angles count as one kind, which lets clamp(0, 1, deg) and if(x, t, 1 deg)
    // through; the latter also shows that a condition may be a length.
    const char* ok[] = {"sin(x/x)", "tan(1 deg)", "sinc(0)", "ln(0 * x)", "exp(t)", "sqrt(x^4)", "sqrt(0)",
                        "abs(x^3)", "atan2(0, x)", "min(x, 0)", "clamp(0, x, y)", "clamp(0, 1, deg)",
                        "if(x, t, 1 deg)", "x^0", "1 deg^-2 * 2 deg^2"};
    const Scope scope = Scope::make();
    for (const char* text : ok) EXPECT_TRUE(Expr::parse(text, scope).has_value()) << text;
}

// Non-finite folding results are left for the checked evaluator to report.
TEST(Parse, NonFiniteResultsAreNotFolded) {
    const Scope scope = Scope::make();
    // ln(0) is minus infinity, sqrt(-1) is NaN, and the other two pass the largest double, about
    // 1.8e308. All of them still parse, unlike a division by a constant zero.
    for (const char* text : {"ln(0)", "1e300 * 1e300", "sqrt(-1)", "10^400"}) {
        auto e = Expr::parse(text, scope);
        ASSERT_TRUE(e.has_value()) << text;
        // More than one instruction means the operation is still there to run, so its failure can
        // be reported at evaluation. A folded infinity or NaN would hide where it came from.
        EXPECT_GT(e->code().size(), 1u) << text;
    }
}

TEST(Parse, DimensionNames) {
    // The first number is the power of length, the second that of angle. Common dimensions have
    // names of their own. Once both powers are non-zero each is written out, even a power of 1.
    const std::pair<Dim, const char*> cases[] = {
        {{0, 0}, "a number"},    {{0, 1}, "an angle"},          {{0, -2}, "angle^-2"},  {{1, 0}, "a length"},
        {{2, 0}, "an area"},     {{-1, 0}, "an inverse length"}, {{3, 0}, "length^3"}, {{-2, 0}, "length^-2"},
        {{1, 1}, "length^1 angle^1"}, {{-1, 2}, "length^-1 angle^2"},
    };
    for (const auto& [d, name] : cases) EXPECT_EQ(d.name(), name);
}

TEST(Parse, CompatibilityAndMerge) {
    const std::optional<Dim> none;
    const Dim len{1, 0}, ang_len{1, 1}, ang2_len{1, 2}, area{2, 0};
    // An absent dimension fits whatever it meets.
    EXPECT_TRUE(expr::compatible(none, area));
    // Angles may mix with plain numbers, so a length fits a length times an angle: the powers of
    // length agree and one side has no angle.
    EXPECT_TRUE(expr::compatible(len, ang_len));
    // Both sides have an angle here, but to different powers, so they don't fit.
    EXPECT_FALSE(expr::compatible(ang_len, ang2_len));
    // Different powers of length don't fit.
    EXPECT_FALSE(expr::compatible(len, area));
    // With nothing known, the result stays absent.
    EXPECT_EQ(expr::merge({none, none}), none);
    // Absent entries are passed over, and of the two that fit, the one with the angle is kept.
    EXPECT_EQ(expr::merge({none, len, ang_len}), ang_len);
    // The same result in the other order: the angle is kept because it is there, not because it
    // came last.
    EXPECT_EQ(expr::merge({ang_len, len}), ang_len);
    EXPECT_EQ(expr::merge({len, none}), len);
}

}  // namespace
