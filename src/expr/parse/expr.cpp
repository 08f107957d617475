// src/expr/parse/expr.cpp — the evaluator of compiled expressions.
#include "expr/parse/expr.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "error/error.hpp"
#include "expr/parse/ops.hpp"
#include "text/text.hpp"

namespace expr::parse {

// Records each instruction in two forms: `code`, which branches with jumps, and `block`, a
// straight line without them. The jumps of an "if" are left out of `block`, where `node` puts a
// Select in their place.
void Emit::push(Opcode opcode, std::uint8_t op, std::uint32_t arg, double value, std::uint32_t column) {
    code.push_back(Instruction{opcode, op, arg, value, column});
    if (opcode != Opcode::Jump && opcode != Opcode::JumpIfZero) block.push_back(BlockOp{opcode, op, arg, value});
}

// Walks the tree in post-order with its own stack of frames, so a deeply nested expression does
// not use up the call stack. Operands are emitted before their operator, while `depth` follows how
// many values the evaluator will hold at that point. For a - b that is Load a, Load b, Binary,
// with depths 1, 2, 1.
void Emit::node(const Tree& tree, Ref root) {
    // One frame per node being emitted: `stage` counts the children done.
    struct Frame {
        Ref ref;
        std::uint32_t stage;
        std::size_t start_depth;  // for "if": the depth before the condition
        std::size_t jump_if_zero;
        std::size_t jump;
    };
    // Takes the new depth itself, not a change, and may also lower it; only `max_depth` never goes
    // down.
    auto raise = [&](std::size_t d) {
        depth = d;
        max_depth = std::max(max_depth, depth);
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root, 0, depth, 0, 0});
    while (!stack.empty()) {
        // This reference is invalid once `stack` grows or shrinks. Each branch below therefore
        // updates the frame before it pushes a child, and does not touch it afterwards.
        Frame& f = stack.back();
        const Typed& t = tree[f.ref];
        const std::uint32_t column = t.column;
        if (const auto* c = std::get_if<Const>(&t.node)) {
            push(Opcode::Const, 0, 0, c->value, column);
            raise(depth + 1);
            stack.pop_back();
        } else if (const auto* n = std::get_if<Name>(&t.node)) {
            // Each slot is listed once, however often the expression names it.
            if (std::find(slots.begin(), slots.end(), n->slot) == slots.end()) slots.push_back(n->slot);
            push(Opcode::Load, 0, n->slot, 0, column);
            raise(depth + 1);
            stack.pop_back();
        } else if (const auto* u = std::get_if<Unary>(&t.node)) {
            if (f.stage++ == 0) {
                stack.push_back(Frame{u->arg, 0, depth, 0, 0});
            } else {
                push(Opcode::Unary, u->op, 0, 0, column);
                stack.pop_back();
            }
        } else if (const auto* b = std::get_if<Binary>(&t.node)) {
            // Stages 0 and 1 emit the left and right operands; at stage 2 both values are on the
            // stack and the operator turns them into one.
            const std::uint32_t s = f.stage++;
            if (s < 2) {
                stack.push_back(Frame{s == 0 ? b->left : b->right, 0, depth, 0, 0});
            } else {
                push(Opcode::Binary, b->op, 0, 0, column);
                raise(depth - 1);
                stack.pop_back();
            }
        } else if (const auto* g = std::get_if<TwoArg>(&t.node)) {
            const std::uint32_t s = f.stage++;
            if (s < 2) {
                stack.push_back(Frame{s == 0 ? g->first : g->second, 0, depth, 0, 0});
            } else {
                push(Opcode::TwoArg, g->op, 0, 0, column);
                raise(depth - 1);
                stack.pop_back();
            }
        } else if (const auto* h = std::get_if<ThreeArg>(&t.node)) {
            const std::uint32_t s = f.stage++;
            if (s < 3) {
                stack.push_back(Frame{s == 0 ? h->first : (s == 1 ? h->second : h->third), 0, depth, 0, 0});
            } else {
                push(Opcode::ThreeArg, h->op, 0, 0, column);
                // Three values are taken and one is put back.
                raise(depth - 2);
                stack.pop_back();
            }
        } else {
            const auto& i = std::get<If>(t.node);
            switch (f.stage++) {
                case 0:
                    f.start_depth = depth;
                    stack.push_back(Frame{i.condition, 0, depth, 0, 0});
                    break;
                case 1:
                    // The target isn't known yet, so the position of the jump is kept and its
                    // `arg` filled in later.
                    f.jump_if_zero = code.size();
                    push(Opcode::JumpIfZero, 0, 0, 0, column);
                    // The jump takes the condition off the stack, whichever way it goes.
                    raise(depth - 1);
                    stack.push_back(Frame{i.then_value, 0, depth, 0, 0});
                    break;
                case 2:
                    f.jump = code.size();
                    push(Opcode::Jump, 0, 0, 0, column);
                    // Set after the Jump has been added, so that a zero condition lands on the
                    // first instruction of the else-value. For if(c, 1, 2) the code is 0 Load c, 1
                    // JumpIfZero to 4, 2 Const 1, 3 Jump to 5, 4 Const 2.
                    code[f.jump_if_zero].arg = static_cast<std::uint32_t>(code.size());
                    raise(f.start_depth);  // the else-value starts where the then-value did
                    stack.push_back(Frame{i.else_value, 0, depth, 0, 0});
                    break;
                default:
                    // The target may equal the size of the code when nothing follows the "if"; the
                    // evaluator's loop then simply ends.
                    code[f.jump].arg = static_cast<std::uint32_t>(code.size());
                    // In the block form the condition and both values are all computed and stay on
                    // the stack until Select reduces the three to one.
                    block.push_back(BlockOp{Opcode::Select, 0, 0, 0});
                    stack.pop_back();
                    break;
            }
        }
    }
}

