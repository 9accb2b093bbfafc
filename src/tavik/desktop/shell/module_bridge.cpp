/*
 * Connects the page's module calls and outgoing links to GTK, WebKit and the desktop.
 * init_module_host must run first: it builds the one HostSetup that later calls read.
 * route_module_call then authorises each call and either answers it on the spot or returns a
 * function for the caller to run. The two navigation functions at the end keep the main frame on
 * our own origin and pass external addresses to the desktop's opener.
 */
#include "tavik/desktop/shell/module_bridge.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/modules/host.hpp"
#include "tavik/desktop/permissions/builtin.hpp"
#include "tavik/desktop/shell/dialogs.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop::shell {
namespace {

namespace fs = std::filesystem;

// Null until init_module_host has filled the setup completely; read-only from then on, since
// routed tasks use it as well.
const modules::HostSetup* g_module_setup = nullptr;

// A relative, empty or unset value falls back to `otherwise`: the XDG base directory rules count
// only absolute paths.
fs::path env_dir(const char* name, const fs::path& otherwise) {
    const char* v = std::getenv(name);
    return v && v[0] == '/' ? fs::path(v) : otherwise;
}

// Maps the path variables of the module permissions to real folders. A variable left out of the
// map has no folder at all, which differs from one that points to a folder not yet created.
modules::BaseDirs module_base_dirs(const fs::path& exe_dir) {
    const fs::path config = g_get_user_config_dir(), data = g_get_user_data_dir(), cache = g_get_user_cache_dir();
    const std::string id(kAppIdentifier);
    modules::BaseDirs dirs = {
        {"$APPCONFIG", config / id},
        {"$APPDATA", data / id},
        {"$APPLOCALDATA", data / id},
        {"$APPCACHE", cache / id},
        {"$APPLOG", data / id / "logs"},
        {"$HOME", g_get_home_dir()},
        {"$CONFIG", config},
        {"$DATA", data},
        {"$LOCALDATA", data},
        {"$CACHE", cache},
        {"$FONT", data / "fonts"},
        {"$TEMP", g_get_tmp_dir()},
        {"$EXE", exe_dir},
        {"$RESOURCE", exe_dir},
    };
    if (const char* runtime = g_get_user_runtime_dir()) dirs["$RUNTIME"] = runtime;
    const std::pair<const char*, GUserDirectory> special[] = {
        {"$AUDIO", G_USER_DIRECTORY_MUSIC},        {"$DESKTOP", G_USER_DIRECTORY_DESKTOP},
        {"$DOCUMENT", G_USER_DIRECTORY_DOCUMENTS}, {"$DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD},
        {"$PICTURE", G_USER_DIRECTORY_PICTURES},   {"$PUBLIC", G_USER_DIRECTORY_PUBLIC_SHARE},
        {"$TEMPLATE", G_USER_DIRECTORY_TEMPLATES}, {"$VIDEO", G_USER_DIRECTORY_VIDEOS},
    };
    // A special folder the user has not configured comes back null, and its variable then stays
    // out of the map.
    for (const auto& [var, which] : special)
        if (const char* dir = g_get_user_special_dir(which)) dirs[var] = dir;
    return dirs;  // $LOG stays unknown: its patterns name no folder
}

bool link_has_scheme(std::string_view uri, std::string_view scheme) {
    return uri.size() > scheme.size() && uri[scheme.size()] == ':' &&
           g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0;
}

// A prefix match alone is not enough: the origin followed by ".example" is another host. Only the
// bare origin or one followed by a slash counts as ours.
bool link_on_our_origin(std::string_view uri) {
    return uri.starts_with(kPageOrigin) && (uri.size() == kPageOrigin.size() || uri[kPageOrigin.size()] == '/');
}

// Addresses that is_external_address refuses are dropped silently, as is any link that arrives
// before init_module_host.
void link_hand_off(const char* uri) {
    if (!uri || !modules::is_external_address(uri) || !g_module_setup) return;
    (void)g_module_setup->opener(uri);  // nothing to tell the page when no handler starts
}

// Serves calls that need the window at once. It keeps only a reference to the access, so it must
// not outlive the call it was made for; route_module_call makes it on the stack.
class GtkModuleOps final : public modules::WindowModuleOps {
public:
    explicit GtkModuleOps(const ModuleWindowAccess& access) : access_(access) {}

    std::optional<modules::WindowFacts> window(std::string_view label) override {
        GtkWindow* w = access_.find ? access_.find(label) : nullptr;
        if (!w) return std::nullopt;
        modules::WindowFacts f;
        // GTK reports logical pixels while the facts are physical: an 800 by 600 window at scale 2
        // is given as 1600 by 1200.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
        f.title = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
        f.visible = gtk_widget_get_visible(GTK_WIDGET(w));
        f.focused = gtk_window_is_active(w);
        f.maximized = gtk_window_is_maximized(w);
        // Null until the window is realized; such a window counts as not minimized.
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
        f.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
        f.scale_factor = scale;
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        f.inner_width = width * scale, f.inner_height = height * scale;
        // Stands in when there is no GdkWindow to ask: the outer size then equals the inner one
        // and the position keeps its default.
        f.outer_width = f.inner_width, f.outer_height = f.inner_height;
        if (gdk) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            f.outer_width = frame.width * scale, f.outer_height = frame.height * scale;
            f.x = frame.x * scale, f.y = frame.y * scale;
        }
        return f;
    }
    Result<void> toggle_maximize(std::string_view label) override {
        GtkWindow* w = access_.find ? access_.find(label) : nullptr;
        if (!w) return fail(fmt::format("window not found: {}", label));
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else
            gtk_window_maximize(w);
        return {};
    }
    Result<std::optional<std::string>> read_clipboard() override {
        // GTK runs the main loop while it waits for the clipboard's owner, so other events can be
        // handled before this returns.
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        // An empty clipboard, or one without text, is a success with no value, not an error.
        if (!text) return std::optional<std::string>{};
        std::string out = text;
        g_free(text);
        return std::optional<std::string>(std::move(out));
    }
    Result<void> write_clipboard(const std::string& text) override {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Asks the clipboard manager to keep the text, so that it can still be pasted after the
        // program ends.
        gtk_clipboard_store(clipboard);
        return {};
    }
    void exit(int code) override {
        if (access_.exit) access_.exit(code);
    }
    void restart() override {
        if (access_.restart) access_.restart();
    }

private:
    const ModuleWindowAccess& access_;
};

// Serves calls whose answer comes later. It owns a copy of the access, and each method hands
// `done` on without keeping `this`, because the object lives only while the call is being started.
class GtkLaterOps final : public modules::LaterModuleOps {
public:
    explicit GtkLaterOps(ModuleWindowAccess access) : access_(std::move(access)) {}

