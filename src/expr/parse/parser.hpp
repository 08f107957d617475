// src/expr/parse/parser.hpp — the parser: typed trees, dimension checks and
// constant folding.
//
// The parser reads the tokens of one expression into a tree whose every node
// carries the column it came from and its dimension, so that a length plus
// an angle is refused when the expression is read. Nodes whose inputs are all
// constants are folded as the tree is built.
//
// The nodes live in one arena (`Tree`), children referred to by index: the
// tree is dropped in one piece, however deep it is.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "expr/dim.hpp"
#include "expr/error.hpp"
#include "expr/parse/lex.hpp"
#include "expr/scope.hpp"

namespace expr::parse {

// Index of a node in its tree.
using Ref = std::uint32_t;

struct Const {
    double value;
};
struct Name {
    std::uint32_t slot;
};
struct Unary {
    std::uint8_t op;  // 0 negation, 1..17 the one-argument functions
    Ref arg;
};
struct Binary {
    std::uint8_t op;  // + - * / ^ < <= > >= == !=
    Ref left, right;
};
struct TwoArg {
    std::uint8_t op;  // atan2, min, max
    Ref first, second;
};
struct ThreeArg {
    std::uint8_t op;  // clamp, smoothstep
    Ref first, second, third;
};
struct If {
    Ref condition, then_value, else_value;
};

using Node = std::variant<Const, Name, Unary, Binary, TwoArg, ThreeArg, If>;

struct Typed {
    Node node;
    // The column reported for this node.
    std::uint32_t column;
    // Its dimension; absent for a literal zero.
    std::optional<Dim> dim;
};

struct Tree {
    std::vector<Typed> nodes;

    const Typed& operator[](Ref r) const { return nodes[r]; }
    Typed& operator[](Ref r) { return nodes[r]; }
    Ref add(Typed t);
    // The constant value of a node, if it is a `Const`.
    std::optional<double> constant(Ref r) const;
};

// `Dim::name` of a present dimension.
std::string name(const std::optional<Dim>& dim);

// The deepest nesting of parentheses, call arguments, prefix signs and
// exponents the parser follows; deeper input is refused before it can
// exhaust the call stack.
inline constexpr int max_nesting = 128;

class Parser {
public:
    using Result = std::expected<Ref, ExprError>;

    Parser(std::vector<Token> tokens, const Scope& scope);

    // One expression from the current token on (a comparison of sums);
    // leaves `pos` on the first token after it.
    Result expr();
    Result sum();
    Result product();
    // A signed term: prefix "+" skipped, prefix "-" negates.
    Result unary();
    // A primary with an optional "^" and signed exponent.
    Result power();

    // Takes the current token if it is a Symbol with this `op`, else fails
    // with "expected {description}, found ...".
    std::expected<void, ExprError> expect(char op, std::string_view description);

    const Token& current() const { return tokens_[pos]; }
    const Tree& tree() const { return tree_; }
    Tree& tree() { return tree_; }

    // Computes a node whose children are all constants; a finite result
    // replaces it by a `Const` with the same column and dimension.
    Ref fold(Ref r);
    // A folded `Binary` node.
    Ref binary(std::uint8_t op, Ref left, Ref right, std::optional<Dim> dim, std::uint32_t column);
    // An `If`, or the chosen value when the condition is a constant.
    Result branch(Ref condition, Ref then_value, Ref else_value, std::uint32_t column);

    std::size_t pos = 0;

private:
    Result primary();
    Result call();
    void take();

    std::vector<Token> tokens_;
    const Scope& scope_;
    Tree tree_;
    int depth_ = 0;
};

}  // namespace expr::parse
