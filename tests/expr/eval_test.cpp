// The compiled program and the evaluator: code layout, operation semantics,
// checked-mode errors, the nesting limit and the error function.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "expr/expr.hpp"
#include "expr/parse/ops.hpp"

namespace {

using expr::Scope;
using expr::parse::Expr;
using expr::parse::Opcode;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

// Values of the seven coordinates with t (slot 3) set.
std::vector<double> with_t(double t) {
    // The other coordinates stay 0, so an expression in t alone depends on nothing else. The
    // vector is indexed by slot, the same number a Load carries in arg.
    std::vector<double> v(Scope::builtins, 0.0);
    v[3] = t;
    return v;
}

// For texts expected to parse: a refusal is recorded as a failure together with its message. The
// expression is moved out of the result, so the caller owns it.
Expr parsed(const std::string& text) {
    auto e = Expr::parse(text, Scope::make());
    EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error().to_text());
    return std::move(*e);
}

TEST(Eval, IfCompilesToJumpsAndASelectBlock) {
    Expr e = parsed("if(t, 1, 2)");
    const auto& code = e.code();
    // The size is asserted before indexing. Jump arguments are absolute positions in the code:
    // JumpIfZero goes to 4, the else value, and the Jump after the then value goes to 5, one past
    // the last instruction, which ends the program.
    ASSERT_EQ(code.size(), 5u);
    EXPECT_EQ(code[0].opcode, Opcode::Load);
    EXPECT_EQ(code[0].arg, 3u);
    EXPECT_EQ(code[1].opcode, Opcode::JumpIfZero);
    EXPECT_EQ(code[1].arg, 4u);
    EXPECT_EQ(code[2].opcode, Opcode::Const);
    EXPECT_EQ(code[2].value, 1);
    EXPECT_EQ(code[3].opcode, Opcode::Jump);
    EXPECT_EQ(code[3].arg, 5u);
    EXPECT_EQ(code[4].opcode, Opcode::Const);
    EXPECT_EQ(code[4].value, 2);
    std::vector<std::uint32_t> columns;
    for (const auto& in : code) columns.push_back(in.column);
    // Both jumps carry the column of the "if" itself, 1, while the operands carry their own: t at
    // 4, 1 at 7 and 2 at 10.
    EXPECT_EQ(columns, (std::vector<std::uint32_t>{4, 1, 7, 1, 10}));
    const auto& block = e.block();
    // The block has no jumps: it computes the condition and both values, then Select reduces the
    // three to one.
    ASSERT_EQ(block.size(), 4u);
    EXPECT_EQ(block[0].opcode, Opcode::Load);
    EXPECT_EQ(block[1].opcode, Opcode::Const);
    EXPECT_EQ(block[2].opcode, Opcode::Const);
    EXPECT_EQ(block[3].opcode, Opcode::Select);
    EXPECT_EQ(e.slots(), std::vector<std::uint32_t>{3});

    EXPECT_EQ(e.run(with_t(1), true).value(), 1);
    EXPECT_EQ(e.run(with_t(0), true).value(), 2);
    // Negative zero compares equal to 0, so it takes the else value just as 0 does.
    EXPECT_EQ(e.run(with_t(-0.0), true).value(), 2);
    EXPECT_EQ(e.run(with_t(nan), true).value(), 1);  // NaN does not jump
}

TEST(Eval, SlotsAreDistinctAndAscendingAndColumnsFollowTheNodes) {
    Expr e = parsed("j + t*x/x + (i - t)");
    // t and x are each read twice but get one slot apiece.
    EXPECT_EQ(e.slots(), (std::vector<std::uint32_t>{0, 3, 5, 6}));
    // j t x * x / + i t - +, the subtraction at its "(".
    std::vector<std::uint32_t> columns;
    for (const auto& in : e.code()) columns.push_back(in.column);
    // Instructions stand in postfix order, so columns do not ascend: the first "+" at column 3
    // comes after the division at column 8, once both of its operands are there.
    EXPECT_EQ(columns, (std::vector<std::uint32_t>{1, 5, 7, 6, 9, 8, 3, 14, 18, 13, 11}));
}