namespace {

// Replays the stack effect of the block form, which can need more room than the code with jumps.
// For if(c, 1, 2) the code holds one value at a time, but the block holds three before Select.
std::size_t block_depth(const std::vector<BlockOp>& block) {
    long long depth = 0, deepest = 0;
    for (const auto& b : block) {
        switch (b.opcode) {
            case Opcode::Const:
            case Opcode::Load: depth += 1; break;
            case Opcode::Binary:
            case Opcode::TwoArg: depth -= 1; break;
            case Opcode::ThreeArg:
            case Opcode::Select: depth -= 2; break;
            default: break;
        }
        deepest = std::max(deepest, depth);
    }
    return static_cast<std::size_t>(deepest);
}

}  // namespace

std::expected<Expr, ExprError> Expr::parse(std::string_view text, const Scope& scope) {
    try {
        TAV_TRY(tokens, lex(text));
        // A single token is the end marker alone, as for a text of nothing but spaces.
        if (tokens->size() == 1) return std::unexpected(ExprError::at(1, "is empty"));
        Parser parser(std::move(*tokens), scope);
        TAV_TRY(root, parser.expr());
        // The parser stops at the first token that can't continue the expression. Without this
        // check, whatever follows a complete expression would be silently ignored.
        if (parser.current().kind != TokenKind::End) {
            return std::unexpected(ExprError::at(
                parser.current().column,
                text::fmt("expected an operator or the end, found {:?}", parser.current().text)));
        }
        Emit emit;
        emit.node(parser.tree(), *root);
        // `execute` keeps its values in an array of `max_stack` and doesn't check its bounds, so
        // this is the place where the limit is enforced. Exactly `max_stack` values are still
        // accepted, and the deeper of the two forms decides.
        if (std::max(block_depth(emit.block), emit.max_depth) > max_stack) {
            return std::unexpected(ExprError::at(
                1, text::fmt("is nested too deeply: it needs more than {} values at once", max_stack)));
        }
        Expr e;
        e.source_ = std::string(text);
        e.code_ = std::move(emit.code);
        e.block_ = std::move(emit.block);
        e.slots_ = std::move(emit.slots);
        // `run` relies on this order: it looks at the last slot only to know the largest.
        std::sort(e.slots_.begin(), e.slots_.end());
        e.dim_ = parser.tree()[*root].dim;
        return e;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ExprError::at(1, "is too long: there isn't enough memory to read it"));
    } catch (const std::length_error&) {
        return std::unexpected(ExprError::at(1, "is too long: there isn't enough memory to read it"));
    }
}

