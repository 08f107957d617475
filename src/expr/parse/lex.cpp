// src/expr/parse/lex.cpp — the lexer of the expression language.
#include "expr/parse/lex.hpp"

#include <charconv>
#include <limits>
#include <new>
#include <stdexcept>

#include "expr/parse/chars.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace expr::parse {

namespace {

bool digit(char32_t c) { return c >= '0' && c <= '9'; }

std::uint32_t column_of(std::size_t p) {
    constexpr std::size_t top = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(p < top ? p + 1 : top);
}

// After `from_chars` reported a number out of range: whether it was too
// large (rather than too small). The decimal exponent of the leading non-zero
// digit decides; out-of-range values lie beyond 1e308 or below 1e-323, so its
// sign is enough. Digits only, at most one point, an optional exponent.
bool too_large(std::string_view s) {
    std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    long long lead = 0;
    bool found = false;
    long long before_point = 0;
    bool after_point = false;
    long long after = 0;
    for (char c : mantissa) {
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (after_point) ++after;
        else ++before_point;
        if (!found && c != '0') {
            found = true;
            lead = after_point ? -after : before_point;  // position of the digit, counted from the point
        }
    }
    if (!found) return false;
    // An integer-part digit at position k (1-based from the left) has
    // exponent (digits before the point) − k; a fraction digit at position m
    // after the point has exponent −m.
    long long exponent = lead > 0 ? before_point - lead : lead;
    if (e != std::string_view::npos) {
        std::size_t k = e + 1;
        bool negative = false;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) negative = s[k++] == '-';
        long long v = 0;
        for (; k < s.size(); ++k) {
            if (v < 1'000'000'000'000LL) v = v * 10 + (s[k] - '0');
        }
        exponent += negative ? -v : v;
    }
    return exponent > 0;
}

}  // namespace

namespace {

std::unexpected<ExprError> too_long() {
    return std::unexpected(
        ExprError::at(1, text::fmt("is too long: an expression has at most {} characters", max_characters)));
}

std::expected<std::vector<Token>, ExprError> tokens_of(std::string_view text) {
    // A character takes at most four bytes: a longer text is refused before
    // it is decoded.
    if (text.size() > 4 * max_characters) return too_long();
    std::vector<char32_t> cs;
    std::vector<std::size_t> at;
    chars::decode(text, cs, at);
    const std::size_t n = cs.size();
    if (n > max_characters) return too_long();
    auto slice = [&](std::size_t a, std::size_t b) { return std::string(text.substr(at[a], at[b] - at[a])); };

    std::vector<Token> tokens;
    std::size_t p = 0;
    while (p < n) {
        const char32_t c = cs[p];
        if (chars::is_white_space(c)) {
            ++p;
            continue;
        }
        const std::size_t start = p;
        if (digit(c) || (c == '.' && p + 1 < n && digit(cs[p + 1]))) {
            while (p < n && (digit(cs[p]) || cs[p] == '.')) ++p;
            if (p < n && (cs[p] == 'e' || cs[p] == 'E')) {
                std::size_t q = p + 1;
                if (q < n && (cs[q] == '+' || cs[q] == '-')) ++q;
                if (q < n && digit(cs[q])) {
                    p = q;
                    while (p < n && digit(cs[p])) ++p;
                }
            }
            std::string s = slice(start, p);
            double v = 0;
            auto r = std::from_chars(s.data(), s.data() + s.size(), v);
            if (r.ec == std::errc::result_out_of_range && r.ptr == s.data() + s.size()) {
                if (too_large(s))
                    return std::unexpected(ExprError::at(column_of(start), text::fmt("{:?} is too large to be a number", s)));
                v = 0;
            } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
                return std::unexpected(ExprError::at(column_of(start), text::fmt("{:?} isn't a number", s)));
            }
            tokens.push_back(Token{std::move(s), TokenKind::Number, 0, v, column_of(start)});
            continue;
        }
        if (c == '_' || chars::is_alphabetic(c)) {
            ++p;
            while (p < n && (cs[p] == '_' || chars::is_alphabetic(cs[p]) || chars::is_numeric(cs[p]))) ++p;
            tokens.push_back(Token{slice(start, p), TokenKind::Name, 0, 0, column_of(start)});
            continue;
        }
        const char32_t next = p + 1 < n ? cs[p + 1] : 0;
        TokenKind kind = TokenKind::Symbol;
        char op = 0;
        std::size_t len = 1;
        switch (c) {
            case '<':
                if (next == '=') kind = TokenKind::LessEqual, len = 2;
                else op = '<';
                break;
            case '>':
                if (next == '=') kind = TokenKind::GreaterEqual, len = 2;
                else op = '>';
                break;
            case '=':
                if (next == '=') kind = TokenKind::Equal, len = 2;
                break;
            case '!':
                if (next == '=') kind = TokenKind::NotEqual, len = 2;
                break;
            case '*':
                op = '*';
                if (next == '*') op = '^', len = 2;
                break;
            case '(': case ')': case '+': case ',': case '-': case '/': case '^':
                op = static_cast<char>(c);
                break;
            case 0x00B7: case 0x00D7:  // middle dot, multiplication sign
                op = '*';
                break;
            case 0x2212:  // minus sign
                op = '-';
                break;
            default:
                break;
        }
        if (kind == TokenKind::Symbol && op == 0)
            return std::unexpected(ExprError::at(column_of(start), text::fmt("unexpected {:?}", text::utf8_encoded(c))));
        p += len;
        tokens.push_back(Token{slice(start, p), kind, op, 0, column_of(start)});
    }
    tokens.push_back(Token{std::string(), TokenKind::End, 0, 0, column_of(n)});
    return tokens;
}

}  // namespace

std::expected<std::vector<Token>, ExprError> lex(std::string_view text) {
    try {
        return tokens_of(text);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ExprError::at(1, "is too long: there isn't enough memory to read it"));
    } catch (const std::length_error&) {
        return std::unexpected(ExprError::at(1, "is too long: there isn't enough memory to read it"));
    }
}

}  // namespace expr::parse
