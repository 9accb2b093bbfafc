/*
 * Checks the encoder against a table of kept, replaced and escaped bytes.
 */
#include <gtest/gtest.h>

#include <utility>

#include "tavik/text/form_encode.hpp"

namespace tavik::text {
namespace {

TEST(TextFormEncode, KeepsTheUnreservedSetAndEscapesTheRest) {
    // The last input gives its length because it starts with a NUL, which would otherwise end the
    // literal and leave an empty text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"a b", "a+b"},
        {"~", "%7E"},  // kept in paths, escaped in forms
        {"a+b&c=d/e?f", "a%2Bb%26c%3Dd%2Fe%3Ff"},
        {"100%", "100%25"},
        {"\xe4\xb8\xad", "%E4%B8%AD"},
        {std::string_view("\0\x7f", 2), "%00%7F"},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode(text), encoded) << text;
}

}  // namespace
}  // namespace tavik::text
