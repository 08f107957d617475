// The parameter table: names, dependency order, cycles, evaluation and `with`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "expr/expr.hpp"

namespace {

using expr::Dim;
using expr::ParameterError;
using expr::Parameters;
using Defs = std::vector<std::pair<std::string, std::string>>;

// Goes through the scope because values() is indexed by slot, not by definition. The name must be
// in the scope, since the look-up is dereferenced directly.
double value(const Parameters& p, const std::string& name) { return p.values()[*p.scope().find(name)]; }

// Builds a table the test expects to be valid. ADD_FAILURE is used because the fatal gtest
// assertions need a function returning void. After a failure the caller gets the empty table, so
// the test goes on with the error already recorded.
Parameters made(const Defs& defs) {
    auto p = Parameters::make(defs);
    if (!p) {
        ADD_FAILURE() << p.error().name << ": " << p.error().message;
        return Parameters::none();
    }
    return std::move(*p);
}

TEST(Parameters, OrderValuesAndDimensions) {
    // b is given before the a it needs, so definition order and evaluation order must differ here.
    Parameters p = made({{"b", "a * 2"}, {"a", "1 um"}});
    // Fatal, because the next lines index the definitions.
    ASSERT_EQ(p.definitions().size(), 2u);
    // Slots 0 to 6 belong to the built-in names, so the first definition gets 7. Slots follow the
    // order of definition: b is 7 although a is evaluated before it.
    EXPECT_EQ(p.definitions()[0].slot, 7u);
    EXPECT_EQ(p.definitions()[0].text, "a * 2");
    // These are indices into definitions(): 1 is a, evaluated first, then 0 is b.
    EXPECT_EQ(p.order(), (std::vector<std::uint32_t>{1, 0}));
    // Lengths are held in micrometres, so 1 um is stored as 1 and b becomes 2.
    EXPECT_EQ(value(p, "a"), 1);
    EXPECT_EQ(value(p, "b"), 2);
    // The outer optional says whether the name is a parameter at all, the inner one whether its
    // dimension is known.
    EXPECT_EQ(p.dim("a"), std::optional<std::optional<Dim>>(Dim::of_length()));
    EXPECT_EQ(p.dim("b"), std::optional<std::optional<Dim>>(Dim::of_length()));
    // Seven built-in slots and the two parameters.
    EXPECT_EQ(p.values().size(), 9u);
    for (int k = 0; k < 7; ++k) EXPECT_EQ(p.values()[k], 0);
}

TEST(Parameters, LiteralZeroFitsAnyDimension) {
    // A bare 0 has no dimension of its own, so adding 1 nm to it is accepted. With "2" in its
    // place the sum is refused as a length added to a number.
    Parameters p = made({{"a", "0"}, {"b", "a + 1 nm"}});
    EXPECT_EQ(value(p, "b"), 0.001);
    auto da = p.dim("a");
    ASSERT_TRUE(da.has_value());
    // a is a parameter, so the outer optional is set, but its dimension stays open.
    EXPECT_FALSE(da->has_value());
    // x is in the scope as a coordinate, yet it isn't a parameter, so it gets the same empty
    // answer as the unknown q.
    EXPECT_FALSE(p.dim("x").has_value());
    EXPECT_FALSE(p.dim("q").has_value());

    Parameters c = made({{"a", "x + 1 nm"}});
    EXPECT_EQ(value(c, "a"), 0.001);  // the coordinates read 0
}

TEST(Parameters, OrderIsStableAndFollowsDependencies) {
    // Ties in definition order; each definition after everything it names.
    Parameters p = made({{"e", "d + c"}, {"d", "b * 2"}, {"c", "1 nm"}, {"b", "c + a"}, {"a", "3 nm"}, {"f", "7"}});
    // By index e is 0, d 1, c 2, b 3, a 4 and f 5. c and a need nothing, b follows both, then come
    // d and e. f also needs nothing but is defined last, so it stays last.
    EXPECT_EQ(p.order(), (std::vector<std::uint32_t>{2, 4, 3, 1, 0, 5}));
    // c is 0.001, a 0.003, b 0.004, d 0.008 and e 0.009. The expectation repeats the same
    // operations in the same order, so that rounding agrees and an exact comparison holds.
    EXPECT_EQ(value(p, "e"), (0.001 + 0.003) * 2 + 0.001);
}

TEST(Parameters, Refusals) {
    // The error's name is that of the definition at fault. It is empty for a cycle between several
    // parameters, which no single one causes.
    struct Case {
        Defs defs;
        ParameterError error;
    };
    // Each case has one expected error, so a case with several faults also fixes which check comes
    // first. A cycle message lists every parameter that can't be ordered, including one that only
    // depends on the cycle, such as c in a -> b -> a, while the arrows trace one cycle. z0 is not
    // listed, because it can be evaluated. Columns count from 1 within the parameter's own text.
    const Case cases[] = {
        {{{"a", "1"}, {"a", "2"}}, {"a", "\"a\" is defined twice"}},
        {{{"sin", "1"}}, {"sin", "\"sin\" is the expression language's own (a function, unit, constant or coordinate)"}},
        {{{"x", "1"}}, {"x", "\"x\" is the expression language's own (a function, unit, constant or coordinate)"}},
        {{{"piecewise", "1"}}, {"piecewise", "\"piecewise\" is the expression language's own (a function, unit, "
                                            "constant or coordinate)"}},
        {{{"um", "1"}}, {"um", "\"um\" is the expression language's own (a function, unit, constant or coordinate)"}},
        {{{"2x", "1"}}, {"2x", "\"2x\" isn't a name: a letter or _ followed by letters, digits and _"}},
        {{{"", "1"}}, {"", "\"\" isn't a name: a letter or _ followed by letters, digits and _"}},
        {{{"\xC2\xB5m", "1"}}, {"\xC2\xB5m", "\"\xC2\xB5m\" isn't a name: a letter or _ followed by letters, digits and _"}},
        {{{"a\"b", "1"}}, {"a\"b", "\"a\\\"b\" isn't a name: a letter or _ followed by letters, digits and _"}},
        // A name that is not UTF-8 is shown with U+FFFD in the message.
        {{{"a\xFF", "1"}}, {"a\xFF", "\"a\xEF\xBF\xBD\" isn't a name: a letter or _ followed by letters, digits and _"}},
        {{{"a", "a + 1"}}, {"a", "uses itself: a = a + 1"}},
        {{{"a", "b + 1"}, {"b", "2*a"}}, {"", "the parameters a and b use each other in a cycle: a -> b -> a"}},
        {{{"a", "b"}, {"b", "a"}, {"c", "a"}}, {"", "the parameters a, b and c use each other in a cycle: a -> b -> a"}},
        {{{"a", "a + b"}, {"b", "a"}}, {"", "the parameters a and b use each other in a cycle: a -> a"}},
        {{{"z0", "1"}, {"a", "c"}, {"b", "a"}, {"c", "b + z0"}},
         {"", "the parameters a, b and c use each other in a cycle: a -> c -> b -> a"}},
        {{{"a", "1/0"}}, {"a", "column 2: division by zero"}},
        {{{"b", "0"}, {"a", "ln(b)"}}, {"a", "column 1: the logarithm of 0, which isn't positive"}},
        {{{"a", "1 +"}}, {"a", "column 4: expected a number, a name or \"(\", found the end"}},
        {{{"a", "b + 1 nm"}, {"b", "2"}}, {"a", "column 3: can't add a length to a number"}},
        // A text that does not lex has no dependencies; its error comes from parsing.
        {{{"a", "b ! 2"}, {"b", "1"}}, {"a", "column 3: unexpected \"!\""}},
        // Names, then dependencies, then parsing in evaluation order, then evaluation.
        {{{"a", "b"}, {"b", "a"}, {"1c", "1"}}, {"1c", "\"1c\" isn't a name: a letter or _ followed by letters, digits and _"}},
        {{{"a", "1 +"}, {"b", "c"}, {"c", "b"}}, {"", "the parameters b and c use each other in a cycle: b -> c -> b"}},
        {{{"a", "ln(0)"}, {"b", "1 +"}}, {"b", "column 4: expected a number, a name or \"(\", found the end"}},
        {{{"a", "2 +"}, {"b", "a"}, {"c", "1 -"}}, {"a", "column 4: expected a number, a name or \"(\", found the end"}},
    };
    for (const auto& c : cases) {
        auto p = Parameters::make(c.defs);
        // Fatal, because error() may be read only when there is no value. The expected message
        // tells which case failed.
        ASSERT_FALSE(p.has_value()) << c.error.message;
        EXPECT_EQ(p.error().name, c.error.name);
        EXPECT_EQ(p.error().message, c.error.message);
    }
}

TEST(Parameters, WithFixesOneAndRecomputesItsUsers) {
    Parameters p = made({{"a", "1 um"}, {"b", "a * 2"}, {"c", "b / 2"}});
    // The number is taken in the internal unit, so 3 means 3 um here. That makes b 6 and c 3 in
    // the new table q.
    auto q = p.with("a", 3);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(value(*q, "b"), 6);
    EXPECT_EQ(value(*q, "c"), 3);
    EXPECT_EQ(value(p, "b"), 2);  // the original is unchanged
    EXPECT_TRUE(p.overrides().empty());

    // A chain of `with` keeps earlier overrides; a second one on the same name replaces it.
    auto r = q->with("c", 10);
    ASSERT_TRUE(r.has_value());
    // The override takes the place of c's own expression, which would give b / 2 = 3.
    EXPECT_EQ(value(*r, "c"), 10);
    EXPECT_EQ(value(*r, "b"), 6);
    auto s = r->with("a", 5);
    ASSERT_TRUE(s.has_value());
    // b has no override, so it follows the new a: 5 * 2 = 10.
    EXPECT_EQ(value(*s, "b"), 10);
    // c is still fixed by the earlier call; recomputed from b it would be 5.
    EXPECT_EQ(value(*s, "c"), 10);
    // One for a and one for c: the 5 replaced the 3 instead of being added beside it.
    EXPECT_EQ(s->overrides().size(), 2u);
}

TEST(Parameters, WithRefusals) {
    // ln(1) is 0, so the table builds, and b can fail only once a is changed.
    Parameters p = made({{"a", "1"}, {"b", "ln(a)"}});
    // The coordinate x is refused with the same words as the unknown q. In the last case 0 is a
    // valid value for a, and the error names b, whose recomputation fails.
    const std::pair<std::pair<const char*, double>, ParameterError> cases[] = {
        {{"x", 1}, {"x", "isn't a parameter"}},
        {{"q", 1}, {"q", "isn't a parameter"}},
        {{"a", std::nan("")}, {"a", "can't be set to NaN"}},
        {{"a", std::numeric_limits<double>::infinity()}, {"a", "can't be set to inf"}},
        {{"a", -std::numeric_limits<double>::infinity()}, {"a", "can't be set to -inf"}},
        {{"a", 0}, {"b", "column 1: the logarithm of 0, which isn't positive"}},
    };
    for (const auto& [call, error] : cases) {
        auto q = p.with(call.first, call.second);
        ASSERT_FALSE(q.has_value()) << call.first;
        EXPECT_EQ(q.error().name, error.name);
        EXPECT_EQ(q.error().message, error.message);
    }
}

TEST(Parameters, NoneIsTheEmptyTable) {
    // The table made from no definitions must match none() in every respect checked here.
    for (const Parameters& p : {Parameters::none(), made({})}) {
        // Only the seven built-in slots remain, all zero.
        EXPECT_EQ(p.values(), std::vector<double>(7, 0.0));
        EXPECT_EQ(p.scope().size(), 7u);
        EXPECT_TRUE(p.definitions().empty());
        EXPECT_TRUE(p.order().empty());
        EXPECT_TRUE(p.overrides().empty());
    }
}

TEST(Parameters, ScopeDefine) {
    auto scope = expr::Scope::make();
    EXPECT_EQ(scope.entries()[4].name, "s");
    EXPECT_EQ(scope.entries()[4].dim, Dim::of_length());
    EXPECT_EQ(scope.entries()[3].dim, Dim::number());
    auto slot = scope.define("_w2", Dim::of_angle());
    ASSERT_TRUE(slot.has_value());
    // The first slot after the built-ins, 0 to 6. The name also shows that a leading underscore
    // and a later digit are allowed.
    EXPECT_EQ(*slot, 7u);
    EXPECT_EQ(scope.find("_w2"), 7u);
    // Samples of each reserved group: coordinates, units, a constant and functions, with if among
    // the functions.
    for (const char* name : {"y", "z", "t", "s", "i", "j", "nm", "mm", "deg", "rad", "pi", "if", "atan2", "smoothstep",
                             "sinc", "clamp"}) {
        auto r = scope.define(name, std::nullopt);
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), std::string("\"") + name +
                                 "\" is the expression language's own (a function, unit, constant or coordinate)");
    }
    // The name was defined above, so this is a duplicate and not a reserved name, and the message
    // differs.
    EXPECT_EQ(scope.define("_w2", std::nullopt).error(), "\"_w2\" is defined twice");
    EXPECT_EQ(scope.define("a b", std::nullopt).error(),
              "\"a b\" isn't a name: a letter or _ followed by letters, digits and _");
    EXPECT_TRUE(scope.define("Sin", std::nullopt).has_value());  // names are case-sensitive
}

// Every parameter expression is parsed once; re-evaluation only runs programs.
TEST(Parameters, LongChainsAndWideTables) {
    Defs defs;
    defs.emplace_back("p0", "1 nm");
    // Each parameter adds 1 nm to the one before, so the last, p1999, is 2000 nm, or 2 um.
    for (int k = 1; k < 2000; ++k) defs.emplace_back("p" + std::to_string(k), "p" + std::to_string(k - 1) + " + 1 nm");
    // Defined last-first, so that every one waits for the next.
    std::reverse(defs.begin(), defs.end());
    // After the reversal p1999 comes first, and ordering has to follow a chain of 2000 definitions
    // back to p0.
    Parameters p = made(defs);
    // A tolerance is needed because 1999 additions of 0.001, which binary can't hold exactly,
    // gather rounding errors.
    EXPECT_NEAR(value(p, "p1999"), 2.0, 1e-12);
    auto q = p.with("p0", 1);
    ASSERT_TRUE(q.has_value());
    // p0 is now 1 um instead of 1 nm, and the 1999 steps of 0.001 add 1.999.
    EXPECT_NEAR(value(*q, "p1999"), 1 + 1.999, 1e-12);
}

}  // namespace
