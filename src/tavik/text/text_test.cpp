#include <gtest/gtest.h>

#include "tavik/text/debug_quote.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::text {
namespace {

TEST(TextDebugQuote, EscapesLikeTheMessagesShowThem) {
    EXPECT_EQ(debug_quote("plain é"), "\"plain é\"");
    EXPECT_EQ(debug_quote("a\"b\\c\n\r\t"), "\"a\\\"b\\\\c\\n\\r\\t\"");
    EXPECT_EQ(debug_quote(std::string_view("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
    EXPECT_EQ(debug_quote("it's"), "\"it's\"");
    EXPECT_EQ(debug_quote("\xc2\xa0"), "\"\\u{a0}\"");
    EXPECT_EQ(debug_option(std::optional<std::string>("x\"y")), "Some(\"x\\\"y\")");
    EXPECT_EQ(debug_option(std::optional<std::string>()), "None");
    EXPECT_EQ(debug_option(std::optional<std::int64_t>(404)), "Some(404)");
}

TEST(TextHttpStatus, ReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(TextUnicode, TrimAndCase) {
    EXPECT_EQ(trim_white_space(" \t\xc2\xa0" "a b\xe3\x80\x80\n"), "a b");
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8\xe2\x80\x8a"), "");
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // U+200B is not white space
    EXPECT_EQ(to_lower("HeLLo"), "hello");
    EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                     // İ -> i + U+0307
    EXPECT_EQ(to_lower("\xce\x9f\xce\xa3 \xce\xa3\xce\x91"), "\xce\xbf\xcf\x82 \xcf\x83\xce\xb1");  // ΟΣ ΣΑ -> ος σα
    EXPECT_EQ(to_upper("stra\xc3\x9f" "e"), "STRASSE");
}

TEST(TextUtf8, LossyDecodingAndCutting) {
    EXPECT_EQ(decode_utf8_lossy("ok"), "ok");
    EXPECT_EQ(decode_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(decode_utf8_lossy("\xe2\x82" "x"), "\xEF\xBF\xBD" "x");  // one replacement for a cut sequence
    EXPECT_EQ(decode_utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
    EXPECT_EQ(truncate_utf8("a\xc3\xa9", 2), "a");
    EXPECT_EQ(truncate_utf8("a\xc3\xa9", 3), "a\xc3\xa9");
}

}  // namespace
}  // namespace tavik::text
