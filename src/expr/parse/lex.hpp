// src/expr/parse/lex.hpp — tokens and the lexer of the expression language.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "expr/error.hpp"

namespace expr::parse {

enum class TokenKind : std::uint8_t {
    Number = 0,        // digits, an optional decimal point, an optional exponent
    Name = 1,          // a letter or "_", then letters, digits and "_"
    Symbol = 2,        // an operator or punctuation; `op` tells which
    LessEqual = 3,     // "<="
    GreaterEqual = 4,  // ">="
    Equal = 5,         // "=="
    NotEqual = 6,      // "!="
    End = 7,           // the end of the text
};

struct Token {
    // The characters exactly as written ("**" for a power, "·" for a middle dot).
    std::string text;
    TokenKind kind = TokenKind::End;
    // Symbol tokens only: one of ( ) * + , - / < > ^.
    char op = 0;
    // Number tokens only.
    double value = 0;
    // 1-based character position of the first character.
    std::uint32_t column = 0;
};

// The longest expression text, in characters. Parameter expressions are
// short; the bound keeps the memory of the token list, tree and program of
// one expression to a few megabytes whatever the input.
inline constexpr std::size_t max_characters = 100000;

// Turns an expression text (UTF-8) into tokens, the last of them the one
// `End` token, whose column is the number of characters plus one. Fails at
// the first bad character or number; nothing partial is returned.
std::expected<std::vector<Token>, ExprError> lex(std::string_view text);

}  // namespace expr::parse