TEST(Eval, BranchesAndPiecewise) {
    // In checked mode ln(-1) is an error, so getting 0 at t = -1 proves that the untaken branch
    // did not run.
    Expr guarded = parsed("if(t > 0, ln(t), 0)");
    EXPECT_EQ(guarded.run(with_t(-1), true).value(), 0);  // the logarithm is skipped
    EXPECT_EQ(guarded.run(with_t(2), true).value(), std::log(2.0));

    Expr steps = parsed("piecewise(t < 1, 10, t < 2, 20, 30)");
    // Conditions are tried in order and the first that holds wins: 1.5 fails t < 1, passes t < 2
    // and gives 20. NaN fails both comparisons and falls to the last value, 30.
    const std::pair<double, double> cases[] = {{0.5, 10}, {1.5, 20}, {2.5, 30}, {nan, 30}, {-inf, 10}};
    for (const auto& [t, want] : cases) EXPECT_EQ(steps.run(with_t(t), true).value(), want) << t;

    // The product after the if checks that every branch leaves its one value where the code goes
    // on. At t = 1, t > 0 holds and t > 1 does not, so 4 * 10 = 40.
    Expr nested = parsed("if(t > 0, if(t > 1, 3, 4), if(t < -1, 5, 6)) * 10");
    const std::pair<double, double> n[] = {{2, 30}, {1, 40}, {-2, 50}, {0, 60}};
    for (const auto& [t, want] : n) EXPECT_EQ(nested.run(with_t(t), true).value(), want) << t;
}

// The jump-free block, run with Select, gives the program's values: both
// compile the same tree.
double run_block(const Expr& e, const std::vector<double>& values) {
    namespace ops = expr::parse::ops;
    // Operand stack. The last operand is on top, so it is popped first, and the result overwrites
    // the first operand in place.
    std::vector<double> st;
    for (const auto& b : e.block()) {
        double x, y;
        switch (b.opcode) {
            case Opcode::Const: st.push_back(b.value); break;
            case Opcode::Load: st.push_back(values[b.arg]); break;
            case Opcode::Unary: st.back() = ops::unary(b.op, st.back()); break;
            case Opcode::Binary:
                y = st.back(), st.pop_back();
                st.back() = ops::binary(b.op, st.back(), y);
                break;
            case Opcode::TwoArg:
                y = st.back(), st.pop_back();
                st.back() = ops::two(b.op, st.back(), y);
                break;
            // For clamp(t, 0, 1) the stack holds t, 0, 1: y takes 1, x takes 0, and the call gets
            // t, 0, 1 in the order written.
            case Opcode::ThreeArg:
                y = st.back(), st.pop_back();
                x = st.back(), st.pop_back();
                st.back() = ops::three(b.op, st.back(), x, y);
                break;
            case Opcode::Select:
                // The stack holds condition, then value, else value. NaN differs from 0 and so
                // picks the then value, matching JumpIfZero, which does not jump on NaN.
                y = st.back(), st.pop_back();
                x = st.back(), st.pop_back();
                st.back() = st.back() != 0 ? x : y;
                break;
            default: ADD_FAILURE() << "a jump in the block";
        }
    }
    // A well-formed block leaves exactly one value. The test for an empty stack keeps back() from
    // being called on it after a failure.
    EXPECT_EQ(st.size(), 1u);
    return st.empty() ? 0 : st.back();
}

