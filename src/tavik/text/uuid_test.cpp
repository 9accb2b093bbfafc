#include "tavik/text/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tavik::text {
namespace {

TEST(TextUuid, VersionFourInBothForms) {
    const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex bare("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string a = uuid_v4(), b = uuid_v4_hex();
        EXPECT_TRUE(std::regex_match(a, hyphenated)) << a;
        EXPECT_TRUE(std::regex_match(b, bare)) << b;
        seen.insert(a);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 128u);  // 122 random bits each: a repeat means the bits are not random
}

}  // namespace
}  // namespace tavik::text
