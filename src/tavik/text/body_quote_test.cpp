#include "tavik/text/body_quote.hpp"

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

TEST(QuoteBody, ShortBodiesWholeLongOnesCutWithTheirSize) {
    struct Case {
        std::string body;
        std::size_t limit;
        std::string quoted;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd… (5 bytes)"},
        // "é" is two bytes: a cut inside it keeps the whole character out.
        {"abc\xc3\xa9z", 4, "abc… (6 bytes)"},
        {"abc\xc3\xa9z", 5, "abc\xc3\xa9… (6 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_body(c.body, c.limit), c.quoted) << c.body;

    const std::string huge(100u << 20, 'x');
    const std::string quoted = quote_body(huge);
    EXPECT_EQ(quoted, std::string(kQuotedBodyBytes, 'x') + "… (104857600 bytes)");
}

}  // namespace
}  // namespace tavik::text
