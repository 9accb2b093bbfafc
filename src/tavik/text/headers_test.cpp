#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavik/text/headers.hpp"

namespace tavik::text {
namespace {

struct Pair {
    std::string name, value;
};

TEST(TextHeaders, FirstMatchIgnoringCase) {
    const std::vector<Pair> headers = {{"Content-Type", "text/plain"}, {"X-Hop", "1"}, {"x-hop", "2"}, {"Empty", ""}};
    struct Case {
        std::string_view name;
        std::optional<std::string_view> value;
    } cases[] = {
        {"content-type", "text/plain"},
        {"CONTENT-TYPE", "text/plain"},
        {"x-HOP", "1"},  // the first of several, in received order
        {"empty", ""},   // present with an empty value is not absent
        {"content", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_header(headers, c.name), c.value) << c.name;
    EXPECT_EQ(find_header(std::vector<Pair>{}, "x"), std::nullopt);
}

}  // namespace
}  // namespace tavik::text
