// src/expr/parse/expr.hpp — compiled expressions and their evaluator.
//
// `Expr::parse` reads, checks and folds an expression once and compiles it
// into a postfix program for a small stack machine; `Expr::run` evaluates the
// program against the current values of the scope's slots, without
// allocating unless it fails. In checked mode an operation that turns finite
// inputs into an infinite or NaN result fails with the column of that
// operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expr/dim.hpp"
#include "expr/error.hpp"
#include "expr/parse/parser.hpp"
#include "expr/scope.hpp"

namespace expr::parse {

enum class Opcode : std::uint8_t {
    Const = 0,       // push `value`
    Load = 1,        // push the value of slot `arg`
    Unary = 2,       // replace the top x by f(x)
    Binary = 3,      // pop b, replace the new top a by a op b
    TwoArg = 4,      // pop b, replace the new top a by f(a, b)
    ThreeArg = 5,    // pop c, pop b, replace the new top a by f(a, b, c)
    JumpIfZero = 6,  // pop v; continue at `arg` if v == 0 (NaN does not jump)
    Jump = 7,        // continue at `arg`
    Select = 8,      // block only: pop else and then, replace the condition by
                     // then if it is not 0 (NaN included), else by else
};

struct Instruction {
    Opcode opcode;
    std::uint8_t op;  // operator or function code for Unary .. ThreeArg
    std::uint32_t arg;
    double value;
    std::uint32_t column;
};

// An instruction of the jump-free program, which computes both values of
// every "if".
struct BlockOp {
    Opcode opcode;
    std::uint8_t op;
    std::uint32_t arg;
    double value;
};

// The most values a program may hold on its stack at once.
inline constexpr std::size_t max_stack = 64;

class Expr {
public:
    // Lexes, parses, checks, folds and compiles `text` against `scope` (only
    // read).
    static std::expected<Expr, ExprError> parse(std::string_view text, const Scope& scope);

    // Evaluates against `values`, one per slot of the scope the expression
    // was parsed with. Checked mode reports non-finite results of finite
    // inputs as errors.
    std::expected<double, ExprError> run(std::span<const double> values, bool checked) const;

    // The expression text.
    const std::string& source() const { return source_; }
    // The program `run` executes.
    const std::vector<Instruction>& code() const { return code_; }
    // The same computation without jumps.
    const std::vector<BlockOp>& block() const { return block_; }
    // The distinct scope slots the expression reads, ascending.
    const std::vector<std::uint32_t>& slots() const { return slots_; }
    // The result's dimension; absent for a literal zero.
    const std::optional<Dim>& dim() const { return dim_; }

private:
    Expr() = default;
    std::string source_;
    std::vector<Instruction> code_;
    std::vector<BlockOp> block_;
    std::vector<std::uint32_t> slots_;
    std::optional<Dim> dim_;
};

// The compiler's working state: the growing programs, the slots read in
// first-use order, and the current and largest stack depth.
struct Emit {
    std::vector<Instruction> code;
    std::vector<BlockOp> block;
    std::vector<std::uint32_t> slots;
    std::size_t depth = 0;
    std::size_t max_depth = 0;

    // Appends the instructions of the subtree at `root`, in post-order
    // (walked with an explicit stack, so any depth of tree is fine).
    void node(const Tree& tree, Ref root);

private:
    void push(Opcode opcode, std::uint8_t op, std::uint32_t arg, double value, std::uint32_t column);
};

}  // namespace expr::parse
