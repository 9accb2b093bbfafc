#include "tavik/desktop/shell/tray.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include <libayatana-appindicator/app-indicator.h>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/shell/single_instance.hpp"
#include "tavik/desktop/shell/window_mgr.hpp"
#include "tavik/desktop/texts.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop::shell {

// Defined with the window commands in shell.cpp.
Result<std::string> duplicate_window(Window& source);

namespace {

constexpr const char* kTrayIconName = "tavik-tray";

// The built-in icon as a PNG where the indicator's host can read it: the user's runtime folder,
// else the cache folder.
std::optional<std::string> write_tray_icon() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' ? runtime : g_get_user_cache_dir();
    const std::string folder = base + "/Tavik";
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return std::nullopt;
    const auto& rgba = window_icon_rgba();
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                                 kIconSize * 4, nullptr, nullptr);
    const std::string file = folder + "/" + kTrayIconName + ".png";
    GError* error = nullptr;
    const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (error) g_error_free(error);
    if (!ok) return std::nullopt;
    return folder;
}

struct TrayItem {
    App* app;
    std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<TrayItem*>(data);
    on_tray_menu_event(*item->app, item->id);
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void end_loop(App& app) {
    app.exit_code = 0;
    gtk_main_quit();
}

AppIndicator* build_indicator(App& app) {
    const struct {
        const char* id;
        const char* key;
    } items[] = {
        {"show", "shell.tray.show_window"},
        {"new_window", "shell.tray.new_window"},
        {"restart", "shell.tray.restart"},
        {"quit", "shell.tray.quit"},
    };
    const std::string title = text("shell.tray.tooltip");
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(text(item.key).c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(on_item_activate), new TrayItem{&app, item.id},
            [](gpointer data, GClosure*) { delete static_cast<TrayItem*>(data); }, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    auto folder = write_tray_icon();
    AppIndicator* indicator = app_indicator_new("tavik", kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (folder) app_indicator_set_icon_theme_path(indicator, folder->c_str());
    app_indicator_set_icon_full(indicator, kTrayIconName, title.c_str());
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

// The indicator starts two things of its own at once: a watch on the watcher's name and the fetch
// of its bus connection. When the watch answers first (the watcher is already there and the fetch
// waits for a thread of a loaded machine), it asks for the watcher with no connection yet and never
// asks again while that watcher lives: the item never registers, and the indicator says nothing of
// it. So once an indicator has had its time, the watcher is asked whether it knows an item of ours;
// if not, the indicator is made anew. Each new one has the same small chance to miss.
constexpr guint kRegisterGraceMs = 4000;
constexpr int kMaxBuilds = 5;

struct TrayWatch {
    App* app;
    GDBusConnection* bus = nullptr;
    AppIndicator* indicator = nullptr;
    int builds = 0;
};

void build(TrayWatch& watch);

// Whether the watcher's item list holds one on our connection ("<unique name>/<path>").
bool registered(GVariant* reply, const char* unique_name) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    bool found = false;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING_ARRAY)) {
        const std::string prefix = std::string(unique_name) + "/";
        gsize count = 0;
        const gchar** items = g_variant_get_strv(boxed, &count);
        for (gsize i = 0; i < count && !found; ++i) found = std::string_view(items[i]).starts_with(prefix);
        g_free(static_cast<gpointer>(items));
    }
    g_variant_unref(boxed);
    return found;
}

void on_items_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* watch = static_cast<TrayWatch*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // A watcher that cannot tell (gone, or no such property) is left to the indicator's own watch.
    if (!reply) {
        g_error_free(error);
        return;
    }
    const bool ours = registered(reply, g_dbus_connection_get_unique_name(watch->bus));
    g_variant_unref(reply);
    if (ours) return;
    // The one that missed holds a reference to itself and never goes: its item path, its name
    // watch and its menu are let go here, so the new one can take the same path.
    g_object_run_dispose(G_OBJECT(watch->indicator));
    build(*watch);
}

gboolean on_register_grace_over(gpointer data) {
    auto* watch = static_cast<TrayWatch*>(data);
    g_dbus_connection_call(watch->bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_items_read, watch);
    return G_SOURCE_REMOVE;
}

void build(TrayWatch& watch) {
    ++watch.builds;
    watch.indicator = build_indicator(*watch.app);  // lives until the program ends
    if (watch.builds < kMaxBuilds) g_timeout_add(kRegisterGraceMs, on_register_grace_over, &watch);
}

void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* watch = static_cast<TrayWatch*>(data);
    // A watcher that comes back later is the indicator's own business.
    if (watch->builds > 0) return;
    watch->bus = bus;  // the name watch holds it as long as the watch lives, which is the program's life
    build(*watch);
}

}  // namespace

void save_every_window(App& app) {
    for (auto& [label, w] : app.windows) save_window(*w);
}

void relaunch(App& app) {
    // The successor must find neither our lock nor our socket, or it would hand over to us.
    if (app.instance) app.instance->release();
    if (app.self_exe) (void)proc::spawn_detached(*app.self_exe, {}, {});  // nothing runs afterwards then; still exit 0
    end_loop(app);
}

void on_tray_menu_event(App& app, std::string_view id) {
    if (id == "show") {
        show_window(app);
    } else if (id == "new_window") {
        if (Window* w = reference_window(app)) (void)duplicate_window(*w);  // the tray drops the label or error
    } else if (id == "quit") {
        save_every_window(app);
        for (auto& [label, w] : app.windows) gtk_widget_hide(GTK_WIDGET(w->gtk));
        if (app.daemon) stop_daemon(*app.daemon);
        end_loop(app);
    } else if (id == "restart") {
        save_every_window(app);
        if (app.daemon)
            (void)shutdown_daemon(*app.daemon,
                                  std::chrono::milliseconds(3000));  // a daemon that stays is no reason to stay
        relaunch(app);
    }
}

Result<void> make_tray(App& app) {
    // Without a session bus no tray host can see an indicator. With a bus but no watcher, the
    // library's own fallback crashes: the indicator is made once a watcher owns its name, which
    // may be at once or when a panel starts later. Until then starting Tavik again shows the window.
    GError* no_bus = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &no_bus);
    if (!bus) {
        g_error_free(no_bus);
        return {};
    }
    g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, nullptr,
                                   new TrayWatch{&app}, [](gpointer data) { delete static_cast<TrayWatch*>(data); });
    g_object_unref(bus);  // the watch holds it
    return {};
}

}  // namespace tavik::desktop::shell
