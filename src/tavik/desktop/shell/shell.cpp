#include "tavik/desktop/shell/shell.hpp"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <webkit2/webkit2.h>

#include "tavik/config/paths.hpp"
#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/assets.hpp"
#include "tavik/desktop/cli_link.hpp"
#include "tavik/desktop/commands.hpp"
#include "tavik/desktop/daemon_link.hpp"
#include "tavik/desktop/page_globals.hpp"
#include "tavik/desktop/route.hpp"
#include "tavik/desktop/settings.hpp"
#include "tavik/desktop/shell/app.hpp"
#include "tavik/desktop/shell/bridge_script.hpp"
#include "tavik/desktop/shell/dialogs.hpp"
#include "tavik/desktop/shell/module_bridge.hpp"
#include "tavik/desktop/shell/notify.hpp"
#include "tavik/desktop/shell/setup.hpp"
#include "tavik/desktop/shell/single_instance.hpp"
#include "tavik/desktop/shell/tray.hpp"
#include "tavik/desktop/shell/window_mgr.hpp"
#include "tavik/desktop/texts.hpp"
#include "tavik/desktop/timings.hpp"
#include "tavik/desktop/updater/cache.hpp"
#include "tavik/desktop/updater/updater.hpp"
#include "tavik/desktop/window_state.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop::shell {

// ---- the task pool ---------------------------------------------------------------------------

// A few threads for the commands that must not hold up the windows; nothing waits for a task.
class TaskPool {
public:
    explicit TaskPool(int threads) {
        for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~TaskPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : workers_) t.join();
    }
    void post(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        ready_.notify_one();
    }

private:
    void work() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

namespace {

// Runs `fn` on the main loop (from any thread), after everything posted before it. On the main
// thread itself it runs at once. g_main_context_invoke is not enough from a worker: between two
// loop iterations it may acquire the context and run `fn` right there, on the worker and ahead
// of what is still queued (an update's "downloaded" event overtook its last progress events).
void on_main_thread(std::function<void()> fn) {
    GMainContext* main_context = g_main_context_default();
    if (g_main_context_is_owner(main_context)) {
        fn();
        return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, main_context);
    g_source_unref(source);
}

std::string random_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

bool on_our_origin(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    return u.starts_with(kPageOrigin) && (u.size() == kPageOrigin.size() || u[kPageOrigin.size()] == '/');
}

GdkPixbuf* icon_pixbuf() {
    const auto& rgba = window_icon_rgba();
    return gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize, kIconSize * 4,
                                    nullptr, nullptr);
}

// ---- windows ----------------------------------------------------------------------------------

// GTK 3 has no theme per window: the X11 frame gets the variant, the page reads the global.
void set_frame_variant(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    gdk_x11_window_set_theme_variant(gdk, w.theme_variant ? const_cast<char*>(w.theme_variant) : nullptr);
}

// GTK sets the variant of its own (the system's preference) whenever it maps a window, so a
// hidden window's variant would be gone by its first show: ours is set again after each map.
void on_window_mapped(GtkWidget*, gpointer data) { set_frame_variant(*static_cast<Window*>(data)); }

Result<void> apply_window_theme(Window& w, const std::string& theme) {
    w.theme_variant = theme == "light" ? "light" : theme == "dark" ? "dark" : nullptr;
    gtk_widget_realize(GTK_WIDGET(w.gtk));
    set_frame_variant(w);
    return {};
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    std::unique_ptr<Window> w(static_cast<Window*>(data));
    on_tracked_window_destroyed(*w);
    // The book keeps the label's entries; only Quit and Restart end the loop.
    w->app->windows.erase(w->label);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (decide_outside_navigation(decision, type)) return TRUE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
            !on_our_origin(webkit_uri_request_get_uri(request))) {
            // A window shows our pages only; other origins go to the system later.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

}  // namespace