    void open_files(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) override {
        open_file_dialog(request, std::move(done));
    }
    void open_folder(std::optional<std::string> title, std::function<void(std::optional<std::string>)> done) override {
        open_folder_dialog(title, std::move(done));
    }
    void save_file(FileDialogRequest request, std::function<void(std::optional<std::string>)> done) override {
        save_file_dialog(request, std::move(done));
    }
    void check_for_update(std::function<void(Result<std::optional<std::string>>)> done) override {
        // Without an updater the callback still gets an error, so the caller is not left waiting.
        if (!access_.check_for_update) return done(fail("updater init failed: no updater"));
        access_.check_for_update(std::move(done));
    }

private:
    ModuleWindowAccess access_;
};

}  // namespace

void init_module_host(int argc, char** argv) {
    auto setup = std::make_unique<modules::HostSetup>();
    const fs::path home = g_get_home_dir();
    const auto exe = proc::current_exe_path();
    // If the running executable cannot be found, argv[0] stands in, and then a plain name; with a
    // plain name exe_dir is empty.
    setup->exe = exe ? fs::path(*exe) : fs::path(argc > 0 ? argv[0] : "Tavik");
    const fs::path exe_dir = setup->exe.parent_path();
    setup->config_home = env_dir("XDG_CONFIG_HOME", home / ".config");
    setup->paths.dirs = module_base_dirs(exe_dir);
    // The web view keeps its data and cache in these (see make_web_context).
    const std::vector<fs::path> webview = {fs::path(g_get_user_data_dir()) / "Tavik",
                                           fs::path(g_get_user_cache_dir()) / "Tavik"};
    // Built from the same home, config and executable folders as the variables above, so both
    // describe one layout.
    setup->paths.protected_dirs = modules::PathGuard::default_protected_dirs(home, setup->config_home, exe_dir,
                                                                             webview);
    setup->paths.protected_files = modules::PathGuard::default_protected_files(home);
    // Starts at 1 to pass over the program name; arguments with another scheme, or none, are
    // ignored here.
    for (int i = 1; i < argc; ++i)
        if (link_has_scheme(argv[i], kDeepLinkScheme)) setup->deep_links.emplace_back(argv[i]);
    const char* path = std::getenv("PATH");
    // PATH is read once, so a later change to the environment does not alter how links are opened.
    setup->opener = modules::xdg_opener(path ? path : "");
    setup->os_version = modules::os_version_text();
    // Published as the last step of filling it, so a reader sees either null or a finished setup.
    g_module_setup = setup.release();        // lives as long as the program
    (void)permissions::builtin_authority();  // the window patterns are compiled here, not on a first call
}

