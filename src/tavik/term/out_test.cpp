#include "tavik/term/out.hpp"

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

TEST(TermOut, NeutraliseKeepsLineFeedTabAndCarriageReturn) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain 世界", "plain 世界"},
        {"a\nb\tc\rd", "a\nb\tc\rd"},
        {"\x1b[31m", r + "[31m"},
        {std::string("\0\x07\x7f", 3), r + r + r},
        {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", r + "2J " + r + " \xC2\xA0"},  // CSI and NEL are C1; NBSP is not
    };
    for (const auto& c : cases) EXPECT_EQ(neutralise(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavik::term
