// src/text/utf8.hpp — validating, reading and writing UTF-8 byte sequences.
//
// The one UTF-8 check, decoder and encoder of the system: readers refuse or replace what isn't
// UTF-8, writers replace it with U+FFFD, so every text that leaves the core
// is valid UTF-8. Overlong forms, surrogates and code points above U+10FFFF
// are not valid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace text {

// Whether the byte continues a sequence (10xxxxxx) rather than starting a
// character.
inline bool continues_utf8(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The index of the first byte of the character that s[i] is part of: i
// stepped back over continuation bytes, to 0 at most; i itself when it is
// s.size() (a cut between characters needs no step).
inline std::size_t utf8_start(std::string_view s, std::size_t i) {
    while (i > 0 && i < s.size() && continues_utf8(s[i])) --i;
    return i;
}

// The number of bytes a lead byte announces: 4 from 0xF0, 3 from 0xE0, 2
// from 0xC0, else 1 (what it is followed by is not checked).
inline std::size_t utf8_announced(char lead) {
    const auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// The length of the valid UTF-8 sequence starting at s[i] (i < s.size()):
// 1 for an ASCII byte, 2 to 4 for a multi-byte sequence, 0 when the bytes
// there are not a valid sequence.
inline std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    const std::size_t left = s.size() - i;
    const auto cont = [&](std::size_t k) { return continues_utf8(s[k]); };
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// The scalar value of the valid sequence of n bytes at s[i], n being
// `utf8_length(s, i)`.
inline char32_t utf8_scalar(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

// Whether the bytes are valid UTF-8 (runs of ASCII checked eight bytes at a
// time).
inline bool valid_utf8(std::string_view s) {
    const std::size_t size = s.size();
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Appends the UTF-8 form of the scalar value c: one byte up to U+007F, two
// up to U+07FF, three up to U+FFFF, four up to U+10FFFF. The caller passes a
// scalar value (not a surrogate, at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The UTF-8 form of the scalar value c, as append_utf8 writes it.
inline std::string utf8_encoded(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

// Appends the sequence starting at byte i of s, or U+FFFD for a byte that
// doesn't start a valid one; returns the index after what was read.
inline std::size_t append_utf8_or_replacement(std::string& out, std::string_view s, std::size_t i) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) {
        out += "\xEF\xBF\xBD";
        return i + 1;
    }
    out.append(s.data() + i, n);
    return i + n;
}

// The bytes with every one that doesn't start a valid sequence replaced by
// U+FFFD.
inline std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) i = append_utf8_or_replacement(out, s, i);
    return out;
}

}  // namespace text
