/*
 * Pins down status lines and the Unicode helpers for splitting, trimming and changing case, using
 * byte escapes where a character would be hard to see in the source.
 */
#include <gtest/gtest.h>

#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::text {
namespace {

TEST(TextHttpStatus, ReasonPhrases) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(TextUnicode, SplitAtWhiteSpace) {
    using Pair = std::pair<std::string_view, std::string_view>;
    // The whole run of blanks is the separator and the rest loses its trailing blank, but blanks
    // inside the rest would stay.
    EXPECT_EQ(split_first_white_space("params  window 500 "), Pair("params", "window 500"));
    EXPECT_EQ(split_first_white_space("a\xe3\x80\x80"
                                      "b"),
              Pair("a", "b"));  // U+3000
    // With nothing to split at, the whole text comes first and the second half is empty.
    EXPECT_EQ(split_first_white_space("help"), Pair("help", ""));
    EXPECT_EQ(split_first_white_space(""), Pair("", ""));
    using Words = std::vector<std::string_view>;
    // Mixed runs, U+00A0 included, count as one break, so no empty words appear.
    EXPECT_EQ(split_white_space("  a\tb  \xc2\xa0"
                                "c "),
              (Words{"a", "b", "c"}));
    EXPECT_EQ(split_white_space(" \t "), Words{});
    EXPECT_EQ(split_white_space("x\xe2\x80\x8by"), Words{"x\xe2\x80\x8by"});  // U+200B joins
}

TEST(TextUnicode, TrimAndCase) {
    EXPECT_EQ(trim_white_space(" \t\xc2\xa0"
                               "a b\xe3\x80\x80\n"),
              "a b");
    // U+2028 and U+200A are both white space, so nothing remains.
    EXPECT_EQ(trim_white_space("\xe2\x80\xa8\xe2\x80\x8a"), "");
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                               "x"),
              "\xe2\x80\x8b"
              "x");  // U+200B is not white space
    EXPECT_EQ(to_lower("HeLLo"), "hello");
    EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                                                   // İ -> i + U+0307
    // Sigma's lower case depends on its place in the word, so letters cannot be mapped in
    // isolation.
    EXPECT_EQ(to_lower("\xce\x9f\xce\xa3 \xce\xa3\xce\x91"), "\xce\xbf\xcf\x82 \xcf\x83\xce\xb1");  // ΟΣ ΣΑ -> ος σα
    // One letter becomes two, so the result can have more characters than the input.
    EXPECT_EQ(to_upper("stra\xc3\x9f"
                       "e"),
              "STRASSE");
}

}  // namespace
}  // namespace tavik::text
