#pragma once
// The module host: what a page's module command does once the permission check has let it
// through. Lean by design: each module serves the few commands the UI uses, and every other
// granted key answers "Command <key> not found". Arguments are JSON objects with camelCase keys.
//
// Commands that touch a window or the clipboard run on the main thread through WindowModuleOps;
// the others (files, programs started, the autostart entry) run on the shell's task threads.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/desktop/commands.hpp"
#include "tavik/desktop/modules/opener.hpp"
#include "tavik/desktop/modules/path_scope.hpp"
#include "tavik/desktop/permissions/authority.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::modules {

// The framework-version command's answer: the version of our shell layer.
inline constexpr std::string_view kShellLayerVersion = "0.1.4";

struct WindowFacts {
    std::string title;
    bool visible = false, focused = false, maximized = false, minimized = false;
    double scale_factor = 1;
    int inner_width = 0, inner_height = 0, outer_width = 0, outer_height = 0;  // physical pixels
    int x = 0, y = 0;
};

// The shell's main-thread facilities.
class WindowModuleOps {
public:
    virtual ~WindowModuleOps() = default;
    virtual std::optional<WindowFacts> window(std::string_view label) = 0;
    virtual Result<void> toggle_maximize(std::string_view label) = 0;
    virtual Result<std::optional<std::string>> read_clipboard() = 0;
    virtual Result<void> write_clipboard(const std::string& text) = 0;
    // Ends the event loop; the program exits with `code`, the daemon keeps running.
    virtual void exit(int code) = 0;
    // Starts this program again and ends the loop with 0; the daemon keeps running.
    virtual void restart() = 0;
};

// The shell's facilities that answer later: the file pickers (shown from the main loop, answered
// from their response) and the update feed (asked on the task pool). Each `done` runs once.
class LaterModuleOps {
public:
    virtual ~LaterModuleOps() = default;
    virtual void open_files(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) = 0;
    virtual void open_folder(std::optional<std::string> title,
                             std::function<void(std::optional<std::string>)> done) = 0;
    virtual void save_file(FileDialogRequest request, std::function<void(std::optional<std::string>)> done) = 0;
    // The feed's newer version, or nothing; the update cache is not touched.
    virtual void check_for_update(std::function<void(Result<std::optional<std::string>>)> done) = 0;
};

// Fixed at start and shared read-only by every call.
struct HostSetup {
    PathGuard paths;
    std::filesystem::path config_home;    // $XDG_CONFIG_HOME, else ~/.config
    std::filesystem::path exe;            // this program
    std::vector<std::string> deep_links;  // the tavik: arguments this process was started with
    Opener opener;
    std::string os_version;
};

// VERSION_ID of /etc/os-release, else the kernel release.
std::string os_version_text();
// "x86_64", "aarch64", …: the machine this build runs on.
std::string os_arch_text();

enum class ModuleRuns { OnWindow, AsTask, Later };
ModuleRuns module_runs(std::string_view key);

// Serves a key the authority admitted, for the window `caller`. `ops` is needed (non-null) for
// OnWindow keys only.
CommandAnswer serve_module(std::string_view key, std::string_view args_json, const permissions::CallScopes& scopes,
                           std::string_view caller, const HostSetup& setup, WindowModuleOps* ops);

// Serves a Later key the authority admitted: argument errors answer at once, the rest when the
// facility is done. Called on the main thread; `done` may run on any thread.
//   plugin:dialog|open {title?, filters?, multiple?, directory?}: null when cancelled, else the
//     path, or the array of paths with `multiple`.
//   plugin:dialog|save {title?, filters?}: the path, or null.
//   plugin:updater|check: the newer version, or null.
void serve_module_later(std::string_view key, std::string_view args_json, LaterModuleOps& ops,
                        std::function<void(CommandAnswer)> done);

}  // namespace tavik::desktop::modules
