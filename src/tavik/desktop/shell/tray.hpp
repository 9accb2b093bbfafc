#pragma once
// The tray: an AppIndicator (StatusNotifierItem) with the four-item menu that shows the window,
// opens another, restarts the program or quits it. Hosts of that protocol have no icon click and
// no tooltip, so "Show Window" stands for the click and the tooltip text becomes the title.

#include <string_view>

#include "tavik/desktop/shell/app.hpp"

namespace tavik::desktop::shell {

// The tray half of the setup; the error of the facility when it cannot be made.
Result<void> make_tray(App& app);

// save_window_state for every open window.
void save_every_window(App& app);

// Lets the single-instance hold go, starts this program again with no arguments and ends the
// loop with 0. The daemon is the caller's business.
void relaunch(App& app);

// What each item does ("show", "new_window", "restart", "quit"; others do nothing).
void on_tray_menu_event(App& app, std::string_view id);

}  // namespace tavik::desktop::shell
