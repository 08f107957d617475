// src/expr/parse/chars.cpp — the lexer's character classes and its UTF-8 decoding.
#include "expr/parse/chars.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace expr::parse::chars {

namespace {

bool in(const CharRange* table, std::size_t count, char32_t c) {
    // `upper_bound` finds the first range that starts after `c`, so only the range before it can
    // hold `c`. This needs a table sorted by `first` with no overlaps; when `it` is the table's
    // start, `c` lies before every range.
    const CharRange* end = table + count;
    const CharRange* it = std::upper_bound(table, end, c, [](char32_t v, const CharRange& r) { return v < r.first; });
    return it != table && c <= (it - 1)->last;
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphabetic(char32_t c) {
    // ASCII is answered directly, without searching the table.
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return in(alphabetic, alphabetic_count, c);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return in(numeric, numeric_count, c);
}

void decode(std::string_view text, std::vector<char32_t>& out, std::vector<std::size_t>& offsets) {
    out.clear();
    offsets.clear();
    out.reserve(text.size());
    // There are at most as many characters as bytes, plus the closing offset. Character i covers
    // the bytes from `offsets[i]` up to `offsets[i + 1]`; "µm" gives the offsets 0, 2, 3.
    offsets.reserve(text.size() + 1);
    std::size_t p = 0;
    while (p < text.size()) {
        offsets.push_back(p);
        const std::size_t len = text::utf8_length(text, p);
        // Stepping over exactly one byte keeps the loop moving and lets a valid character right
        // after a bad byte be read.
        if (len == 0) {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        out.push_back(text::utf8_scalar(text, p, len));
        p += len;
    }
    offsets.push_back(text.size());
}

}  // namespace expr::parse::chars
