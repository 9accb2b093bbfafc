#pragma once
// The window manager's decisions that need no display: where a restored window may go, when a
// moving window is saved again, and the bookkeeping that start-up, the window manager and
// `frontend_ready` share.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavik/desktop/window_state.hpp"

namespace tavik::desktop {

// The saved position when the entry still lands on one of `monitors` (full rectangles, physical
// pixels), nothing when the window should stay where the window system put it. A maximised
// entry needs its centre strictly inside a monitor; any other entry enough of its title bar.
std::optional<ScreenPoint> restore_position(const WindowState& entry, const std::vector<ScreenRect>& monitors);

// The default inner size, 1280 × 820 logical pixels, cut down to the work area (logical pixels)
// of the monitor the window opens on where that is smaller, so that a first window fits the
// screen. An empty or unknown work area leaves the default as it is.
struct WindowSize {
    double width;
    double height;
};
WindowSize default_window_size(const std::optional<ScreenRect>& work_area);

// One window's limit on saves while it is moved or resized: at most one per `interval`, counted
// from the last save that happened (or from tracking). No catch-up save follows a skipped one.
class SaveThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    SaveThrottle(std::chrono::milliseconds interval, Clock clock = &std::chrono::steady_clock::now);
    // True when a save is due now; the save then counts as done.
    bool take();

private:
    std::mutex mutex_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::chrono::steady_clock::time_point last_;
};

// Per label: whether the window has been shown once, and whether to maximise it at that first
// show; and the label of the window focused last. Each under its own lock, held for one access.
class WindowBook {
public:
    bool shown(const std::string& label) const;
    void set_shown(const std::string& label, bool shown);
    bool should_maximize(const std::string& label) const;
    void set_should_maximize(const std::string& label, bool maximize);
    std::string last_focused() const;
    void set_last_focused(std::string label);

private:
    mutable std::mutex shown_mutex_;
    std::map<std::string, bool> shown_;
    mutable std::mutex maximize_mutex_;
    std::map<std::string, bool> maximize_;
    mutable std::mutex focus_mutex_;
    std::string last_focused_ = "main";
};

}  // namespace tavik::desktop
