#pragma once
// window-state.json in ~/.tavik: where each window of the shell stood, how big it was, whether it
// was maximised and which route it showed. Nothing is cached: every operation reads the file
// afresh and rewrites it whole, and none reports a failure to its caller.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/json/record.hpp"

namespace tavik::desktop {

struct WindowState {
    std::string label;
    double width = 1280.0;  // inner size, logical pixels
    double height = 820.0;
    std::int32_t x = 0;  // outer frame, physical pixels
    std::int32_t y = 0;
    bool maximized = false;
    bool fullscreen = false;  // carried, never set or applied
    std::optional<std::string> route;

    bool operator==(const WindowState&) const = default;
};
constexpr auto json_record(json::tag<WindowState>) {
    return json::record<WindowState>(
        "WindowState", json::required<&WindowState::label>("label"), json::required<&WindowState::width>("width"),
        json::required<&WindowState::height>("height"), json::required<&WindowState::x>("x"),
        json::required<&WindowState::y>("y"), json::required<&WindowState::maximized>("maximized"),
        json::defaulted<&WindowState::fullscreen>("fullscreen"),
        json::optional_defaulted<&WindowState::route>("route"));
}

struct WindowStates {
    std::vector<WindowState> windows;
};
constexpr auto json_record(json::tag<WindowStates>) {
    return json::record<WindowStates>("WindowStates", json::required<&WindowStates::windows>("windows"));
}

// "main", 1280 × 820 at 0,0, not maximised, no route.
WindowState default_window_state();

// `~/.tavik/window-state.json`, creating `.tavik` when missing; nothing without a home folder.
std::optional<std::filesystem::path> window_state_path();

// The file's entries in file order; empty when there is no path or the file is rejected.
std::vector<WindowState> load_window_states(const std::optional<std::filesystem::path>& path);
// The file's compact text for `windows` (all eight members of each entry, no final newline).
std::string window_states_text(const std::vector<WindowState>& windows);

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};
struct ScreenSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// What saving asks of a window; every query but the label can fail (nothing). Positions and
// sizes are physical pixels.
class WindowQueries {
public:
    virtual ~WindowQueries() = default;
    virtual std::string label() = 0;
    virtual std::optional<std::string> address() = 0;
    virtual std::optional<bool> is_maximized() = 0;
    virtual std::optional<ScreenPoint> outer_position() = 0;
    virtual std::optional<ScreenSize> inner_size() = 0;
    virtual std::optional<double> scale_factor() = 0;
};

// Records the window's route, position, size and maximised state in its entry (the first with its
// label), appending one from the default entry when it has none.
void save_window_state(const std::optional<std::filesystem::path>& path, WindowQueries& window);

// Drops every entry labelled `label`; the default entry takes the place of an empty list. The
// file is rewritten even when nothing was dropped.
void remove_window_state(const std::optional<std::filesystem::path>& path, std::string_view label);

}  // namespace tavik::desktop
