#include <gtest/gtest.h>

#include "tavik/text/utf8.hpp"

namespace tavik::text {
namespace {

TEST(TextUtf8, ValidityFollowsTheUnicodeRanges) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string_view("a\0b", 3), true},
        {"a\xc3\xa9", true},
        {"\xE4\xB8\xAD \xF0\x9F\x98\x80", true},
        {"\xe0\xa0\x80", true},       // U+0800, the smallest three-byte form
        {"\xed\x9f\xbf", true},       // U+D7FF, just below the surrogates
        {"\xef\xbf\xbf", true},       // U+FFFF
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xc0\x80", false},          // overlong NUL
        {"\xC0\xAF", false},          // overlong '/'
        {"\xe0\x9f\xbf", false},      // overlong three-byte form
        {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte form
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false},  // no such lead byte
        {"\xff", false},
        {"\x80", false},      // a continuation byte alone
        {"\xE4\xB8", false},  // cut short at the end
        {"\xc3\x28", false},  // a lead byte followed by ASCII
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
}

TEST(TextUtf8, LossyDecodingAndCutting) {
    struct Decode {
        std::string_view bytes, text;
    } decodes[] = {
        {"ok", "ok"},
        {"a\xff"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xe2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},  // one replacement for a cut sequence
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& d : decodes)
        EXPECT_EQ(decode_utf8_lossy(d.bytes), d.text) << ::testing::PrintToString(std::string(d.bytes));

    struct Cut {
        std::string_view text;
        std::size_t max;
        std::string_view kept;
    } cuts[] = {
        {"a\xc3\xa9", 2, "a"},
        {"a\xc3\xa9", 3, "a\xc3\xa9"},
    };
    for (const auto& c : cuts) EXPECT_EQ(truncate_utf8(c.text, c.max), c.kept) << c.max;
}

}  // namespace
}  // namespace tavik::text