TEST(Eval, JumpFreeBlockAgreesWithTheProgram) {
    // The last text puts conditionals inside arguments and inside a condition. At t = 0 the max is
    // of 1 and clamp(0, -1, 3) = 0, and the inner if gives 1, which selects 4, so the result is 1
    // - 4 = -3.
    const char* texts[] = {
        "if(t, 1, 2)",
        "if(t > 0, if(t > 1, 3, 4), if(t < -1, 5, 6)) * 10",
        "piecewise(t < -1, t, t < 0, -t, t < 1, t^2, if(t < 2, 1 - t, 2 * t)) + 1",
        "max(if(t, t, 1), clamp(t, if(t > 0, 0, -1), 3)) - if(if(t, 0, 1), 4, 5)",
    };
    for (const char* text : texts) {
        Expr e = parsed(text);
        // The points include the thresholds -1, 0 and 1 themselves, both zeros and NaN, where a
        // strict comparison and a branch choice are easiest to get wrong.
        for (double t : {-3.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 1.5, 3.0, nan}) {
            // Run unchecked, because run_block applies the bare operations without any error
            // checks.
            const double want = e.run(with_t(t), false).value();
            const double got = run_block(e, with_t(t));
            EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << text << " at " << t;
        }
    }
}

struct Op {
    const char* text;
    double t;
    double want;
};

// Unfolded operations at run time, including NaN and infinite inputs, which
// pass through checked mode without error.
TEST(Eval, OperationSemantics) {
    // Halves round away from zero. min and max drop a NaN operand unless both are NaN, and clamp
    // turns NaN into its lower bound. The t^3 case fixes the grouping t * (t * t), since another
    // grouping may round differently. With equal edges smoothstep is a step: 0 below, 1 above.
    // Between the edges 0 and 2, t = 1 is halfway: 3 * 0.25 - 2 * 0.125 = 0.5.
    const Op cases[] = {
        {"round(t)", -2.5, -3},  {"round(t)", 2.5, 3},     {"round(t)", -0.4, -0.0}, {"floor(t)", -2.5, -3},
        {"ceil(t)", -2.5, -2},   {"abs(t)", -inf, inf},    {"sinc(t)", 0, 1},        {"sinc(t)", nan, nan},
        {"sinc(t)", 2, std::sin(2.0) / 2},                 {"t^3", 1.1, 1.1 * (1.1 * 1.1)},
        {"t^10", 1.1, 2.593742460100002},                  {"t^-2", 3, 1 / 9.0},
        {"t^0", nan, 1},         {"t^64", 2, 18446744073709551616.0},                 {"t^0.5", 2, std::pow(2.0, 0.5)},
        {"t^65", 1.1, std::pow(1.1, 65)},                  {"2^t", 3.5, std::pow(2.0, 3.5)},
        {"min(t, 1)", nan, 1},   {"max(t, 1)", nan, 1},    {"min(1, t)", nan, 1},    {"max(t, t)", nan, nan},
        {"min(t, 1)", -inf, -inf},                         {"clamp(t, 0, 1)", 2, 1}, {"clamp(t, 0, 1)", nan, 0},
        {"clamp(t, 0, 1)", -1, 0}, {"t < 1", nan, 0},      {"t != 1", nan, 1},       {"t == t", nan, 0},
        {"t >= 1", 1, 1},        {"t <= 0", 1, 0},          {"t > 0", -0.0, 0},       {"t + 1", inf, inf},
        {"t - t", inf, nan},     {"ln(t)", inf, inf},       {"atan2(t, -1)", 0, std::atan2(0.0, -1.0)},
        {"atan2(t, -1)", -0.0, -std::atan2(0.0, -1.0)},    {"erf(t)", inf, 1},       {"erf(t)", -inf, -1},
        {"smoothstep(0, 2, t)", 1, 0.5}, {"smoothstep(0, 2, t)", -1, 0}, {"smoothstep(0, 2, t)", 3, 1},
        {"smoothstep(1, 1, t)", 2, 1}, {"smoothstep(1, 1, t)", 0, 0}, {"smoothstep(0, 1, t)", nan, nan},
        {"-t", 0, -0.0},         {"tanh(t)", 1, std::tanh(1.0)}, {"log10(t)", 1000, 3},
    };
    for (const auto& c : cases) {
        Expr e = parsed(c.text);
        auto v = e.run(with_t(c.t), true);
        ASSERT_TRUE(v.has_value()) << c.text << " at " << c.t << ": " << v.error().to_text();
        // NaN is unequal to itself, so EXPECT_EQ could not confirm it.
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(*v)) << c.text << " at " << c.t;
        } else {
            EXPECT_EQ(*v, c.want) << c.text << " at " << c.t;
            // EXPECT_EQ takes 0 and -0 as equal; the sign bit tells them apart, as for
            // round(-0.4), which must give -0.
            EXPECT_EQ(std::signbit(*v), std::signbit(c.want)) << c.text << " at " << c.t;
        }
    }
}

