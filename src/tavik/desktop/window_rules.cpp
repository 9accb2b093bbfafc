/*
 * Decides where a restored window may go, how large a first window is and when a moving window is
 * saved again, and keeps small per-window notes under locks. The geometry is plain arithmetic on
 * the values passed in; the throttle and the book hold state that threads may share.
 */
#include "tavik/desktop/window_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavik::desktop {
namespace {

// The clamp must come before the cast, since converting an out-of-range double to an integer is
// undefined. NaN passes through a clamp, so it is turned into 0 first.
std::int64_t saturated_i32(double v) {
    if (std::isnan(v)) return 0;
    constexpr double lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

// Sums are 64-bit, so extreme positions cannot overflow. A width of 300 gives a half of 150,
// raised to 200: at x = -199 the centre is 1, inside a monitor starting at 0.
bool centre_inside(const WindowState& e, const ScreenRect& m) {
    const std::int64_t half_w = std::max<std::int64_t>(saturated_i32(e.width) / 2, 200);
    const std::int64_t half_h = std::max<std::int64_t>(saturated_i32(e.height) / 2, 150);
    const std::int64_t cx = e.x + half_w, cy = e.y + half_h;
    return m.x < cx && cx < std::int64_t{m.x} + m.width && m.y < cy && cy < std::int64_t{m.y} + m.height;
}

// The window's width plays no part: one of its first 80 pixels must reach the monitor. On a height
// of 1200, y = 1149 passes (1199 < 1200) and 1150 does not.
bool title_bar_on(const WindowState& e, const ScreenRect& m) {
    const std::int64_t x = e.x, y = e.y;
    return x + 80 > m.x && x < std::int64_t{m.x} + m.width && y >= m.y && y + 50 < std::int64_t{m.y} + m.height;
}

}  // namespace

std::optional<ScreenPoint> restore_position(const WindowState& entry, const std::vector<ScreenRect>& monitors) {
    for (const auto& m : monitors) {
        if (entry.maximized ? centre_inside(entry, m) : title_bar_on(entry, m)) return ScreenPoint{entry.x, entry.y};
    }
    return std::nullopt;
}

WindowSize default_window_size(const std::optional<ScreenRect>& work_area) {
    const WindowState defaults = default_window_state();
    WindowSize size{defaults.width, defaults.height};
    if (work_area && work_area->width > 0 && work_area->height > 0) {
        size.width = std::min<double>(size.width, work_area->width);
        size.height = std::min<double>(size.height, work_area->height);
    }
    return size;
}

// last_ is read through clock_, which works because the class declares clock_ before last_.
SaveThrottle::SaveThrottle(std::chrono::milliseconds interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)), last_(clock_()) {}

bool SaveThrottle::take() {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // A refusal leaves last_ alone, so frequent calls cannot postpone the next save.
    if (now - last_ < interval_) return false;
    last_ = now;
    return true;
}

bool WindowBook::shown(const std::string& label) const {
    std::lock_guard lock(shown_mutex_);
    auto it = shown_.find(label);
    // An unknown label reads as false and is not added.
    return it != shown_.end() && it->second;
}
void WindowBook::set_shown(const std::string& label, bool shown) {
    std::lock_guard lock(shown_mutex_);
    shown_[label] = shown;
}
bool WindowBook::should_maximize(const std::string& label) const {
    std::lock_guard lock(maximize_mutex_);
    auto it = maximize_.find(label);
    return it != maximize_.end() && it->second;
}
void WindowBook::set_should_maximize(const std::string& label, bool maximize) {
    std::lock_guard lock(maximize_mutex_);
    maximize_[label] = maximize;
}
std::string WindowBook::last_focused() const {
    std::lock_guard lock(focus_mutex_);
    // Returned as a copy, made while the lock is held.
    return last_focused_;
}
void WindowBook::set_last_focused(std::string label) {
    std::lock_guard lock(focus_mutex_);
    last_focused_ = std::move(label);
}

}  // namespace tavik::desktop
