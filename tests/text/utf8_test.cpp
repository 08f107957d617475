// The UTF-8 check, which reads runs of ASCII eight bytes at a time, against
// a byte-by-byte decoding of the standard's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace {

// Whether the bytes decode, one code point after the other, to scalar
// values in their shortest form.
bool decodes(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (b < 0x80) n = 1, cp = b;
        else if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
        else return false;
        if (s.size() - i < n) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// A sequence (valid or not) at every place of ASCII texts shorter and
// longer than the eight bytes read at once, and across their boundaries.
TEST(Utf8, EveryPlaceOfASequenceAgreesWithTheDecoding) {
    const std::string sequences[] = {
        "",         "\x80",         "\xC3\xA9",         "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x82",
        "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",         "\xC3",             "\xE0\x9F\xBF",
    };
    for (std::size_t size = 0; size <= 25; ++size)
        for (const std::string& sequence : sequences)
            for (std::size_t at = 0; at + sequence.size() <= size; ++at) {
                std::string text(size, 'a');
                text.replace(at, sequence.size(), sequence);
                EXPECT_EQ(text::valid_utf8(text), decodes(text)) << size << " bytes, " << at;
            }
    // The known answers of the decoding itself.
    EXPECT_TRUE(decodes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
    for (const char* bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xE0\x9F\xBF"})
        EXPECT_FALSE(decodes(bad)) << bad;
}

// The first byte of the character a byte belongs to, at every byte of a
// text of sequences one to four bytes long, and at its end.
TEST(Utf8, AByteStepsBackToItsCharactersFirstByte) {
    const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
    const std::size_t first[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11};
    for (std::size_t i = 0; i <= s.size(); ++i) {
        EXPECT_EQ(text::utf8_start(s, i), first[i]) << i;
        if (i < s.size()) {
            EXPECT_EQ(text::continues_utf8(s[i]), first[i] != i) << i;
        }
    }
    // Continuation bytes with no lead before them step back to the start.
    EXPECT_EQ(text::utf8_start("\x80\x80x", 1), 0u);
}

}  // namespace
