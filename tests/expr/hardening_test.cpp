// Input from job files: overflowing literals, dimension powers beyond range,
// pathological nesting and length, and inputs a fuzzer found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expr/expr.hpp"

namespace {

using expr::Scope;
using expr::parse::Expr;

struct Refusal {
    std::string text;
    std::string message;
    unsigned column;
};

void expect_refusals(const std::vector<Refusal>& cases) {
    const Scope scope = Scope::make();
    for (const auto& c : cases) {
        auto e = Expr::parse(c.text, scope);
        ASSERT_FALSE(e.has_value()) << c.text.substr(0, 80);
        EXPECT_EQ(e.error().message, c.message) << c.text.substr(0, 80);
        EXPECT_EQ(e.error().column, c.column) << c.text.substr(0, 80);
    }
}

// A literal that overflows is refused, with or without a unit, instead of
// entering the program as infinity.
TEST(Hardening, OverflowingLiteralsAreRefused) {
    expect_refusals({
        {"1e400", "\"1e400\" is too large to be a number", 1},
        {"x + 1e400 nm", "\"1e400\" is too large to be a number", 5},
        {"1e306 mm", "1e306 mm is too large to be a number", 1},
        {"t * 1e10 nm^-100", "1e10 nm^-100 is too large to be a number", 5},
        {"1e200 deg^-100", "1e200 deg^-100 is too large to be a number", 1},
    });
    auto p = expr::Parameters::make(std::vector<std::pair<std::string, std::string>>{{"a", "2 * 1e999"}});
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().name, "a");
    EXPECT_EQ(p.error().message, "column 5: \"1e999\" is too large to be a number");
    // Large but finite ones stay.
    for (const char* text : {"1.7e308", "1e305 mm", "1e-5 nm^-100", "4.9e-324"})
        EXPECT_TRUE(Expr::parse(text, Scope::make()).has_value()) << text;
}

// Powers of a dimension are computed wide and refused beyond ±100; held in
// 8 bits they would wrap and let a wrong dimension pass its check.
TEST(Hardening, DimensionPowersDoNotWrap) {
    expect_refusals({
        {"x^60 * x^60", "length^60 times length^60 gives length^120: powers of a unit go from -100 to 100", 6},
        {"x^-60 / x^60", "length^-60 divided by length^60 gives length^-120: powers of a unit go from -100 to 100", 7},
        {"ln(x^100 * x^100 * x^56)", "length^100 times length^100 gives length^200: powers of a unit go from -100 to 100",
         10},
        {"1 deg^100 * 1 deg^28", "angle^100 times angle^28 gives angle^128: powers of a unit go from -100 to 100", 11},
        {"x * 1 deg^100 * deg", "length^1 angle^100 times an angle gives length^1 angle^101: powers of a unit go from "
                                "-100 to 100", 15},
    });
    auto edge = Expr::parse("x^50 * x^50 / 1 nm^100", Scope::make());
    ASSERT_TRUE(edge.has_value());
    EXPECT_TRUE(edge->dim()->is_number());
}

// Nesting is bounded before it can exhaust the call stack.
TEST(Hardening, DeepNestingIsRefused) {
    auto parens = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
    const std::string message = "is nested too deeply: more than 128 levels of parentheses, signs and exponents";
    expect_refusals({
        {parens(128), message, 129},
        {parens(40000), message, 129},
        {"t + " + std::string(5000, '-') + "1", message, 133},
        {"sin(" + parens(300) + ")", message, 132},
    });
    std::string powers = "1";
    for (int k = 0; k < 3000; ++k) powers += "^1";
    expect_refusals({{powers, message, 257}});
    EXPECT_TRUE(Expr::parse(parens(127), Scope::make()).has_value());
}

// Long flat expressions need no recursion: they compile and run.
TEST(Hardening, LongExpressionsCompileAndRun) {
    std::string sum = "t";
    for (int k = 0; k < 49999; ++k) sum += "+t";
    auto e = Expr::parse(sum, Scope::make());
    ASSERT_TRUE(e.has_value());
    std::vector<double> values(Scope::builtins, 0.0);
    values[3] = 1;
    EXPECT_EQ(e->run(values, true).value(), 50000);

    std::string constants = "1";
    for (int k = 0; k < 49999; ++k) constants += "*1";
    auto c = Expr::parse(constants, Scope::make());
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->code().size(), 1u);

    std::string args = "max(1";
    for (int k = 0; k < 40000; ++k) args += ",1";
    args += ")";
    expect_refusals({{args, "max takes 2 arguments, got 40001", 1}});
}

// One expression holds at most 100000 characters, counted after decoding.
TEST(Hardening, OverlongTextsAreRefused) {
    const std::string message = "is too long: an expression has at most 100000 characters";
    std::string spaces(99998, ' ');
    EXPECT_TRUE(Expr::parse(spaces + "t", Scope::make()).has_value());
    std::string micro;
    for (int k = 0; k < 50000; ++k) micro += "\xC2\xB5";  // 50000 characters in 100000 bytes
    EXPECT_EQ(Expr::parse(micro, Scope::make()).error().message, "unknown name \"" + micro + "\"");
    expect_refusals({
        {spaces + "1 + 1", message, 1},
        {micro + micro + "x", message, 1},
        {std::string(400001, '1'), message, 1},
    });
}

}  // namespace
