/*
 * Checks one table of codes inside and outside 0–255, out to both int32 limits.
 */
#include "tavik/dispatch/exit_status.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace tavik::dispatch {
namespace {

TEST(ExitStatus, EightBitCodesPassAndOthersNeverReadAsSuccess) {
    // INT_MIN is 0x80000000, whose low byte is 0, so it gives 1; INT_MAX ends in 0xFF and gives
    // 255.
    const struct {
        std::int32_t code;
        int status;
    } cases[] = {
        {0, 0},   {3, 3},    {130, 130}, {137, 137}, {255, 255},   {256, 1},
        {257, 1}, {-1, 255}, {-256, 1},  {511, 255}, {INT_MIN, 1}, {INT_MAX, 255},
    };
    for (const auto& c : cases) EXPECT_EQ(exit_status_for_code(c.code), c.status) << c.code;
}

}  // namespace
}  // namespace tavik::dispatch