Result<Window*> build_app_window(App& app, const std::string& label, const std::string& address, double width,
                                 double height, const std::string& init_script, const std::string& theme) {
    if (app.windows.contains(label)) return fail(fmt::format("a webview with label `{}` already exists", label));
    auto* w = new Window{&app, label, nullptr, nullptr, nullptr, false, std::nullopt, std::nullopt};

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(app.token) + init_script;
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                           nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavik", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::tavik", G_CALLBACK(on_script_message), w);

    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // A scripted window.open must reach decide-policy, which hands an outside address to the
    // desktop and never opens a window: the page gains nothing plugin:opener|open_url lacks.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w->view), TRUE);
    g_signal_connect(w->view, "create", G_CALLBACK(create_outside_window), nullptr);

    w->gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w->gtk, std::string(kProductName).c_str());
    gtk_window_set_default_size(w->gtk, static_cast<int>(width), static_cast<int>(height));
    GdkPixbuf* icon = icon_pixbuf();
    gtk_window_set_icon(w->gtk, icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(w->gtk), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));
    g_signal_connect(w->gtk, "destroy", G_CALLBACK(on_window_destroyed), w);
    g_signal_connect_after(w->gtk, "map", G_CALLBACK(on_window_mapped), w);
    app.windows[label] = w;

    (void)apply_window_theme(*w, theme);  // a theme that cannot be applied leaves the system's
    const std::string uri = fmt::format("{}/{}", kPageOrigin, address);
    webkit_web_view_load_uri(w->view, uri.c_str());
    return w;
}

