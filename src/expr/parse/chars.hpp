// src/expr/parse/chars.hpp — the character classes of the lexer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace expr::parse::chars {

struct CharRange {
    char32_t first;
    char32_t last;
};

// Generated tables (char_tables.cpp).
extern const CharRange alphabetic[];
extern const std::size_t alphabetic_count;
extern const CharRange numeric[];
extern const std::size_t numeric_count;

// Unicode White_Space.
bool is_white_space(char32_t c);
// Unicode Alphabetic.
bool is_alphabetic(char32_t c);
// Unicode general categories Nd, Nl and No.
bool is_numeric(char32_t c);

// Decodes UTF-8 into scalar values, with the byte offset of every character
// and, last, the text's size. A byte that does not begin a well-formed
// sequence becomes U+FFFD and the decoding goes on after it.
void decode(std::string_view text, std::vector<char32_t>& out, std::vector<std::size_t>& offsets);

}  // namespace expr::parse::chars
