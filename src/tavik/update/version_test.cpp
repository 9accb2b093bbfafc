/*
 * Pins down the lenient parsing, the numeric order and the limits on version texts with tables of
 * examples.
 */
#include "tavik/update/version.hpp"

#include <gtest/gtest.h>

namespace tavik::update {
namespace {

// A dropped part shifts the rest: "1.2.3-beta.1" loses "3-beta" and becomes (1, 2, 1). The two
// rows around 4294967295 mark the largest number that is kept.
TEST(UpdateVersion, ParseKeepsOnlyPlainNumberParts) {
    struct Case {
        const char* text;
        VersionTriple expected;
    } cases[] = {
        {"1.2.3", {1, 2, 3}},
        {"  1.2.3\n", {1, 2, 3}},
        {"1.2", {1, 2, 0}},
        {"7", {7, 0, 0}},
        {"1.2.3.4", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"V1.2.3", {2, 3, 0}},
        {"1.2.3-beta.1", {1, 2, 1}},
        {"1..2", {1, 2, 0}},
        {"+1.2.3", {1, 2, 3}},
        {"4294967295.1", {4294967295u, 1, 0}},
        {"4294967296.1.2", {1, 2, 0}},
        {"-1.2.3", {2, 3, 0}},
        {"0.10.0", {0, 10, 0}},
    };
    for (const auto& c : cases) {
        auto v = parse_version(c.text);
        EXPECT_EQ(v, c.expected) << "'" << c.text << "' gave " << v.major << "." << v.minor << "." << v.patch;
    }
}

// Compared as text, "0.10.0" would come before "0.2.0". The last line fixes the built version, so
// it changes with each release.
TEST(UpdateVersion, NewerComparesNumbersInOrder) {
    EXPECT_TRUE(is_newer_version("0.10.0", "0.2.0"));
    EXPECT_FALSE(is_newer_version("0.2.0", "0.2.0"));
    EXPECT_TRUE(is_newer_version("1.0", "0.9.9"));
    EXPECT_FALSE(is_newer_version("0.1.9", "0.2.0"));
    EXPECT_EQ(current_version(), "0.2.0");
}

// The digit strings are 32 and 33 characters long, one on each side of the limit. The escape
// sequence must fail, as such a text could steer a terminal.
TEST(UpdateVersion, AcceptableTexts) {
    for (const char* ok : {"0.3.0", "1.0.0-rc.1+build-7", "a", "12345678901234567890123456789012"})
        EXPECT_TRUE(is_acceptable_version_text(ok)) << ok;
    for (const char* bad : {"", "0.3.0 ", "0.3.0\x1b[2J", "1.0/../x", "123456789012345678901234567890123", "1,0"})
        EXPECT_FALSE(is_acceptable_version_text(bad)) << bad;
}

}  // namespace
}  // namespace tavik::update
