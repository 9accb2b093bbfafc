/*
 * Drives the parsers and the float formatter through tables of inputs and expected results, with
 * an empty optional standing for refused text. The tables concentrate on range limits, incomplete
 * numbers and stray characters, where the parsers' rules differ from those of from_chars.
 */
#include "tavik/text/numbers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

TEST(Numbers, Integers) {
    // Each text goes through all three integer parsers, so a row shows where they part. "-0" is
    // refused by the unsigned ones, which strip only a plus, yet is 0 when signed.
    struct Case {
        const char* in;
        std::optional<std::uint64_t> u64;
        std::optional<std::uint32_t> u32;
        std::optional<std::int64_t> i64;
    } cases[] = {
        {"0", 0, 0, 0},
        {"+5", 5, 5, 5},
        {"007", 7, 7, 7},
        {"00", 0, 0, 0},
        {"+0", 0, 0, 0},
        {"-0", std::nullopt, std::nullopt, 0},
        {"-1", std::nullopt, std::nullopt, -1},
        {"4294967295", 4294967295u, 4294967295u, 4294967295},
        {"4294967296", 4294967296u, std::nullopt, 4294967296},
        {"9223372036854775807", 9223372036854775807u, std::nullopt, 9223372036854775807},
        {"9223372036854775808", 9223372036854775808u, std::nullopt, std::nullopt},
        {"-9223372036854775808", std::nullopt, std::nullopt, std::numeric_limits<std::int64_t>::min()},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt, std::nullopt},
        {"١", std::nullopt, std::nullopt, std::nullopt},  // digits are ASCII only
    };
    // The input is printed on failure, since the three checks share the same lines for every row.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned(c.in), c.u64) << c.in;
        EXPECT_EQ(parse_unsigned32(c.in), c.u32) << c.in;
        EXPECT_EQ(parse_signed(c.in), c.i64) << c.in;
    }
}

TEST(Numbers, Floats) {
    const float inf = std::numeric_limits<float>::infinity();
    // "1e50" overflows a float but not a double, while "-1e400" overflows both, so the two rows
    // take different paths through the range handling.
    struct Case {
        const char* in;
        std::optional<float> out;
    } cases[] = {
        {"1", 1.0f},
        {"+1.5", 1.5f},
        {"-2", -2.0f},
        {".5", 0.5f},
        {"5.", 5.0f},
        {"1e3", 1000.0f},
        {"1E-2", 0.01f},
        {"2.5e+1", 25.0f},
        {"0.7", 0.7f},
        {"inf", inf},
        {"-Infinity", -inf},
        {"INF", inf},
        {"1e50", inf},
        {"-1e400", -inf},
        {"1e-50", 0.0f},
        {"", std::nullopt},
        {"+", std::nullopt},
        {".", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 2", std::nullopt},
        {"0x1p3", std::nullopt},
        {"nan(1)", std::nullopt},
        {"infinit", std::nullopt},
        {"1.5f", std::nullopt},
        {"--1", std::nullopt},
        {"1..2", std::nullopt},
    };
    // The comparison is exact, with no tolerance: "0.7" has to give the same float as the literal
    // 0.7f.
    for (const auto& c : cases) EXPECT_EQ(parse_float32(c.in), c.out) << c.in;
    // NaN is unequal even to itself, so these inputs cannot sit in the table above.
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        auto v = parse_float32(nan);
        // ASSERT stops the test here, because reading an empty optional on the next line would be
        // undefined.
        ASSERT_TRUE(v) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
}

TEST(Numbers, FloatsShownShortestAndPlain) {
    // The finite rows reach each placement of the decimal point: before the digits (1e-7f), among
    // them (123.25f) and after them (3e10f). 0.7f is really about 0.69999999, so "0.7" also shows
    // that the shortest digits are used.
    struct Case {
        float in;
        const char* out;
    } cases[] = {
        {1.0f, "1"},
        {0.7f, "0.7"},
        {1.5f, "1.5"},
        {-0.2f, "-0.2"},
        {1e-7f, "0.0000001"},
        {100.0f, "100"},
        {0.0f, "0"},
        {1.5e-7f, "0.00000015"},
        {123.25f, "123.25"},
        {3e10f, "30000000000"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float32(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace tavik::text
