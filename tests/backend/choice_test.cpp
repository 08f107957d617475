// Parsing the choice of a direct solver.
#include <gtest/gtest.h>

#include "backend/choice.hpp"

namespace {

// The own backend's name gives the kind Own, not Named, and own() writes the same name back. Other
// accepted names keep their text unchanged.
TEST(Choice, ParsesTheThreeForms) {
    EXPECT_EQ(backend::Choice::parse("auto")->kind(), backend::Choice::Kind::Auto);
    EXPECT_EQ(backend::Choice::parse("tavrinel")->kind(), backend::Choice::Kind::Own);
    auto named = backend::Choice::parse("umf-pack_2");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->kind(), backend::Choice::Kind::Named);
    EXPECT_EQ(named->to_text(), "umf-pack_2");
    EXPECT_EQ(backend::Choice::own().to_text(), "tavrinel");
}

TEST(Choice, RefusesBadNames) {
    // Case matters: "Auto" is refused, not read as "auto". The two bytes of the accented letter
    // come back in the message as they are, not escaped.
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid backend: a backend's name is lower-case letters, digits, '-' and '_', got \"\""},
        {"Auto", "invalid backend: a backend's name is lower-case letters, digits, '-' and '_', got \"Auto\""},
        {"a b", "invalid backend: a backend's name is lower-case letters, digits, '-' and '_', got \"a b\""},
        {"caf\xc3\xa9", "invalid backend: a backend's name is lower-case letters, digits, '-' and '_', got "
                        "\"caf\xc3\xa9\""},
    };
    for (const auto& [name, message] : cases) {
        auto c = backend::Choice::parse(name);
        // Stops at the first name wrongly accepted, because the next line reads the error, which
        // exists only for a refusal.
        ASSERT_FALSE(c.has_value()) << name;
        EXPECT_EQ(c.error().to_text(), message);
    }
}

}  // namespace
