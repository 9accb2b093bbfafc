/*
 * Runs the start-up steps in order; a failed restore returns before any hook runs or the tray is
 * made.
 */
#include "tavik/desktop/shell/setup.hpp"

#include "tavik/desktop/shell/tray.hpp"
#include "tavik/desktop/shell/window_mgr.hpp"

namespace tavik::desktop::shell {

Result<void> setup(App& app, const std::vector<WindowState>& saved) {
    TRY(restore_windows(app, saved));
    for (auto& hook : app.startup_hooks) hook(app);
    return make_tray(app);
}

}  // namespace tavik::desktop::shell
