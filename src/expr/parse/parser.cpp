// src/expr/parse/parser.cpp — the parser: typed trees, dimension checks and constant folding.
#include "expr/parse/parser.hpp"

#include <cmath>
#include <limits>

#include "error/error.hpp"
#include "expr/parse/names.hpp"
#include "expr/parse/ops.hpp"
#include "text/text.hpp"

namespace expr::parse {

namespace {

// Recursive-descent parser that turns the token list into a typed tree, checking dimensions and
// folding constants as each node is added. Precedence is the call order: expr() for comparisons
// calls sum(), then product(), unary(), power() and primary(), which returns to expr() for
// parentheses and, through call(), for arguments. The methods share the token position, the tree
// and the nesting depth. Operands are added before the node that uses them, and the first error
// ends the parse with its column.
std::unexpected<ExprError> fail(std::uint32_t column, std::string message) {
    return std::unexpected(ExprError::at(column, std::move(message)));
}

// Formats a message out of line: the parser recurses once per level of
// nesting, and its frames stay small when no formatting is inlined into them.
template <class... A>
[[gnu::noinline, gnu::cold]] std::unexpected<ExprError> failf(std::uint32_t column, std::string_view tmpl,
                                                              const A&... args) {
    return std::unexpected(ExprError::at(column, text::fmt(tmpl, args...)));
}

bool is_symbol(const Token& t, char op) { return t.kind == TokenKind::Symbol && t.op == op; }

// How a token is named in "found {}" messages.
std::string found(const Token& t) { return t.kind == TokenKind::End ? std::string("the end") : text::quoted(t.text); }

// Infinity counts as whole and NaN does not, so callers also bound the magnitude before they cast.
bool whole(double v) { return v == std::trunc(v); }

// A dimension as a message argument, named only when the message is built.
struct Noun {
    std::optional<Dim> dim;
    std::string to_text() const { return name(dim); }
};

}  // namespace

std::string name(const std::optional<Dim>& dim) { return dim ? dim->name() : std::string("a zero"); }

// The returned Ref is an index, so it still names its node after later additions; a C++ reference
// to a node should not be kept across a call of add().
Ref Tree::add(Typed t) {
    TAV_ASSERT(nodes.size() < std::numeric_limits<Ref>::max(), "an expression tree holds fewer than 2^32 nodes");
    nodes.push_back(std::move(t));
    return static_cast<Ref>(nodes.size() - 1);
}

// Looks at the node itself and computes nothing: a subtree counts as constant only once fold() has
// turned its root into a Const.
std::optional<double> Tree::constant(Ref r) const {
    if (const auto* c = std::get_if<Const>(&nodes[r].node)) return c->value;
    return std::nullopt;
}

// The End token at the back is what take() comes to rest on, so the parser can't step off the
// list.
Parser::Parser(std::vector<Token> tokens, const Scope& scope) : tokens_(std::move(tokens)), scope_(scope) {
    TAV_ASSERT(!tokens_.empty() && tokens_.back().kind == TokenKind::End, "a token list ends with its End token");
}

// Stays on the last token instead of moving past it.
void Parser::take() {
    if (pos + 1 < tokens_.size()) ++pos;
}

// Consumes the token only if it matches; otherwise the position is unchanged and the error points
// at the token that was found.
std::expected<void, ExprError> Parser::expect(char op, std::string_view description) {
    if (is_symbol(current(), op)) {
        take();
        return {};
    }
    return failf(current().column, "expected {}, found {}", description, found(current()));
}

// Replaces the node in place by its value when all its operands are constants, keeping its Ref,
// column and dimension. Looking one level down is enough because operands were folded when they
// were added. For "2 + 3" the sum node becomes Const 5, while the nodes of 2 and 3 stay in the
// tree with nothing pointing at them. Name and If nodes pass through unchanged.
Ref Parser::fold(Ref r) {
    Typed& t = tree_[r];
    std::optional<double> v;
    if (const auto* u = std::get_if<Unary>(&t.node)) {
        auto a = tree_.constant(u->arg);
        if (a) v = ops::unary(u->op, *a);
    } else if (const auto* b = std::get_if<Binary>(&t.node)) {
        auto x = tree_.constant(b->left), y = tree_.constant(b->right);
        if (x && y) v = ops::binary(b->op, *x, *y);
    } else if (const auto* f = std::get_if<TwoArg>(&t.node)) {
        auto x = tree_.constant(f->first), y = tree_.constant(f->second);
        if (x && y) v = ops::two(f->op, *x, *y);
    } else if (const auto* g = std::get_if<ThreeArg>(&t.node)) {
        auto x = tree_.constant(g->first), y = tree_.constant(g->second), z = tree_.constant(g->third);
        if (x && y && z) v = ops::three(g->op, *x, *y, *z);
    }
    // A non-finite result stays unfolded: the checked evaluator reports it.
    if (v && std::isfinite(*v)) tree_[r].node = Const{*v};
    return r;
}

Ref Parser::binary(std::uint8_t op, Ref left, Ref right, std::optional<Dim> dim, std::uint32_t column) {
    return fold(tree_.add(Typed{Binary{op, left, right}, column, dim}));
}

// Builds one "if" from values that are already parsed, so both are checked even when the condition
// is constant and only one is kept.
Parser::Result Parser::branch(Ref condition, Ref then_value, Ref else_value, std::uint32_t column) {
    const auto& dt = tree_[then_value].dim;
    const auto& de = tree_[else_value].dim;
    if (!compatible(dt, de))
        return failf(tree_[else_value].column, "the two values of an if must be of a kind, not {} and {}", Noun{dt},
                     Noun{de});
    // The chosen value is returned as it is, with its own column and dimension, and no If node is
    // added.
    if (auto c = tree_.constant(condition)) return *c != 0 ? then_value : else_value;  // NaN counts as not 0
    auto dim = merge({dt, de});
    return tree_.add(Typed{If{condition, then_value, else_value}, column, dim});
}

// Takes at most one comparison, so comparisons don't chain: in "(a < b < c)" the second "<" is
// left over and the closing parenthesis is reported as missing there. The result is a plain
// number, 1 or 0, whatever was compared.
Parser::Result Parser::expr() {
    auto left = sum();
    if (!left) return left;
    const Token& t = current();
    // Operator codes start at 0, so -1 can mark that no comparison follows.
    int code = -1;
    switch (t.kind) {
        case TokenKind::Symbol:
            if (t.op == '<') code = ops::Less;
            else if (t.op == '>') code = ops::Greater;
            break;
        case TokenKind::LessEqual: code = ops::LessEqual; break;
        case TokenKind::GreaterEqual: code = ops::GreaterEqual; break;
        case TokenKind::Equal: code = ops::Equal; break;
        case TokenKind::NotEqual: code = ops::NotEqual; break;
        default: break;
    }
    if (code < 0) return left;
    const std::uint32_t column = t.column;
    take();
    auto right = sum();
    if (!right) return right;
    const auto& dl = tree_[*left].dim;
    const auto& dr = tree_[*right].dim;
    if (!compatible(dl, dr)) return failf(column, "can't compare {} with {}", Noun{dl}, Noun{dr});
    return binary(static_cast<std::uint8_t>(code), *left, *right, Dim::number(), column);
}

// The loop makes the operators left-associative by using each result as the next left operand: "10
// - 4 - 3" is (10 - 4) - 3 = 3. Each node takes the column of its operator.
Parser::Result Parser::sum() {
    auto left = product();
    if (!left) return left;
    while (is_symbol(current(), '+') || is_symbol(current(), '-')) {
        const bool plus = current().op == '+';
        const std::uint32_t column = current().column;
        take();
        auto right = product();
        if (!right) return right;
        // These references point into the tree, which binary() extends; merge() has read them by
        // the time that call begins.
        const auto& dl = tree_[*left].dim;
        const auto& dr = tree_[*right].dim;
        if (!compatible(dl, dr)) {
            return plus ? failf(column, "can't add {} to {}", Noun{dr}, Noun{dl})
                        : failf(column, "can't subtract {} from {}", Noun{dr}, Noun{dl});
        }
        left = binary(plus ? ops::Add : ops::Sub, *left, *right, merge({dl, dr}), column);
    }
    return left;
}

Parser::Result Parser::product() {
    auto left = unary();
    if (!left) return left;
    while (is_symbol(current(), '*') || is_symbol(current(), '/')) {
        const bool times = current().op == '*';
        const std::uint32_t column = current().column;
        take();
        auto right = unary();
        if (!right) return right;
        const auto dl = tree_[*left].dim;
        const auto dr = tree_[*right].dim;
        if (!times) {
            auto c = tree_.constant(*right);
            // The second test catches a divisor that is zero without being a constant. In "1 / (0
            // * x)" the bare 0 has no dimension, so the product has none either, and it can't be
            // folded because x is a slot.
            if ((c && *c == 0) || (dl && !dr)) return fail(column, "division by zero");
        }
        // Stays absent if either operand has no dimension, so zero times a length is still a zero
        // without a unit.
        std::optional<Dim> dim;
        if (dl && dr) {
            // Powers in wide integers, refused beyond the range a dimension holds.
            const long long l = times ? dl->length + dr->length : dl->length - dr->length;
            const long long a = times ? dl->angle + dr->angle : dl->angle - dr->angle;
            dim = Dim::from_powers(l, a);
            if (!dim) {
                return failf(column, "{} {} {} gives {}: powers of a unit go from -{} to {}", Noun{*dl},
                             times ? "times" : "divided by", Noun{*dr}, Dim::name_of(l, a), Dim::max_power,
                             Dim::max_power);
            }
        }
        left = binary(times ? ops::Mul : ops::Div, *left, *right, dim, column);
    }
    return left;
}

// Each parenthesis, minus sign and exponent comes through here once per level, so counting in this
// one place bounds the recursion of the whole parser. The destructor of Level lowers the count on
// every return, errors included. Leading plus signs are skipped in a loop and use no levels.
Parser::Result Parser::unary() {
    struct Level {
        int& depth;
        explicit Level(int& d) : depth(d) { ++depth; }
        ~Level() { --depth; }
    } level(depth_);
    if (depth_ > max_nesting) {
        return failf(current().column, "is nested too deeply: more than {} levels of parentheses, signs and exponents",
                     max_nesting);
    }
    while (is_symbol(current(), '+')) take();
    // The sign applies to the whole power after it, because the operand is parsed down to power()
    // first: "-2^2" is -(2^2) = -4.
    if (is_symbol(current(), '-')) {
        const std::uint32_t column = current().column;
        take();
        auto operand = unary();
        if (!operand) return operand;
        const auto dim = tree_[*operand].dim;
        return fold(tree_.add(Typed{Unary{ops::Neg, *operand}, column, dim}));
    }
    return power();
}

// The exponent is read by unary(), which allows a sign and makes "^" right-associative: "2^-1" is
// 0.5 and "2^3^2" is 2^9 = 512.
Parser::Result Parser::power() {
    auto base = primary();
    if (!base) return base;
    if (!is_symbol(current(), '^')) return base;
    const std::uint32_t column = current().column;
    take();
    auto exponent = unary();
    if (!exponent) return exponent;
    const auto de = tree_[*exponent].dim;
    const std::uint32_t ecol = tree_[*exponent].column;
    if (de && !de->is_number()) return failf(ecol, "an exponent must be a number, not {}", Noun{*de});
    auto dim = tree_[*base].dim;
    if (dim && !dim->is_number()) {
        // The dimension of the result depends on the exponent's value, so it must be known while
        // parsing.
        auto p = tree_.constant(*exponent);
        if (!p)
            return failf(ecol, "{} can be raised only to a constant power, its dimension depends on it", Noun{*dim});
        // Fractional exponents are accepted if the resulting powers are whole: an area (length 2)
        // to the power 0.5 has length 1, while a length to the power 0.5 is refused.
        const double lp = dim->length * *p;
        const double ap = dim->angle * *p;
        if (!whole(lp) || std::fabs(ap) > Dim::max_power || std::fabs(lp) > Dim::max_power || !whole(ap))
            return failf(ecol, "{} to the power {} isn't a whole power of a unit", Noun{*dim}, *p);
        // The checks above must come first: the narrowing casts rely on powers that are whole and
        // within Dim::max_power.
        dim = Dim{static_cast<std::int8_t>(lp), static_cast<std::int8_t>(ap)};
    }
    return binary(ops::Pow, *base, *exponent, dim, column);
}

Parser::Result Parser::primary() {
    const Token& t = current();
    switch (t.kind) {
        case TokenKind::Number: {
            const std::uint32_t column = t.column;
            const double v = t.value;
            const std::string& number = t.text;
            take();
            // A name after a number is consumed only if it is a unit; any other name is left for
            // the caller to deal with.
            const Unit* unit = current().kind == TokenKind::Name ? find_unit(current().text) : nullptr;
            // A bare 0 gets no dimension, whereas "0 um" below keeps that of its unit.
            if (!unit) return tree_.add(Typed{Const{v}, column, v == 0 ? std::nullopt : std::optional(Dim::number())});
            take();
            double value = unit->apply(v);
            Dim dim = unit->dim;
            std::optional<double> power;
            // The power belongs to the unit and not to the number: "2 mm^2" is 2 · 1000² =
            // 2,000,000 µm², while "(2 mm)^2" goes through power() and gives 4,000,000.
            if (is_symbol(current(), '^')) {
                const std::uint32_t caret = current().column;
                take();
                auto exponent = unary();
                if (!exponent) return exponent;
                auto p = tree_.constant(*exponent);
                if (!p) return fail(caret, "a unit's power must be a constant");
                if (std::fabs(*p) > Dim::max_power || !whole(*p))
                    return failf(caret, "a unit's power must be a whole number, not {}", *p);
                const auto n = static_cast<std::int32_t>(*p);
                // Starts again from the plain number v, since `value` already includes the unit
                // once.
                value = v * ops::int_power(unit->base, n);
                dim = Dim{static_cast<std::int8_t>(unit->dim.length * n), static_cast<std::int8_t>(unit->dim.angle * n)};
                power = *p;
            }
            // A finite number can overflow through its unit: "1e306 mm" would be 1e309 µm, beyond
            // the range of a double.
            if (!std::isfinite(value)) {
                if (power) return failf(column, "{} {}^{} is too large to be a number", number, unit->name, *power);
                return failf(column, "{} {} is too large to be a number", number, unit->name);
            }
            return tree_.add(Typed{Const{value}, column, dim});
        }
        case TokenKind::Name: {
            // One token of lookahead decides: a name before "(" is a call, even if it is also a
            // unit or a slot.
            if (pos + 1 < tokens_.size() && is_symbol(tokens_[pos + 1], '(')) return call();
            const std::uint32_t column = t.column;
            const std::string& n = t.text;
            // The order of the lookups is the order of priority: pi, then units, then the scope. A
            // slot named like a unit is therefore never reached by that name.
            if (n == "pi") {
                take();
                return tree_.add(Typed{Const{pi}, column, Dim::number()});
            }
            if (const Unit* unit = find_unit(n)) {
                take();
                return tree_.add(Typed{Const{unit->alone}, column, unit->dim});
            }
            if (auto slot = scope_.find(n)) {
                take();
                // The node keeps the slot's index, not a value, so fold() leaves whatever depends
                // on it to be evaluated later.
                return tree_.add(Typed{Name{*slot}, column, scope_.entries()[*slot].dim});
            }
            if (find_function(n) || n == "if" || n == "piecewise")
                return failf(column, "{} is a function: {0}(...)", n);
            return failf(column, "unknown name {:?}", n);
        }
        case TokenKind::Symbol:
            if (t.op == '(') {
                const std::uint32_t column = t.column;
                take();
                auto inner = expr();
                if (!inner) return inner;
                TAV_TRY_VOID(expect(')', "\")\""));
                // Parentheses add no node; the inner node takes the column of "(", so a later
                // message about this operand points at the start of the group.
                tree_[*inner].column = column;
                return inner;
            }
            break;
        default:
            break;
    }
    return failf(t.column, "expected a number, a name or \"(\", found {}", found(t));
}

// Entered from primary() with the position on a name that "(" follows, which is why two tokens are
// taken unchecked. Arguments are parsed before the name is looked up, so an error inside them is
// reported ahead of an unknown function. An empty list fails in expr(), which finds ")" where a
// value must start.
Parser::Result Parser::call() {
    const std::string n = current().text;
    const std::uint32_t column = current().column;
    take();  // the name
    take();  // "("
    std::vector<Ref> args;
    for (;;) {
        auto a = expr();
        if (!a) return a;
        args.push_back(*a);
        if (!is_symbol(current(), ',')) break;
        take();
    }
    TAV_TRY_VOID(expect(')', "\",\" or \")\""));
    const std::size_t count = args.size();

    if (n == "if") {
        if (count != 3) return failf(column, "if takes 3 arguments, got {}", count);
        return branch(args[0], args[1], args[2], column);
    }
    if (n == "piecewise") {
        if (count < 3 || count % 2 == 0)
            return failf(column,
                         "piecewise takes conditions and values in pairs and a last value, an odd number of at least 3 "
                         "arguments, got {}",
                         count);
        // Built from the back, so that the first condition that holds wins: for (c1, v1, c2, v2,
        // e) the first pass makes if(c2, v2, e) and the second if(c1, v1, that). The count is odd,
        // so k stays even and stops at 0 without wrapping round.
        Ref r = args[count - 1];
        for (std::size_t k = count - 1; k >= 2; k -= 2) {
            auto b = branch(args[k - 2], args[k - 1], r, column);
            if (!b) return b;
            r = *b;
        }
        return r;
    }
    const Function* f = find_function(n);
    if (!f) return failf(column, "unknown function {:?}", n);
    if (count != f->arity)
        return failf(column, "{} takes {} argument{}, got {}", n, f->arity, f->arity == 1 ? "" : "s", count);

    auto dim_of = [&](std::size_t k) { return tree_[args[k]].dim; };
    auto col_of = [&](std::size_t k) { return tree_[args[k]].column; };
    std::optional<Dim> result;
    switch (f->rule) {
        case ArgRule::AngleOrNumber: {
            auto d = dim_of(0);
            // An absent dimension passes, so sin(0) is accepted.
            if (d && !(d->length == 0 && (d->angle == 0 || d->angle == 1)))
                return failf(col_of(0), "{} takes an angle or a number, not {}", n, Noun{*d});
            break;
        }
        case ArgRule::Number: {
            auto d = dim_of(0);
            if (d && !d->is_number()) return failf(col_of(0), "{} takes a number, not {}", n, Noun{*d});
            break;
        }
        case ArgRule::Even: {
            auto d = dim_of(0);
            // Comparing with 0 also covers negative powers, as -1 % 2 is -1 in C++. A length power
            // of -2 passes and becomes -1 below.
            if (d && (d->length % 2 != 0 || d->angle % 2 != 0))
                return failf(col_of(0), "sqrt of {} has no unit", Noun{*d});
            break;
        }
        case ArgRule::Any: break;
        case ArgRule::TwoOfAKind:
            if (!compatible(dim_of(0), dim_of(1)))
                return failf(col_of(1), "{} takes two of a kind, not {} and {}", n, Noun{dim_of(0)},
                             Noun{dim_of(1)});
            break;
        case ArgRule::ThreeOfAKind:
            if (dim_of(0)) {
                for (std::size_t k = 1; k < 3; ++k) {
                    if (!compatible(dim_of(0), dim_of(k)))
                        return failf(col_of(k), "{} takes three of a kind, not {} and {}", n, Noun{dim_of(0)},
                                     Noun{dim_of(k)});
                }
            }
            break;
    }
    switch (f->result) {
        case ResultDim::Number: result = Dim::number(); break;
        case ResultDim::Angle: result = Dim::of_angle(); break;
        case ResultDim::Same: result = dim_of(0); break;
        case ResultDim::Half:
            // The Even rule has already refused odd powers, so these divisions leave no remainder.
            if (auto d = dim_of(0))
                result = Dim{static_cast<std::int8_t>(d->length / 2), static_cast<std::int8_t>(d->angle / 2)};
            break;
        case ResultDim::Merge:
            result = f->arity == 2 ? merge({dim_of(0), dim_of(1)}) : merge({dim_of(0), dim_of(1), dim_of(2)});
            break;
    }
    Node node;
    switch (f->node) {
        case NodeKind::Unary: node = Unary{f->code, args[0]}; break;
        case NodeKind::TwoArg: node = TwoArg{f->code, args[0], args[1]}; break;
        case NodeKind::ThreeArg: node = ThreeArg{f->code, args[0], args[1], args[2]}; break;
    }
    // A call with constant arguments becomes its value here: sqrt(4 um^2) is stored as the
    // constant 2 with length 1.
    return fold(tree_.add(Typed{node, column, result}));
}

}  // namespace expr::parse
