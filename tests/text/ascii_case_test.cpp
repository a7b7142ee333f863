// The one ASCII case fold: schemes, header names, library names and option
// words compare through it.
#include "text/ascii_case.h"

#include <gtest/gtest.h>

namespace kestrova::text {
namespace {

// Only A to Z fold: the neighbours of the letter ranges and the bytes of
// two-byte characters never match a different byte.
TEST(AsciiCase, FoldsOnlyLettersAToZ) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"HTTP://", "http://", true},    {"eXpEcT:", "Expect:", true},   {"@[", "`{", false},
        {"\xC1\xD0", "\xE1\xF0", false}, {"\xC1\xD0", "\xC1\xD0", true}, {"http", "https", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_TRUE(starts_with_ignoring_ascii_case("HTTPS://x", "https://"));
    EXPECT_FALSE(starts_with_ignoring_ascii_case("http:/", "http://"));
}

// Whole texts and single bytes, both ways, with the bytes a locale-aware
// fold would change in single-byte locales (0xC1 is Á in Latin-1).
TEST(AsciiCase, ConvertsLettersAndLeavesOtherBytes) {
    EXPECT_EQ(to_ascii_lower("SOCKS5H\xC1\xD0@[`{Z"), "socks5h\xC1\xD0@[`{z");
    EXPECT_EQ(to_ascii_lower(""), "");
    EXPECT_EQ(ascii_upper('a'), 'A');
    EXPECT_EQ(ascii_upper('z'), 'Z');
    EXPECT_EQ(ascii_upper('{'), '{');
    EXPECT_EQ(ascii_upper('\xE1'), '\xE1');
    EXPECT_EQ(ascii_lower('\xC1'), '\xC1');
}

} // namespace
} // namespace kestrova::text
