#pragma once
// The shell's state and its windows, shared by the shell's GTK modules. Everything here lives on
// the main thread; the WindowBook is the one part that takes locks, so that it can be handed to
// code off the loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tavik/desktop/daemon_link.hpp"
#include "tavik/desktop/timings.hpp"
#include "tavik/desktop/window_rules.hpp"
#include "tavik/desktop/window_state.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::updater {
class Updater;
}

namespace tavik::desktop::shell {

class TaskPool;
class SingleInstance;
struct Window;

struct App {
    WebKitWebContext* context = nullptr;
    std::optional<std::uint16_t> port;
    std::string locale;
    std::string theme;
    std::string globals;  // the page-globals script of the start
    std::string token;
    Timings timings;
    std::optional<DaemonLinkOptions> daemon;
    std::optional<std::filesystem::path> state_path;  // window-state.json
    std::optional<std::string> self_exe;              // realpath of /proc/self/exe, read at start
    std::map<std::string, Window*> windows;
    WindowBook book;
    // Declared before the pool: the pool's threads, which use it, are joined first.
    std::unique_ptr<updater::Updater> updater;
    std::unique_ptr<TaskPool> pool;
    SingleInstance* instance = nullptr;
    // The watch of the daemon in use: a pidfd of its process and a check of its lock at the
    // health poll's pace.
    int daemon_pidfd = -1;
    guint daemon_pidfd_source = 0;
    guint daemon_poll_source = 0;
    int exit_code = 0;  // what plugin:process|exit asked for; 0 for every other end
    // Hooks of the setup: each runs once after the windows are restored and before the tray is
    // made; each focus hook runs when a window gains the focus, before its label is recorded.
    std::vector<std::function<void(App&)>> startup_hooks;
    std::vector<std::function<void(App&, struct Window&)>> focus_hooks;
};

struct Window {
    App* app;
    std::string label;
    GtkWindow* gtk;
    WebKitWebView* view;
    std::unique_ptr<SaveThrottle> throttle;  // set when the window manager tracks it
    bool closed = false;                     // its close removed its entry: no save may bring it back
    // The frame and inner size of the last configure-event, physical pixels: a hidden window has
    // no frame to ask for.
    std::optional<ScreenRect> last_frame;
    std::optional<ScreenSize> last_inner;
    const char* theme_variant = nullptr;  // of the frame: "light", "dark", or none (the system's)
};

// Builds a hidden window showing `address` (locale/route) with the page-globals script.
Result<Window*> build_app_window(App& app, const std::string& label, const std::string& address, double width,
                                 double height, const std::string& init_script, const std::string& theme);

}  // namespace tavik::desktop::shell
