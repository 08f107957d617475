#include "expr/parse/chars.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace expr::parse::chars {

namespace {

bool in(const CharRange* table, std::size_t count, char32_t c) {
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
    offsets.reserve(text.size() + 1);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
        offsets.push_back(p);
        const unsigned char b = s[p];
        if (b < 0x80) {
            out.push_back(b);
            ++p;
            continue;
        }
        std::size_t len = 0;
        char32_t c = 0;
        char32_t lo = 0;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2, c = b & 0x1F, lo = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3, c = b & 0x0F, lo = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4, c = b & 0x07, lo = 0x10000;
        }
        bool ok = len != 0 && p + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char t = s[p + k];
            ok = (t & 0xC0) == 0x80;
            c = (c << 6) | (t & 0x3F);
        }
        ok = ok && c >= lo && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        if (ok) {
            out.push_back(c);
            p += len;
        } else {
            out.push_back(0xFFFD);
            ++p;
        }
    }
    offsets.push_back(n);
}

std::string sanitized(std::string_view text) {
    std::vector<char32_t> cs;
    std::vector<std::size_t> offsets;
    decode(text, cs, offsets);
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cs.size(); ++k) {
        if (cs[k] == 0xFFFD) text::append_utf8(out, 0xFFFD);
        else out.append(text.substr(offsets[k], offsets[k + 1] - offsets[k]));
    }
    return out;
}

}  // namespace expr::parse::chars
