// Fuzz target over the expression language: the lexer, the parser with its
// dimension checks and folding, the compiled evaluator in both modes, and the
// parameter table with `with`. No input may crash, hang or overflow a stack.
//
// Input: the first line is one expression, run with coordinate values taken
// from the input's bytes; the remaining lines are parameter definitions
// "name=text", and the last of them is then fixed with `with`.
// fuzz-links: expr
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/expr.hpp"
#include "expr/parse/ops.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

// Runs the jump-free block, which computes both values of every "if" and
// selects one; it must agree with the program in plain mode.
double run_block(const std::vector<expr::parse::BlockOp>& block, const std::vector<double>& values) {
    namespace ops = expr::parse::ops;
    using expr::parse::Opcode;
    std::vector<double> st;
    for (const auto& b : block) {
        double x, y;
        switch (b.opcode) {
            case Opcode::Const: st.push_back(b.value); break;
            case Opcode::Load: st.push_back(values.at(b.arg)); break;
            case Opcode::Unary: st.back() = ops::unary(b.op, st.back()); break;
            case Opcode::Binary:
                y = st.back(), st.pop_back();
                st.back() = ops::binary(b.op, st.back(), y);
                break;
            case Opcode::TwoArg:
                y = st.back(), st.pop_back();
                st.back() = ops::two(b.op, st.back(), y);
                break;
            case Opcode::ThreeArg:
                y = st.back(), st.pop_back();
                x = st.back(), st.pop_back();
                st.back() = ops::three(b.op, st.back(), x, y);
                break;
            case Opcode::Select:
                y = st.back(), st.pop_back();
                x = st.back(), st.pop_back();
                st.back() = st.back() != 0 ? x : y;
                break;
            default: check(false);
        }
        check(st.size() <= expr::parse::max_stack);
    }
    check(st.size() == 1);
    return st[0];
}

void one_expression(std::string_view text, const std::uint8_t* data, std::size_t size) {
    auto tokens = expr::parse::lex(text);
    if (tokens) {
        check(!tokens->empty() && tokens->back().kind == expr::parse::TokenKind::End);
        for (std::size_t k = 0; k + 1 < tokens->size(); ++k) check((*tokens)[k].kind != expr::parse::TokenKind::End);
    }
    const expr::Scope scope = expr::Scope::make();
    auto e = expr::parse::Expr::parse(text, scope);
    if (!e) {
        check(e.error().column >= 1);
        return;
    }
    check(tokens.has_value());
    // The jump-free block is the program without its jumps, plus one Select
    // per conditional jump.
    std::size_t jumps = 0, branches = 0, selects = 0;
    for (const auto& in : e->code()) {
        jumps += in.opcode == expr::parse::Opcode::Jump || in.opcode == expr::parse::Opcode::JumpIfZero;
        branches += in.opcode == expr::parse::Opcode::JumpIfZero;
        if (in.opcode == expr::parse::Opcode::Jump || in.opcode == expr::parse::Opcode::JumpIfZero)
            check(in.arg <= e->code().size());
    }
    for (const auto& b : e->block()) selects += b.opcode == expr::parse::Opcode::Select;
    check(selects == branches && e->block().size() == e->code().size() - jumps + selects);
    for (auto slot : e->slots()) check(slot < expr::Scope::builtins);
    std::vector<double> values(expr::Scope::builtins, 0.0);
    // A few coordinate sets from the input: small integers, specials.
    static const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e300, -1e-300, INFINITY, NAN};
    for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            const std::uint8_t b = size ? data[(round * 7 + k) % size] : 0;
            values[k] = b < 200 ? (static_cast<double>(b) - 100) / 8 : specials[b % 10];
        }
        auto checked = e->run(values, true);
        auto plain = e->run(values, false);
        check(plain.has_value());
        // Checked mode differs from plain mode only by refusing.
        if (checked) check(same(*checked, *plain));
        check(same(run_block(e->block(), values), *plain));
    }
}

void parameters(std::string_view rest) {
    std::vector<std::pair<std::string, std::string>> defs;
    while (!rest.empty() && defs.size() < 64) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        defs.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    if (defs.empty()) return;
    auto p = expr::Parameters::make(defs);
    if (!p) return;
    check(p->values().size() == p->scope().size());
    check(p->order().size() == p->definitions().size());
    for (double v : p->values()) check(std::isfinite(v));
    auto q = p->with(defs.back().first, 1.5);
    if (q) {
        for (double v : q->values()) check(std::isfinite(v));
        check(q->values()[p->definitions().back().slot] == 1.5);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    auto nl = all.find('\n');
    one_expression(all.substr(0, nl), data, size);
    if (nl != std::string_view::npos) parameters(all.substr(nl + 1));
    return 0;
}
