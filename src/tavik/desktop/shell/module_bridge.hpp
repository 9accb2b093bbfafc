#pragma once
// Page calls of module commands ("plugin:window|title", …) and links that leave the app: the
// shell's side of the permission check and the module host. GTK lives here, the decisions in
// desktop/permissions and desktop/modules.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tavik/desktop/commands.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::shell {

// Once at start, before any window: the base folders, the guarded paths, the deep links among
// the arguments and the opener.
void init_module_host(int argc, char** argv);

struct ModuleWindowAccess {
    std::function<GtkWindow*(std::string_view label)> find;  // nullptr when there is no such window
    std::function<void(int code)> exit;
    std::function<void()> restart;
    // Asks the update feed on the task pool; `done` runs there.
    std::function<void(std::function<void(Result<std::optional<std::string>>)> done)> check_for_update;
};

// One routed call: answered at once (refusals, window and clipboard commands), a task for the
// shell's pool (files, programs started), or started now and answered later (dialogs, the
// update feed) through the callback given to `later`, from any thread.
struct ModuleRoute {
    std::optional<CommandAnswer> now;
    std::function<CommandAnswer()> task;
    std::function<void(std::function<void(CommandAnswer)> done)> later;
};

// For a "plugin:" key from the window `label` whose page is at `page_uri`: the permission check
// first; a refusal answers "Command <key> not allowed".
ModuleRoute route_module_call(const std::string& key, const std::string& args_json, const std::string& label,
                              const char* page_uri, const ModuleWindowAccess& windows);

// Links: a top-level navigation to another origin or a new-window request with an http, https,
// mailto or tel address goes to the desktop's handler; a file or other address is dropped. True
// when the decision was taken here (the view stays where it was).
bool decide_outside_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

// The view's "create" handler (window.open, target=_blank): an outside address goes to the
// desktop's handler; no window is ever made.
GtkWidget* create_outside_window(WebKitWebView* view, WebKitNavigationAction* action, gpointer data);

}  // namespace tavik::desktop::shell