// The column counts characters from 1 and points at the operator or function name that failed, not
// at its operand.
struct Failure {
    const char* text;
    double t;
    const char* message;
    unsigned column;
};

TEST(Eval, CheckedModeReportsTheOperationAtFault) {
    // Constant subtrees that fail, such as ln(0) and 1e300 * 1e300, still parse; their error
    // appears when the program runs. In t - 1e308 - 1e308 at 0 the first difference is finite, so
    // the second minus, at column 11, is blamed. The last case takes the else branch at t = 0 and
    // keeps the sign of -0 in its message.
    const Failure cases[] = {
        {"ln(t)", 0, "the logarithm of 0, which isn't positive", 1},
        {"2 + log10(t)", -1, "the logarithm of -1, which isn't positive", 5},
        {"sqrt(t)", -4, "sqrt of a negative number, -4", 1},
        {"asin(t)", 2, "2 is outside [-1, 1]", 1},
        {"acos(t)", -1.5, "-1.5 is outside [-1, 1]", 1},
        {"exp(t)", 1000, "1000 is outside the function's domain", 1},
        {"1/t", 0, "division by zero", 2},
        {"1/t", -0.0, "division by zero", 2},
        {"t/1e-300", 1e10, "overflows", 2},
        {"t^0.5", -8, "-8 to the power 0.5 isn't a number", 2},
        {"t^-1", 0, "0 to the power -1 isn't a number", 2},
        {"t*1e300", 1e10, "overflows", 2},
        {"(t + 1) * 1e308", 1, "overflows", 9},
        {"t - 1e308 - 1e308", 0, "overflows", 11},
        {"smoothstep(1, 1, t)", 1, "smoothstep's two edges are the same", 1},
        {"ln(0)", 0, "the logarithm of 0, which isn't positive", 1},
        {"1e300 * 1e300", 0, "overflows", 7},
        {"10^400", 0, "10 to the power 400 isn't a number", 3},
        {"if(t, 1, ln(-t))", 0, "the logarithm of -0, which isn't positive", 10},
    };
    for (const auto& c : cases) {
        Expr e = parsed(c.text);
        auto v = e.run(with_t(c.t), true);
        ASSERT_FALSE(v.has_value()) << c.text << " at " << c.t;
        EXPECT_EQ(v.error().message, c.message) << c.text;
        EXPECT_EQ(v.error().column, c.column) << c.text;
    }
}

// The same kinds of input that checked mode refuses give the floating-point result here: an
// infinity for ln(0) and 1/0, NaN for sqrt(-1) and for smoothstep at its two equal edges.
TEST(Eval, PlainModeComputesWithoutChecks) {
    EXPECT_EQ(parsed("ln(t)").run(with_t(0), false).value(), -inf);
    EXPECT_EQ(parsed("1/t").run(with_t(0), false).value(), inf);
    EXPECT_TRUE(std::isnan(parsed("sqrt(t)").run(with_t(-1), false).value()));
    EXPECT_TRUE(std::isnan(parsed("smoothstep(1, 1, t)").run(with_t(1), false).value()));
}

// For n = 3 this gives t*(t*(t)). Each left factor waits on the stack while the parentheses to its
// right are computed, so n factors need n values at once, and the result is t to the power n.
std::string nested_products(int n) {
    std::string s = "t";
    for (int k = 1; k < n; ++k) s = "t*(" + s + ")";
    return s;
}