namespace {

// Kept out of line so that building messages does not weigh on the evaluator's loop. It is called
// only after a result has turned out non-finite, and the operator tells which message fits.
[[gnu::cold, gnu::noinline]] std::unexpected<ExprError> unary_error(const Instruction& in, double x) {
    std::string m;
    switch (in.op) {
        case ops::Asin:
        case ops::Acos: m = text::fmt("{} is outside [-1, 1]", x); break;
        case ops::Ln:
        case ops::Log10: m = text::fmt("the logarithm of {}, which isn't positive", x); break;
        case ops::Sqrt: m = text::fmt("sqrt of a negative number, {}", x); break;
        default: m = text::fmt("{} is outside the function's domain", x); break;
    }
    return std::unexpected(ExprError::at(in.column, std::move(m)));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ExprError> binary_error(const Instruction& in, double a, double b) {
    // A division by something other than zero can also leave the range, as 1e300 / 1e-300 does,
    // and then gets the message at the end.
    if (in.op == ops::Div && b == 0) return std::unexpected(ExprError::at(in.column, "division by zero"));
    if (in.op == ops::Pow)
        return std::unexpected(ExprError::at(in.column, text::fmt("{} to the power {} isn't a number", a, b)));
    return std::unexpected(ExprError::at(in.column, "overflows"));
}

[[gnu::cold, gnu::noinline]] std::unexpected<ExprError> three_error(const Instruction& in) {
    return std::unexpected(ExprError::at(in.column, "smoothstep's two edges are the same"));
}

// The dispatch key of an instruction: its opcode and operator code together,
// so that each operation is one case of one switch.
constexpr unsigned key(Opcode opcode, unsigned op) { return static_cast<unsigned>(opcode) << 5 | op; }

// Runs the code on a fixed array, with no allocation unless an error message is built. `Checked`
// is a template parameter, so the unchecked version carries no tests for non-finite results.
template <bool Checked>
std::expected<double, ExprError> execute(const std::vector<Instruction>& code, const double* values) {
    double stack[max_stack];
    // Makes the result of an empty program 0 instead of an unset value.
    stack[0] = 0;
    std::size_t n = 0;  // values on the stack
    const Instruction* pc = code.data();
    const Instruction* const end = pc + code.size();
    const Instruction* const base = pc;

// Replaces the top value in place. A non-finite result is an error only if the operand was finite,
// so the error names the operation where it arose; an operand that is already infinite or NaN
// passes through.
#define TAV_EXPR_UNARY(k)                                                                  \
    case key(Opcode::Unary, k): {                                                          \
        const double x = stack[n - 1];                                                     \
        const double r = ops::unary(k, x);                                                 \
        if (Checked && !std::isfinite(r) && std::isfinite(x)) [[unlikely]]                 \
            return unary_error(in, x);                                                     \
        stack[n - 1] = r;                                                                  \
        break;                                                                             \
    }
// The right operand was pushed last and so comes off first; the result overwrites the left one.
// For 5 - 3, `n` goes from 2 to 1 and `stack[0]` becomes 2.
#define TAV_EXPR_BINARY(k)                                                                 \
    case key(Opcode::Binary, k): {                                                         \
        const double b = stack[--n];                                                       \
        const double a = stack[n - 1];                                                     \
        const double r = ops::binary(k, a, b);                                             \
        if (Checked && !std::isfinite(r) && std::isfinite(a) && std::isfinite(b)) [[unlikely]] \
            return binary_error(in, a, b);                                                 \
        stack[n - 1] = r;                                                                  \
        break;                                                                             \
    }
// These operations have no error case, so their result is stored unchecked in both modes.
#define TAV_EXPR_TWO(k)                                                                    \
    case key(Opcode::TwoArg, k): {                                                         \
        const double b = stack[--n];                                                       \
        stack[n - 1] = ops::two(k, stack[n - 1], b);                                       \
        break;                                                                             \
    }
// The arguments come off in reverse order, third first, and the result takes the place of the
// first.
#define TAV_EXPR_THREE(k)                                                                  \
    case key(Opcode::ThreeArg, k): {                                                       \
        const double c = stack[--n];                                                       \
        const double b = stack[--n];                                                       \
        const double a = stack[n - 1];                                                     \
        const double r = ops::three(k, a, b, c);                                           \
        if (Checked && !std::isfinite(r) && std::isfinite(a) && std::isfinite(b) &&        \
            std::isfinite(c)) [[unlikely]]                                                 \
            return three_error(in);                                                        \
        stack[n - 1] = r;                                                                  \
        break;                                                                             \
    }

    while (pc < end) {
        const Instruction& in = *pc;
        // The operator code fills the low five bits of the key, so it must stay below 32. An
        // operator that is added needs a case in the lists below as well, or it ends in the
        // default branch. Opcodes without an operator are emitted with 0.
        switch (key(in.opcode, in.op)) {
            case key(Opcode::Const, 0): stack[n++] = in.value; break;
            case key(Opcode::Load, 0): stack[n++] = values[in.arg]; break;
            TAV_EXPR_UNARY(0) TAV_EXPR_UNARY(1) TAV_EXPR_UNARY(2) TAV_EXPR_UNARY(3) TAV_EXPR_UNARY(4)
            TAV_EXPR_UNARY(5) TAV_EXPR_UNARY(6) TAV_EXPR_UNARY(7) TAV_EXPR_UNARY(8) TAV_EXPR_UNARY(9)
            TAV_EXPR_UNARY(10) TAV_EXPR_UNARY(11) TAV_EXPR_UNARY(12) TAV_EXPR_UNARY(13) TAV_EXPR_UNARY(14)
            TAV_EXPR_UNARY(15) TAV_EXPR_UNARY(16) TAV_EXPR_UNARY(17)
            TAV_EXPR_BINARY(0) TAV_EXPR_BINARY(1) TAV_EXPR_BINARY(2) TAV_EXPR_BINARY(3) TAV_EXPR_BINARY(4)
            TAV_EXPR_BINARY(5) TAV_EXPR_BINARY(6) TAV_EXPR_BINARY(7) TAV_EXPR_BINARY(8) TAV_EXPR_BINARY(9)
            TAV_EXPR_BINARY(10)
            TAV_EXPR_TWO(0) TAV_EXPR_TWO(1) TAV_EXPR_TWO(2)
            TAV_EXPR_THREE(0) TAV_EXPR_THREE(1)
            case key(Opcode::JumpIfZero, 0):
                // The condition is popped on both paths, as `Emit::node` assumed when it counted
                // the depth. A NaN is not equal to 0 and so selects the then-value.
                if (stack[--n] == 0) {
                    pc = base + in.arg;
                    // Skips the increment at the end of the loop, since `pc` already points at the
                    // next instruction to run.
                    continue;
                }
                break;
            case key(Opcode::Jump, 0):
                pc = base + in.arg;
                continue;
            default:
                TAV_ASSERT(false, "an instruction the evaluator does not know");
                break;
        }
        ++pc;
    }
    // Each operation leaves one value in place of its operands, so the whole expression ends as
    // the single value at the bottom.
    return stack[0];

#undef TAV_EXPR_UNARY
#undef TAV_EXPR_BINARY
#undef TAV_EXPR_TWO
#undef TAV_EXPR_THREE
}

}  // namespace

std::expected<double, ExprError> Expr::run(std::span<const double> values, bool checked) const {
    // `values` is indexed by slot, so it must reach past the largest slot used. As `slots_` is
    // sorted, its last element is enough to test, and the evaluator then loads without checking.
    TAV_ASSERT(slots_.empty() || slots_.back() < values.size(), "an expression reads only slots it was given values of");
    // Without `checked`, a division by zero or an overflow gives no error; the infinity or NaN is
    // carried on into the result.
    return checked ? execute<true>(code_, values.data()) : execute<false>(code_, values.data());
}

}  // namespace expr::parse
