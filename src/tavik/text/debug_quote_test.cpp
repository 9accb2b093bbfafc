/*
 * Compares quoted texts with exact expected strings, then checks optional values that hold a
 * string, nothing and a signed integer.
 */
#include <gtest/gtest.h>

#include "tavik/text/debug_quote.hpp"

namespace tavik::text {
namespace {

TEST(TextDebugQuote, EscapesLikeTheMessagesShowThem) {
    struct Case {
        // A string_view can carry an explicit length, which the case starting with a NUL needs to
        // keep its three bytes.
        std::string_view text, quoted;
    } cases[] = {
        {"plain é", "\"plain é\""},
        {"a\"b\\c\n\r\t", "\"a\\\"b\\\\c\\n\\r\\t\""},
        {std::string_view("\0\x01\x7f", 3), "\"\\0\\u{1}\\u{7f}\""},
        {"it's", "\"it's\""},
        {"\xc2\xa0", "\"\\u{a0}\""},        // no-break space
        {"\xc2\x85", "\"\\u{85}\""},        // a C1 control
        {"\xe2\x80\x8b", "\"\\u{200b}\""},  // zero-width space, a format character
        {"a\xff"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},  // bytes that are not UTF-8
    };
    for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
    // The quote inside is escaped too, giving Some("x\"y").
    EXPECT_EQ(debug_option(std::optional<std::string>("x\"y")), "Some(\"x\\\"y\")");
    EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_option(std::optional<std::int64_t>(404)), "Some(404)");
}

}  // namespace
}  // namespace tavik::text