TEST(Eval, NestingLimitOfSixtyFourValues) {
    const Scope scope = Scope::make();
    auto deep = Expr::parse(nested_products(65), scope);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "is nested too deeply: it needs more than 64 values at once");
    // The error concerns the expression as a whole and is placed at its first character.
    EXPECT_EQ(deep.error().column, 1u);

    auto fits = Expr::parse(nested_products(64), scope);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->run(with_t(1.0), true).value(), 1.0);
    // 64 factors of 2 give 2 to the power 64, which a double holds exactly, so equality is a fair
    // test.
    EXPECT_EQ(fits->run(with_t(2.0), true).value(), std::ldexp(1.0, 64));

    // A constant subtree folds away and needs no room.
    std::string ones = "1";
    // Ends with 100 ones nested to the right. Left unfolded they would need 100 values at once,
    // well over the limit; folded they leave the single constant 100.
    for (int k = 1; k < 100; ++k) ones = "1+(" + ones + ")";
    auto folded = Expr::parse(ones, scope);
    ASSERT_TRUE(folded.has_value());
    ASSERT_EQ(folded->code().size(), 1u);
    EXPECT_EQ(folded->code()[0].value, 100);

    // The jump-free block holds both values of an if: 2 + 63 values.
    auto in_block = Expr::parse("if(t, 1, " + nested_products(63) + ")", scope);
    // A product of 64 factors alone fits, as shown above, so these 63 are refused because of the
    // condition and the then value waiting beneath them in the block: 65 in all. With 62 factors
    // the total is exactly 64.
    ASSERT_FALSE(in_block.has_value());
    EXPECT_EQ(in_block.error().message, "is nested too deeply: it needs more than 64 values at once");
    EXPECT_TRUE(Expr::parse("if(t, 1, " + nested_products(62) + ")", scope).has_value());
}

TEST(Eval, ErrorFunction) {
    using expr::special::erf;
    EXPECT_EQ(erf(0.0), 0.0);
    // EXPECT_EQ would accept either zero, so the sign is checked by itself.
    EXPECT_TRUE(std::signbit(erf(-0.0)));
    EXPECT_EQ(erf(-10.0), -1.0);
    EXPECT_EQ(erf(6.5), 1.0);
    EXPECT_EQ(erf(inf), 1.0);
    EXPECT_TRUE(std::isnan(erf(nan)));
    // Both branches against the C library's erf: within a few units in the
    // last place (the series loses a little towards 3), odd, and monotonic
    // across the switch at 3.
    for (double x = -6.4; x <= 6.4; x += 0.0137) {
        const double want = std::erf(x);
        // The bound is relative to the expected value; the tiny added term keeps it above zero
        // should that value be 0.
        EXPECT_NEAR(erf(x), want, 1.2e-15 * std::fabs(want) + 1e-300) << x;
        // Oddness is tested exactly, without a tolerance.
        EXPECT_EQ(erf(-x), -erf(x)) << x;
    }
    // nextafter gives the closest double below 3, so this compares neighbours at the switch: a
    // small mismatch between the two branches must not make the function step down there.
    EXPECT_LE(erf(std::nextafter(3.0, 0.0)), erf(3.0));
    // Doubles between 0.5 and 1 are about 1.1e-16 apart, so these bounds allow roughly two steps
    // of error.
    EXPECT_NEAR(erf(3.0), 0.99997790950300141456, 3e-16);
    EXPECT_NEAR(erf(0.5), 0.52049987781304653768, 2.3e-16);
    // Folding uses the same function.
    auto folded = Expr::parse("erf(3)", Scope::make());
    ASSERT_TRUE(folded.has_value());
    // Equality is exact, since a folded constant from another implementation could differ in its
    // last digits.
    EXPECT_EQ(folded->code()[0].value, erf(3.0));
}

}  // namespace
