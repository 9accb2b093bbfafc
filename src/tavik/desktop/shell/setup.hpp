#pragma once

#include <vector>

#include "tavik/desktop/shell/app.hpp"
#include "tavik/desktop/window_state.hpp"

namespace tavik::desktop::shell {

// The setup hook, once the display is open: the saved windows first, then the start-up hooks,
// then the tray. The first window that cannot be built stops it with that error.
Result<void> setup(App& app, const std::vector<WindowState>& saved);

}  // namespace tavik::desktop::shell
