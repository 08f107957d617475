// The UTF-8 encoder at the edges of each sequence length, read back by the
// shared validator.
#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace {

struct EncodeCase {
    char32_t c;
    std::string bytes;
};

// The bytes are those of the Unicode standard's table of well-formed
// sequences (Table 3-7): the last and first value of every length.
TEST(TextUtf8, EncodesTheEdgesOfEverySequenceLength) {
    const EncodeCase cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        const std::string got = text::utf8_encoded(c.c);
        EXPECT_EQ(got, c.bytes) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(text::utf8_length(got, 0), got.size()) << std::hex << static_cast<unsigned>(c.c);
        // The decoder reads the table's bytes back to the value, after a
        // lead byte that announces their length.
        const std::string after = "a" + c.bytes;
        EXPECT_EQ(text::utf8_scalar(after, 1, c.bytes.size()), c.c) << std::hex << static_cast<unsigned>(c.c);
        EXPECT_EQ(text::utf8_announced(c.bytes[0]), c.bytes.size()) << std::hex << static_cast<unsigned>(c.c);
    }
}

TEST(TextUtf8, AppendsAfterWhatIsThere) {
    std::string out = "a";
    text::append_utf8(out, 0xE9);
    text::append_utf8(out, 0x1F600);
    EXPECT_EQ(out, "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(text::valid_utf8(out));
}

}  // namespace
