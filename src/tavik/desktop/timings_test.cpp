/*
 * Runs one override string that mixes good, malformed, unknown and empty items.
 */
#include "tavik/desktop/timings.hpp"

#include <gtest/gtest.h>

namespace tavik::desktop {
namespace {

#ifdef TAVIK_DESKTOP_TIMING_OVERRIDES
TEST(Timings, OverridesApplyByNameAndSkipWhatDoesNotParse) {
    using std::chrono::milliseconds;
    const Timings t = apply_timing_overrides(
        {}, "fallback_ms=1500,throttle_ms=x,retry_ms=-1,bogus=3,,throttle_ms=20,update_delay_ms=9");
    EXPECT_EQ(t.show_fallback, milliseconds(1500));
    // The bad "x" is skipped without ending the parse, so the later throttle_ms=20 applies.
    EXPECT_EQ(t.save_throttle, milliseconds(20));
    // -1 is refused, which leaves the default of 1000.
    EXPECT_EQ(t.instance_retry, milliseconds(1000));
    EXPECT_EQ(t.update_startup_delay, milliseconds(9));
}
#endif

}  // namespace
}  // namespace tavik::desktop
