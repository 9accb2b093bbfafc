/*
 * Checks the window rules at their exact limits, one pixel or one millisecond to either side.
 * Positions and sizes come from tables, and the throttle runs on a clock the test moves by hand,
 * so neither a display nor real waiting is needed.
 */
#include "tavik/desktop/window_rules.hpp"

#include <gtest/gtest.h>

namespace tavik::desktop {
namespace {

WindowState placed(double w, double h, int x, int y, bool maximized) {
    WindowState s = default_window_state();
    s.width = w;
    s.height = h;
    s.x = x;
    s.y = y;
    s.maximized = maximized;
    return s;
}

TEST(RestorePosition, TitleBarAndCentreTests) {
    const std::vector<ScreenRect> one{{0, 0, 1920, 1200}};
    // The second monitor starts where the first ends, so x = 1920 is past the edge with one
    // monitor and a valid position with two.
    const std::vector<ScreenRect> two{{0, 0, 1920, 1200}, {1920, 0, 1280, 1024}};
    const struct {
        const char* name;
        WindowState entry;
        std::vector<ScreenRect> monitors;
        // True when the saved position is to be used. In the last case the NaN width becomes 0 and
        // its half 200, so the centre is at x = 1, inside; the height of 1e300 is cut to
        // 2147483647, whose half puts the centre far below the monitor.
        bool moved;
    } cases[] = {
        {"79 px left of the monitor", placed(800, 600, -79, 100, false), one, true},
        {"80 px left of the monitor", placed(800, 600, -80, 100, false), one, false},
        {"at the right edge", placed(800, 600, 1919, 100, false), one, true},
        {"past the right edge", placed(800, 600, 1920, 100, false), one, false},
        {"on the second monitor", placed(800, 600, 1920, 100, false), two, true},
        {"top edge", placed(800, 600, 10, 0, false), one, true},
        {"above the top edge", placed(800, 600, 10, -1, false), one, false},
        {"50 px above the bottom", placed(800, 600, 10, 1150, false), one, false},
        {"51 px above the bottom", placed(800, 600, 10, 1149, false), one, true},
        {"no monitor", placed(800, 600, 10, 10, false), {}, false},
        // Maximised: the centre, with a half-width of at least 200 and a half-height of 150.
        {"maximised, width 300, centre inside", placed(300, 200, -199, -149, true), one, true},
        {"maximised, width 300, centre on the edge", placed(300, 200, -200, 10, true), one, false},
        {"maximised, height 200, centre on the edge", placed(300, 200, 10, -150, true), one, false},
        {"maximised, wide", placed(1000, 800, -499, -399, true), one, true},
        {"maximised, wide, centre on the edge", placed(1000, 800, -500, 10, true), one, false},
        {"maximised, size not a number", placed(NAN, 1e300, -199, 10, true), one, false},
    };
    for (const auto& c : cases) {
        const auto got = restore_position(c.entry, c.monitors);
        EXPECT_EQ(got.has_value(), c.moved) << c.name;
        if (got) {
            // An accepted position comes back exactly as saved, not shifted to fit.
            EXPECT_TRUE(got->x == c.entry.x && got->y == c.entry.y) << c.name;
        }
    }
}

// Width and height are cut separately: an area of 1280 × 800 lowers just the height. An area with
// no extent counts as unknown, or the window would shrink to nothing.
TEST(DefaultWindowSize, FitsASmallerWorkArea) {
    const struct {
        std::optional<ScreenRect> work_area;
        double width, height;
    } cases[] = {
        {ScreenRect{0, 0, 1920, 1200}, 1280, 820}, {ScreenRect{0, 0, 1280, 800}, 1280, 800},
        {ScreenRect{0, 24, 1024, 744}, 1024, 744},  // below a panel
        {ScreenRect{0, 0, 0, 0}, 1280, 820},       {std::nullopt, 1280, 820},
    };
    for (const auto& c : cases) {
        const auto got = default_window_size(c.work_area);
        EXPECT_EQ(got.width, c.width) << (c.work_area ? c.work_area->width : -1);
        EXPECT_EQ(got.height, c.height) << (c.work_area ? c.work_area->height : -1);
    }
}

TEST(SaveThrottle, OneSavePerIntervalWithoutCatchUp) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock captures now by reference, so each step below is seen by the throttle.
    // Construction already reads it once, which starts the first interval.
    SaveThrottle throttle(std::chrono::milliseconds(500), [&] { return now; });
    using std::chrono::milliseconds;
    now += milliseconds(499);
    EXPECT_FALSE(throttle.take());  // counted from tracking
    now += milliseconds(1);
    EXPECT_TRUE(throttle.take());
    // Counted from the save just granted: 499 ms is one short, and the refusal does not restart
    // the interval, so 1 ms more is enough.
    now += milliseconds(499);
    EXPECT_FALSE(throttle.take());
    now += milliseconds(1);
    EXPECT_TRUE(throttle.take());
    // No time has passed since the save above, so a second one is refused.
    EXPECT_FALSE(throttle.take());
}

}  // namespace
}  // namespace tavik::desktop
