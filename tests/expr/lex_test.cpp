// The lexer: token kinds, texts, values and character columns.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "expr/parse/lex.hpp"

namespace {

using expr::parse::lex;
using expr::parse::Token;
using K = expr::parse::TokenKind;

// A compact picture of a token list: kind letter, text and column per token,
// with the op of symbols, e.g. "N'2'@1 n'nm'@2 E''@4".
std::string picture(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (!out.empty()) out += ' ';
        switch (t.kind) {
            case K::Number: out += 'N'; break;
            case K::Name: out += 'n'; break;
            case K::Symbol: out += 'S'; out += t.op; break;
            case K::LessEqual: out += "<="; break;
            case K::GreaterEqual: out += ">="; break;
            case K::Equal: out += "=="; break;
            case K::NotEqual: out += "!="; break;
            case K::End: out += 'E'; break;
        }
        out += "'" + t.text + "'@" + std::to_string(t.column);
    }
    return out;
}

TEST(Lex, TokensAndColumns) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "E''@1"},
        {"   ", "E''@4"},
        {"2nm", "N'2'@1 n'nm'@2 E''@4"},
        {"2 nm", "N'2'@1 n'nm'@3 E''@5"},
        {"1e", "N'1'@1 n'e'@2 E''@3"},
        {"1e+", "N'1'@1 n'e'@2 S+'+'@3 E''@4"},
        {"1e5.5", "N'1e5'@1 N'.5'@4 E''@6"},
        {"a<=b", "n'a'@1 <='<='@2 n'b'@4 E''@5"},
        {"a<b", "n'a'@1 S<'<'@2 n'b'@3 E''@4"},
        {"a>=b>c==d!=e", "n'a'@1 >='>='@2 n'b'@4 S>'>'@5 n'c'@6 =='=='@7 n'd'@9 !='!='@10 n'e'@12 E''@13"},
        {"x**2", "n'x'@1 S^'**'@2 N'2'@4 E''@5"},
        {"3 \xC3\x97 4", "N'3'@1 S*'\xC3\x97'@3 N'4'@5 E''@6"},
        {"3\xC2\xB7" "4", "N'3'@1 S*'\xC2\xB7'@2 N'4'@3 E''@4"},
        {"5 \xE2\x88\x92 2", "N'5'@1 S-'\xE2\x88\x92'@3 N'2'@5 E''@6"},
        {"\xC2\xB5m + x", "n'\xC2\xB5m'@1 S+'+'@4 n'x'@6 E''@7"},
        {"x\xC2\xB2", "n'x\xC2\xB2'@1 E''@3"},
        {"(a,b)^-c/d*e", "S('('@1 n'a'@2 S,','@3 n'b'@4 S)')'@5 S^'^'@6 S-'-'@7 n'c'@8 S/'/'@9 n'd'@10 S*'*'@11 "
                         "n'e'@12 E''@13"},
        {"_a1 \xCE\xB1\xE2\x85\xA0", "n'_a1'@1 n'\xCE\xB1\xE2\x85\xA0'@5 E''@7"},  // α then Ⅰ (Nl)
        // White_Space beyond ASCII: U+00A0, U+2003, U+3000, U+0085.
        {"\xC2\xA0" "1\xE2\x80\x83+\xE3\x80\x80" "2\xC2\x85", "N'1'@2 S+'+'@4 N'2'@6 E''@8"},
        {"\t\n\v\f\r1", "N'1'@6 E''@7"},
        // Name characters beyond ASCII: ½ (No) and ๑ (Thai digit, Nd) go on a
        // name; 中 (Lo) and U+0345 (a mark with the Alphabetic property) start one.
        {"x\xC2\xBD+x\xE0\xB9\x91", "n'x\xC2\xBD'@1 S+'+'@3 n'x\xE0\xB9\x91'@4 E''@6"},
        {"\xE4\xB8\xAD \xCD\x85", "n'\xE4\xB8\xAD'@1 n'\xCD\x85'@3 E''@4"},
    };
    for (const auto& [text, want] : cases) {
        auto tokens = lex(text);
        ASSERT_TRUE(tokens.has_value()) << text << ": " << tokens.error().message;
        EXPECT_EQ(picture(*tokens), want) << text;
    }
}

TEST(Lex, NumberValues) {
    const std::pair<const char*, double> cases[] = {
        {"1e5", 100000}, {"2E-3", 0.002}, {".5", 0.5}, {"5.", 5}, {"0.1", 0.1}, {"5.e3", 5000},
        {"1e-400", 0},   // too small reads as zero
        {"1e-310", 1e-310}, {"000123.4500", 123.45}, {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& [text, value] : cases) {
        auto tokens = lex(text);
        ASSERT_TRUE(tokens.has_value()) << text;
        ASSERT_EQ(tokens->size(), 2u) << text;
        EXPECT_EQ((*tokens)[0].kind, K::Number);
        EXPECT_EQ((*tokens)[0].value, value) << text;
    }
}

TEST(Lex, Refusals) {
    struct Case {
        const char* text;
        const char* message;
        unsigned column;
    };
    const Case cases[] = {
        {"1.2.3", "\"1.2.3\" isn't a number", 1},
        {"x + 1..2", "\"1..2\" isn't a number", 5},
        {"x = .x", "unexpected \"=\"", 3},
        {"a!b", "unexpected \"!\"", 2},
        {"x.", "unexpected \".\"", 2},
        {"\xC2\xB2x", "unexpected \"\xC2\xB2\"", 1},  // ² is numeric, not alphabetic
        {"[1]", "unexpected \"[\"", 1},
        {"\xC2\xB5m + \"", "unexpected \"\\\"\"", 6},
        {"1 \x01", "unexpected \"\\u{1}\"", 3},
        {"\xD9\xA3", "unexpected \"\xD9\xA3\"", 1},  // Arabic-Indic three: a digit, not 0-9
        {"1 \xFF", "unexpected \"\xEF\xBF\xBD\"", 3},  // a byte that is no UTF-8
        {"1 \xED\xA0\x80", "unexpected \"\xEF\xBF\xBD\"", 3},  // an encoded surrogate
        {"\xF0\x9F\x98\x80", "unexpected \"\xF0\x9F\x98\x80\"", 1},  // an emoji
        {"e\xCC\x81", "unexpected \"\xCC\x81\"", 2},  // a combining accent is no name character
        // Too large a number: refused rather than read as infinity.
        {"1e400", "\"1e400\" is too large to be a number", 1},
        {"2 * 1.7976931348623159e308", "\"1.7976931348623159e308\" is too large to be a number", 5},
        {"0.000001e315", "\"0.000001e315\" is too large to be a number", 1},
        {"1e99999999999999999999999", "\"1e99999999999999999999999\" is too large to be a number", 1},
    };
    for (const auto& c : cases) {
        auto tokens = lex(c.text);
        ASSERT_FALSE(tokens.has_value()) << c.text;
        EXPECT_EQ(tokens.error().message, c.message) << c.text;
        EXPECT_EQ(tokens.error().column, c.column) << c.text;
    }
}

}  // namespace
