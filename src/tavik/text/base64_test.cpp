/*
 * Compares encodings for inputs that need two, one or no padding characters, for empty input, and
 * for bytes that are not text.
 */
#include "tavik/text/base64.hpp"

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

TEST(Base64, EncodesWithPadding) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string_view("\0\xff", 2), "AP8="},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace tavik::text