// Sets exactly one of now, later and task. A refused call gets its error in `now`; calls that
// touch a window are also answered there, during this function, so it belongs on the main thread.
ModuleRoute route_module_call(const std::string& key, const std::string& args_json, const std::string& label,
                              const char* page_uri, const ModuleWindowAccess& windows) {
    ModuleRoute route;
    // A missing page address is treated as an empty one and still goes through authorisation.
    const std::string_view origin = permissions::origin_of(page_uri ? page_uri : "");
    auto scopes = permissions::builtin_authority().authorize(key, label, origin);
    if (!scopes) {
        route.now = CommandAnswer{false, scopes.error().message()};
        return route;
    }
    if (modules::module_runs(key) == modules::ModuleRuns::Later) {
        // Captures copies, as the caller runs this after the arguments of route_module_call are
        // gone.
        route.later = [key, args_json, windows](std::function<void(CommandAnswer)> done) {
            GtkLaterOps ops(windows);
            modules::serve_module_later(key, args_json, ops, std::move(done));
        };
        return route;
    }
    if (modules::module_runs(key) == modules::ModuleRuns::OnWindow) {
        GtkModuleOps ops(windows);
        route.now = modules::serve_module(key, args_json, *scopes, label, *g_module_setup, &ops);
        return route;
    }
    // The granted scopes move into the closure, so the task carries its permissions with it. It
    // gets a null in place of the window operations and so cannot reach GTK through them.
    route.task = [key, args_json, label, granted = std::move(*scopes)] {
        return modules::serve_module(key, args_json, granted, label, *g_module_setup, nullptr);
    };
    return route;
}

// A request for a new window becomes a link for the desktop; returning null tells WebKit that no
// new view was made.
GtkWidget* create_outside_window(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    link_hand_off(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
}

// True means the decision was settled here; false leaves it to WebKit's default handling. A
// foreign address can be stopped at two points: when the navigation is asked for and again when
// its response arrives.
bool decide_outside_navigation(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_navigation_action_get_request(
            webkit_navigation_policy_decision_get_navigation_action(nav));
        link_hand_off(webkit_uri_request_get_uri(request));
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view uri = raw ? raw : "";
        if (link_on_our_origin(uri)) return false;
        // Addresses no web page loads: the desktop's (mail, phone) or dropped (files and the rest).
        const bool web = link_has_scheme(uri, "http") || link_has_scheme(uri, "https");
        // These schemes carry content of the page itself, not an address for the desktop, so they
        // are not handed off here.
        const bool inner = link_has_scheme(uri, "about") || link_has_scheme(uri, "data") ||
                           link_has_scheme(uri, "blob");
        if (!web && !inner) {
            link_hand_off(raw);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        // A click on a link to another site leaves at once; other loads of the page (frames,
        // scripted moves) are judged when their answer comes, where the main frame is known.
        if (web && webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
            link_hand_off(raw);
            webkit_policy_decision_ignore(decision);
            return true;
        }
        // A foreign load that was not a link click goes on for now, for example a frame or a
        // redirect by script.
        return false;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        // Only the main frame is held to our origin; the response of an embedded frame or a
        // subresource passes. This catches a main frame that left by script, which the click test
        // above lets through.
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !link_on_our_origin(uri ? uri : "")) {
            link_hand_off(uri);
            webkit_policy_decision_ignore(decision);
            return true;
        }
    }
    return false;
}

}  // namespace tavik::desktop::shell
