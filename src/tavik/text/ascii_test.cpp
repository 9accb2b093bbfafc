/*
 * Checks the ASCII helpers against tables of inputs and expected results. The rows concentrate on
 * the edges: empty text, bytes next to the letters, non-ASCII bytes and embedded NULs.
 */
#include <gtest/gtest.h>

#include "tavik/text/ascii.hpp"

namespace tavik::text {
namespace {

TEST(TextAscii, CaseInsensitiveEqualityOnEitherSide) {
    struct Case {
        std::string_view a, b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"content-type", "CONTENT-TYPE", true},  // capitals on the second side count too
        {"UTF-8", "utf-8", true},
        {"", "", true},
        {"utf8", "utf-8", false},
        {"abc", "abd", false},
        {"[", "{", false},                // 0x5B and 0x7B differ only in the case bit
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // Swapped as well, since a fold applied to one side alone would pass in one direction.
        EXPECT_EQ(iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(TextAscii, TokenCharacters) {
    for (char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_token_char(c)) << c;
    // The last two bytes are negative where `char` is signed; the cast prints a number instead of
    // a raw byte.
    for (char c : std::string_view(" \t\"(),/:;<=>?@[\\]{}\x7f\x80\xff")) EXPECT_FALSE(is_token_char(c)) << int(c);
    // Tested apart because a view made from a literal ends at its first NUL.
    EXPECT_FALSE(is_token_char('\0'));
}

TEST(TextAscii, TrimTakesOnlyTheGivenBytes) {
    struct Case {
        std::string_view text, chars, both, start, end;
    } cases[] = {
        {" \ta b\t ", kOws, "a b", "a b\t ", " \ta b"},
        {"\r\n x \r\n", kOws, "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
        {"\v\f 1.2.3\r\n", kAsciiSpace, "1.2.3", "1.2.3\r\n", "\v\f 1.2.3"},
        {" \t ", kOws, "", "", ""},
        {"", kOws, "", "", ""},
        {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
        {std::string_view("id\n\0\0", 5), std::string_view("\n\0", 2), "id", std::string_view("id\n\0\0", 5), "id"},
    };
    for (const auto& c : cases) {
        // In the second row the outer \r and \n are not in `kOws`, so the spaces behind them stay.
        // In the last row explicit lengths keep the NULs, and the end trim goes back to "id".
        // PrintToString makes such bytes readable in a failure.
        EXPECT_EQ(trim(c.text, c.chars), c.both) << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(trim_start(c.text, c.chars), c.start) << ::testing::PrintToString(std::string(c.text));
        EXPECT_EQ(trim_end(c.text, c.chars), c.end) << ::testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
}  // namespace tavik::text
