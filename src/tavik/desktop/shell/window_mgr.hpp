#pragma once
// The window manager: brings the saved windows back at start, follows each window while it lives
// (saves on moves, resizes, closing and destruction) and shows a window whose page never says it
// is ready after the fallback delay. All of it runs on the main loop.

#include <vector>

#include "tavik/desktop/shell/app.hpp"
#include "tavik/desktop/window_rules.hpp"
#include "tavik/desktop/window_state.hpp"

namespace tavik::desktop::shell {

// The window half of the setup: builds every saved window (the default "main" when there is
// none), puts it where it stood and tracks it. A failed build stops it with that error.
Result<void> restore_windows(App& app, const std::vector<WindowState>& saved);

// Installs the window's event handlers, sets its two book entries and, when asked, starts the
// show fallback.
void track_window(Window& w, bool maximize, bool start_fallback);

// Moves the window to the entry's position when that still lands on a connected monitor.
void restore_window_position(Window& w, const WindowState& entry);

// default_window_size on the work area of the monitor at the screen's origin, where the default
// entry (at 0,0) opens.
WindowSize default_window_size_here();

// The window tray commands act on: the one focused last while it exists, else "main".
Window* reference_window(App& app);

// Shows the reference window and gives it the focus; it is neither un-minimised nor moved.
void show_window(App& app);

// Shows the window and asks the window manager to activate it now.
void present_window(Window& w);

// save_window_state with this window's geometry (the cached one while it is hidden).
void save_window(Window& w);

// The Destroyed arm: called by the shell's destroy handler before the window is freed.
void on_tracked_window_destroyed(Window& w);

}  // namespace tavik::desktop::shell
