/*
 * Checks the conversion of command-line words against tables of texts, each with the value
 * expected or none where the text has to be refused. Integers are tried at both ends of the 64-bit
 * range and one step past them, floats beyond the float range, and bools and texts through
 * convert_value.
 */
#include "tavik/cli/values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik::cli {
namespace {

TEST(CliValues, Integers) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
        // Compared just for rows without a value; the others leave it blank.
        std::string_view reason;
    };
    const Case cases[] = {
        {"010", 10, ""},
        {"+7", 7, ""},
        {"-0", 0, ""},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
        {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"1_000", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto got = parse_i64(c.text);
        if (c.value) {
            // ASSERT leaves the test at once, so the next line never dereferences a result that
            // holds an error.
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.reason) << c.text;
        }
    }
    // One past the largest uint32_t: it parses as a 64-bit number, and the range check then
    // refuses it.
    EXPECT_EQ(convert_value(ValueKind::U32, "4294967296").error(), "4294967296 is not in 0..=4294967295");
    // The sign is accepted by the parser, so the reason names the range and not a bad digit.
    EXPECT_EQ(convert_value(ValueKind::U16, "-1").error(), "-1 is not in 0..=65535");
    EXPECT_EQ(std::get<std::uint32_t>(*convert_value(ValueKind::U32, "4294967295")), 4294967295u);
}

TEST(CliValues, Floats) {
    struct Case {
        std::string_view text;
        std::optional<float> value;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1e40 and 1e-60 fit a double but not a float. -1e400 fits neither and reaches the branch that
    // looks at the exponent's sign.
    const Case cases[] = {
        {"1", 1.0f},          {"-0.5", -0.5f},          {"+.5", 0.5f},        {"5.", 5.0f},
        {"1e3", 1000.0f},     {"1E-2", 0.01f},          {"inf", inf},         {"-Infinity", -inf},
        {"1e40", inf},        {"-1e400", -inf},         {"1e-60", 0.0f},      {"", std::nullopt},
        {".", std::nullopt},  {"0x1p3", std::nullopt},  {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1e", std::nullopt}, {"nan(1)", std::nullopt}, {"e5", std::nullopt}, {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_f32(c.text);
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.text;
            // Exact comparison holds because both sides round the same decimal to the nearest
            // float, as with 0.01f.
            EXPECT_EQ(*got, *c.value) << c.text;
        } else {
            EXPECT_FALSE(got.has_value()) << c.text;
        }
    }
    // NaN is unequal even to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*parse_f32("nan")));
    EXPECT_TRUE(std::isnan(*parse_f32("-NaN")));
}

TEST(CliValues, BoolsAndTexts) {
    EXPECT_EQ(std::get<bool>(*convert_value(ValueKind::Bool, "true")), true);
    EXPECT_EQ(std::get<bool>(*convert_value(ValueKind::Bool, "false")), false);
    // Just the two lower-case words count. The empty word is refused here but is a proper Text
    // below.
    for (auto w : {"TRUE", "yes", "1", ""}) EXPECT_FALSE(convert_value(ValueKind::Bool, w).has_value()) << w;
    EXPECT_EQ(std::get<std::string>(*convert_value(ValueKind::Text, "")), "");
    EXPECT_EQ(std::get<std::string>(*convert_value(ValueKind::Text, "中文")), "中文");
    // The byte 0xff occurs nowhere in UTF-8.
    EXPECT_FALSE(convert_value(ValueKind::Text, "\xff").has_value());
}

}  // namespace
}  // namespace tavik::cli
