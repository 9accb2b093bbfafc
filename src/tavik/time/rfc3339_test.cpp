/*
 * Checks both RFC 3339 forms against literal strings: how many fraction digits appear, how an
 * offset shifts the clock and that milliseconds are cut. The tests add fractions to a fixed base
 * time and cast the sum to the clock's own duration before formatting. The cases finer than a
 * microsecond in the first test need a system_clock that counts in nanoseconds, as libstdc++'s
 * does.
 */
#include "tavik/time/rfc3339.hpp"

#include <gtest/gtest.h>

namespace tavik::time {
namespace {

TEST(Rfc3339, FractionDigitsAsNeeded) {
    using namespace std::chrono;
    auto base = sys_days{2025y / March / 7} + 13h + 4min + 5s;
    struct Case {
        nanoseconds frac;
        int offset;
        const char* want;
    };
    // The offset changes the printed time but not the instant: 13:04:05 becomes 21:04:05 at +08:00
    // and 07:34:05 at -05:30.
    for (auto [frac, offset, want] : {
             Case{0ns, 0, "2025-03-07T13:04:05+00:00"},
             Case{120ms, 0, "2025-03-07T13:04:05.120+00:00"},
             Case{123456us, 0, "2025-03-07T13:04:05.123456+00:00"},
             Case{123456700ns, 0, "2025-03-07T13:04:05.123456700+00:00"},
             Case{1ns, 0, "2025-03-07T13:04:05.000000001+00:00"},
             Case{0ns, 3600 * 8, "2025-03-07T21:04:05+08:00"},
             Case{0ns, -(3600 * 5 + 1800), "2025-03-07T07:34:05-05:30"},
         })
        EXPECT_EQ(format_rfc3339(time_point_cast<system_clock::duration>(base + frac), offset), want);
}

TEST(Rfc3339, MillisecondsAlwaysThreeDigitsWithZ) {
    using namespace std::chrono;
    auto base = sys_days{2025y / January / 2} + 3h + 4min + 5s;
    struct Case {
        nanoseconds frac;
        const char* want;
    };
    for (auto [frac, want] : {
             Case{0ns, "2025-01-02T03:04:05.000Z"}, Case{678ms, "2025-01-02T03:04:05.678Z"},
             Case{999999999ns, "2025-01-02T03:04:05.999Z"},  // cut, never rounded into the next second
         })
        EXPECT_EQ(rfc3339_utc_millis(time_point_cast<system_clock::duration>(base + frac)), want);
    // Before 1970 the day still starts at midnight.
    EXPECT_EQ(rfc3339_utc_millis(time_point_cast<system_clock::duration>(sys_days{1969y / December / 31} + 1ms)),
              "1969-12-31T00:00:00.001Z");
}

}  // namespace
}  // namespace tavik::time