namespace {

Result<void> frontend_ready(Window& w) {
    App& app = *w.app;
    if (app.book.shown(w.label)) return {};
    const bool maximize = app.book.should_maximize(w.label);
    gtk_widget_show(GTK_WIDGET(w.gtk));
    if (maximize) gtk_window_maximize(w.gtk);
    app.book.set_shown(w.label, true);
    present_window(w);
    return {};
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

Result<std::string> duplicate_window(Window& source) {
    App& app = *source.app;
    const std::string theme = read_config_theme(config_toml_path()).value_or("system");
    const char* uri = webkit_web_view_get_uri(source.view);
    const std::string route = uri ? route_of_url(uri).value_or("chats") : "chats";
    const std::string address = app.locale + "/" + route;
    const std::string label = fmt::format("win-{}", now_ms());
    const std::string script = page_globals_script(app.port, app.locale, theme);

    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(source.gtk));
    if (scale < 1) scale = 1;
    int width = 0, height = 0;
    gtk_window_get_size(source.gtk, &width, &height);  // logical already in GTK 3
    WindowSize size{static_cast<double>(width), static_cast<double>(height)};
    if (width <= 0 || height <= 0) size = default_window_size_here();
    int x = 0, y = 0;
    const bool has_position = gtk_widget_get_realized(GTK_WIDGET(source.gtk));
    if (has_position) gtk_window_get_position(source.gtk, &x, &y);

    auto built = build_app_window(app, label, address, size.width, size.height, script, theme);
    if (!built) return fail(built.error().message());
    Window* w = *built;
    if (has_position) {
        // 30 physical pixels right and down, in GTK's logical coordinates.
        gtk_window_move(w->gtk, (x * scale + 30) / scale, (y * scale + 30) / scale);
    } else {
        gtk_window_move(w->gtk, 100 / scale, 100 / scale);
    }
    track_window(*w, false, true);
    return label;
}

namespace {
// ---- events and the updater's glue ------------------------------------------------------------

// Main thread only: hands the event to every page. Payload keys are in byte order at every
// depth (a built value).
void emit_all(App& app, const std::string& name, const json::Value& payload) {
    const std::string script = event_script(app.token, name, json::write_compact(payload));
    for (auto& [label, w] : app.windows)
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Runs `fn` on the main loop and waits for it; called from a task thread only (the main loop
// would wait for itself).
void on_main_thread_and_wait(std::function<void()> fn) {
    std::promise<void> finished;
    auto done = finished.get_future();
    on_main_thread([&fn, &finished] {
        fn();
        finished.set_value();
    });
    done.wait();
}

// The updater's hooks on the shell's start and on window focus.
void add_update_hooks(App& app) {
    app.startup_hooks.push_back([](App& a) {
        updater::Updater* u = a.updater.get();
        TaskPool* pool = a.pool.get();
        auto* boxed = new std::function<void()>([u, pool] { pool->post([u] { u->silent_check(); }); });
        const auto delay = static_cast<guint>(a.timings.update_startup_delay.count());
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, delay,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
    app.focus_hooks.push_back([](App& a, Window&) {
        if (a.updater->focus_starts_check()) {
            updater::Updater* u = a.updater.get();
            a.pool->post([u] { u->silent_check(); });
        }
    });
}

void stop_watching_daemon(App& app);

std::unique_ptr<updater::Updater> make_updater(App& app) {
    updater::UpdaterSetup setup;
    setup.feed.endpoint = std::string(update_endpoint());
    setup.feed.public_key = std::string(update_public_key());
    setup.feed.current_version = std::string(kAppVersion);
    setup.timings.focus_gap = app.timings.update_focus_gap.count();
    setup.timings.cache_age = app.timings.update_cache_age.count();
    if (auto home = config::home_dir()) setup.cache_file = updater::update_cache_path(*home);
    const char* tmp = std::getenv("TMPDIR");
    setup.temp_root = tmp && *tmp ? tmp : "/tmp";
    updater::UpdaterGlue glue;
    App* a = &app;
    glue.emit = [a](std::string name, json::Value payload) {
        on_main_thread([a, name = std::move(name), payload = std::move(payload)] { emit_all(*a, name, payload); });
    };
    glue.notify = [](std::string title, std::string body) {
        notify_async(std::move(title), std::move(body), [](Result<void>) {});  // failures are not shown
    };
    glue.before_exit = [a] {
        // The daemon goes on purpose: the watch must not start a fresh one of the old build.
        on_main_thread_and_wait([a] {
            stop_watching_daemon(*a);
            a->port.reset();
        });
        if (auto options = default_daemon_link_options())
            (void)shutdown_daemon(*options, std::chrono::milliseconds(3000));
    };
    // The successor must become the holder: our lock and socket go before it starts. The
    // hand-over source lives on the main loop, so it is taken off there.
    glue.release_single_instance = [a] {
        on_main_thread_and_wait([a] {
            if (a->instance) a->instance->release();
        });
    };
    glue.relaunch = [](const std::filesystem::path& program) {
        (void)proc::spawn_detached(program.string(), {}, {});  // a failed start is ignored, as Restart does
        std::fflush(nullptr);
        ::_exit(0);
    };
    return std::make_unique<updater::Updater>(std::move(setup), std::move(glue));
}

// ---- the daemon's watch ---------------------------------------------------------------------------

// As often as the pages check the daemon's health.
constexpr guint kDaemonCheckMs = 2000;

void watch_daemon(App& app);
void find_fresh_daemon(App& app);

// Every window gets the page globals of the daemon in use (none: empty addresses) and reloads
// with them.
void hand_pages_the_daemon(App& app) {
    app.globals = page_globals_script(app.port, app.locale, app.theme);
    const std::string theme = read_config_theme(config_toml_path()).value_or(app.theme);
    const std::string script = bridge_script(app.token) + page_globals_script(app.port, app.locale, theme);
    for (auto& [label, w] : app.windows) {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
        webkit_user_content_manager_remove_all_scripts(content);
        WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                               nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        webkit_web_view_reload(w->view);
    }
}

void stop_watching_daemon(App& app) {
    if (app.daemon_pidfd_source) g_source_remove(app.daemon_pidfd_source);
    if (app.daemon_poll_source) g_source_remove(app.daemon_poll_source);
    if (app.daemon_pidfd >= 0) ::close(app.daemon_pidfd);
    app.daemon_pidfd_source = 0;
    app.daemon_poll_source = 0;
    app.daemon_pidfd = -1;
}

// Main thread. The daemon on `port` is gone (or its port is no longer its own): from now on
// nothing of the shell or its pages goes to that port, whoever listens there next; the pages
// see no daemon until a fresh one, started as at start-up, is handed to them.
void daemon_lost(App& app, std::uint16_t port) {
    if (app.port != port) return;
    stop_watching_daemon(app);
    app.port.reset();
    hand_pages_the_daemon(app);
    find_fresh_daemon(app);
}

// Main thread, with no daemon in use: one started as at start-up is handed to the pages.
void find_fresh_daemon(App& app) {
    if (app.port || !app.daemon) return;
    App* a = &app;
    const DaemonLinkOptions options = *app.daemon;
    app.pool->post([a, options] {
        const auto fresh = start_daemon(options);
        on_main_thread([a, fresh] {
            if (a->port || !fresh) return;
            a->port = fresh;
            hand_pages_the_daemon(*a);
            watch_daemon(*a);
        });
    });
}

void watch_daemon(App& app) {
    if (!app.port || !app.daemon) return;
    const std::uint16_t port = *app.port;
    if (const auto pid = daemon_pid_on(*app.daemon, port)) {
        // Readable once the process has ended: the loss is seen at once, not at the next check.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
        if (fd >= 0) {
            app.daemon_pidfd = fd;
            app.daemon_pidfd_source = g_unix_fd_add(
                fd, G_IO_IN,
                [](gint, GIOCondition, gpointer data) -> gboolean {
                    App& a = *static_cast<App*>(data);
                    a.daemon_pidfd_source = 0;
                    if (a.port) daemon_lost(a, *a.port);
                    return G_SOURCE_REMOVE;
                },
                &app);
        }
    }
    // The lock's check, off the main loop; a daemon whose pid no longer holds the port is lost.
    app.daemon_poll_source = g_timeout_add(
        kDaemonCheckMs,
        [](gpointer data) -> gboolean {
            App* a = static_cast<App*>(data);
            if (!a->port || !a->daemon) return G_SOURCE_CONTINUE;
            const std::uint16_t watched = *a->port;
            const DaemonLinkOptions options = *a->daemon;
            a->pool->post([a, watched, options] {
                if (daemon_pid_on(options, watched)) return;
                on_main_thread([a, watched] { daemon_lost(*a, watched); });
            });
            return G_SOURCE_CONTINUE;
        },
        &app);
}

// ---- the bridge ---------------------------------------------------------------------------------

class WindowOps final : public ShellOps {
public:
    explicit WindowOps(Window& w) : w_(w) {}
    std::optional<std::uint16_t> daemon_port() override { return w_.app->port; }
    std::optional<std::filesystem::path> config_path() override { return config_toml_path(); }
    Result<void> apply_theme(const std::string& theme) override { return apply_window_theme(w_, theme); }
    Result<void> set_title(const std::string& title) override {
        gtk_window_set_title(w_.gtk, title.c_str());
        return {};
    }
    Result<std::string> duplicate_window() override { return shell::duplicate_window(w_); }
    Result<void> frontend_ready() override { return shell::frontend_ready(w_); }

    void show_notification(std::string title, std::string body, std::function<void(Result<void>)> done) override {
        notify_async(std::move(title), std::move(body), std::move(done));
    }
    void open_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done) override {
        shell::open_file_dialog(request, std::move(done));
    }
    void open_directory_dialog(std::optional<std::string> title,
                               std::function<void(std::optional<std::string>)> done) override {
        shell::open_folder_dialog(title, std::move(done));
    }
    // Checks and installs wait on the network: they run on the task pool.
    void check_update(std::function<void(Result<std::optional<std::string>>)> done) override {
        updater::Updater* u = w_.app->updater.get();
        w_.app->pool->post([u, done = std::move(done)] { done(u->check_update()); });
    }
    void install_update(std::function<void(Result<void>)> done) override {
        updater::Updater* u = w_.app->updater.get();
        App* a = w_.app;
        w_.app->pool->post([u, a, done = std::move(done)] {
            Result<void> installed = u->install_update();
            // An install that failed after it stopped the daemon leaves the pages none: they
            // are told so, and a fresh one is found for them.
            if (!installed)
                on_main_thread([a] {
                    if (a->port) return;
                    hand_pages_the_daemon(*a);
                    find_fresh_daemon(*a);
                });
            done(std::move(installed));
        });
    }

private:
    Window& w_;
};

void send_answer(WebKitScriptMessageReply* reply, JSCContext* context, const CommandAnswer& answer) {
    std::string envelope = answer.ok ? "{\"ok\":true,\"value\":" + answer.text + "}"
                                     : "{\"ok\":false,\"error\":" + json::write_compact(json::Value(answer.text)) + "}";
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

bool token_matches(const std::string& given, const std::string& ours) {
    return given.size() == ours.size() && CRYPTO_memcmp(given.data(), ours.data(), ours.size()) == 0;
}

void on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    Window& w = *static_cast<Window*>(data);
    App& app = *w.app;
    std::optional<json::Value> message;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (auto parsed = json::parse_value(text); parsed && parsed->is_object()) message = std::move(*parsed);
        g_free(text);
    }
    // Only our own pages, through our own top-frame script, may call: a frame of another origin
    // or a script without the token gets nothing run.
    const std::string token = message ? json::json_get_string(*message, "token") : std::string();
    if (!message || !on_our_origin(webkit_web_view_get_uri(w.view)) || !token_matches(token, app.token) ||
        !message->contains("cmd") || !(*message)["cmd"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "bridge call refused");
        return;
    }
    const std::string cmd = (*message)["cmd"].get<std::string>();
    const std::string args = message->contains("args") ? json::write_compact((*message)["args"]) : "{}";
    JSCContext* context = jsc_value_get_context(value);
    auto runs = command_runs(cmd);
    if (!runs && cmd.starts_with("plugin:")) {
        // Module commands: the permission check, then the module host.
        ModuleWindowAccess windows{[&app](std::string_view label) -> GtkWindow* {
                                       auto it = app.windows.find(std::string(label));
                                       return it == app.windows.end() ? nullptr : it->second->gtk;
                                   },
                                   [&app](int code) {
                                       app.exit_code = code;
                                       gtk_main_quit();
                                   },
                                   [&app] {
                                       save_every_window(app);
                                       relaunch(app);
                                   },
                                   [&app](std::function<void(Result<std::optional<std::string>>)> done) {
                                       updater::Updater* u = app.updater.get();
                                       app.pool->post([u, done = std::move(done)] { done(u->check_for_update()); });
                                   }};
        ModuleRoute route = route_module_call(cmd, args, w.label, webkit_web_view_get_uri(w.view), windows);
        if (route.now) {
            send_answer(reply, context, *route.now);
            return;
        }
        webkit_script_message_reply_ref(reply);
        g_object_ref(context);
        if (route.later) {
            route.later([reply, context](CommandAnswer answer) {
                on_main_thread([reply, context, answer = std::move(answer)] {
                    send_answer(reply, context, answer);
                    webkit_script_message_reply_unref(reply);
                    g_object_unref(context);
                });
            });
            return;
        }
        app.pool->post([task = std::move(route.task), reply, context] {
            CommandAnswer answer = task();
            on_main_thread([reply, context, answer] {
                send_answer(reply, context, answer);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
        return;
    }
    if (!runs) {
        send_answer(reply, context, CommandAnswer{false, command_not_found(cmd)});
        return;
    }
    // Arguments are read here; a command that waits (a dialog, a notification, the network)
    // answers later through `done`, from whichever thread it finished on.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto done = [reply, context](CommandAnswer answer) {
        on_main_thread([reply, context, answer = std::move(answer)] {
            send_answer(reply, context, answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    WindowOps ops(w);
    (void)dispatch_command(cmd, args, ops, std::move(done));  // a known name: always dispatched
}

// ---- the page scheme ------------------------------------------------------------------------------

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ResolvedAsset> found;
    if (on_our_origin(uri)) found = resolve_asset(embedded_assets(), webkit_uri_scheme_request_get_path(request));
    std::optional<std::string> body;
    if (found) {
        if (auto bytes = decompress_asset(*found->blob)) body = std::move(*bytes);
    }
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_take(g_memdup2(body->data(), body->size()), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    const std::string type(content_type_for(found->path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Scripts of the page see the headers only when they are set as such.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::string private_folder(const char* base) {
    std::string path = std::string(base) + "/Tavik";
    g_mkdir_with_parents(path.c_str(), 0700);
    ::chmod(path.c_str(), 0700);
    return path;
}

WebKitWebContext* make_web_context() {
    const std::string data = private_folder(g_get_user_data_dir());
    const std::string cache = private_folder(g_get_user_cache_dir());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr));
    g_object_unref(manager);
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return context;
}

// A copy that handed over ends the startup notification of its own launch, or the launcher
// shows a busy cursor until its time-out.
void end_launch_notification(int argc, char** argv) {
    const char* id = std::getenv("DESKTOP_STARTUP_ID");
    if (!id || !*id) return;
    const std::string launch(id);
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(&argc, &argv)) return;
    gdk_notify_startup_complete_with_id(launch.c_str());
    gdk_display_sync(gdk_display_get_default());
}

}  // namespace

std::optional<std::string> self_description(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--version" || arg == "-V") return fmt::format("{} {}\n", kProductName, kAppVersion);
        if (arg == "--help" || arg == "-h")
            return fmt::format(
                "Usage: {0} [OPTION]\n"
                "The desktop shell of the Tavik AI assistant: finds or starts the local daemon\n"
                "and shows the Tavik UI. A second start, also one for a tavik:// link, brings\n"
                "the running window forward.\n"
                "\n"
                "Options:\n"
                "  -h, --help     show this help and exit\n"
                "  -V, --version  show the version and exit\n",
                kProductName);
    }
    return std::nullopt;
}

int run(int argc, char** argv) {
    // Asked about itself, the shell answers and starts nothing: no display, no daemon.
    if (auto answer = self_description(argc, argv)) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    App app;
    app.timings = shell_timings();
    // A second copy hands over before anything else, so it never starts a daemon of its own.
    std::optional<SingleInstance> instance;
    if (SingleInstance::claim(app.timings.instance_retry, argc, argv, instance) == SingleInstance::Role::Handed) {
        end_launch_notification(argc, argv);
        return 0;
    }
    // The display comes before the daemon: a shell that cannot show a window leaves nothing running.
    gdk_set_allowed_backends("x11,*");  // on Wayland a window can neither read nor set where it stands
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "Tavik: cannot open the display\n");
        return 1;
    }
    // The launch's startup notification is ours (GTK ends it when the first window shows); a
    // daemon or any program we start must not claim it.
    g_unsetenv("DESKTOP_STARTUP_ID");
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    // Restart starts this very file again, wherever the path that started us points by then.
    if (auto exe = proc::current_exe_path()) {
        std::error_code ec;
        auto real = std::filesystem::canonical(*exe, ec);
        if (!ec) app.self_exe = real.string();
    }

    const auto settings_path = config_toml_path();
    const i18n::EnvLookup env = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    app.locale = resolve_ui_locale(env, settings_path);
    set_active_locale(app.locale);
    app.theme = read_config_theme(settings_path).value_or("system");
    ensure_cli_on_path();
    app.daemon = default_daemon_link_options();
    if (app.daemon) app.port = start_daemon(*app.daemon);
    app.state_path = window_state_path();
    const auto saved = load_window_states(app.state_path);
    for (const auto& entry : saved) {
        app.book.set_should_maximize(entry.label, entry.maximized);
        app.book.set_shown(entry.label, false);
    }
    app.globals = page_globals_script(app.port, app.locale, app.theme);

    init_module_host(argc, argv);
    app.token = random_token();
    app.context = make_web_context();
    app.pool = std::make_unique<TaskPool>(4);
    if (instance) {
        app.instance = &*instance;
        instance->listen([&app] { show_window(app); });
    }
    start_notifier();
    watch_daemon(app);
    app.updater = make_updater(app);
    add_update_hooks(app);

    if (auto ready = setup(app, saved); !ready) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().message().c_str());
        return 1;
    }
    // From here only Quit, Restart, an installed update and plugin:process|exit end the loop.
    gtk_main();
    return app.exit_code;
}

}  // namespace tavik::desktop::shell
