#include "tavik/desktop/shell/tray.hpp"

#include <cstdlib>
#include <string>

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

void build_indicator(App& app) {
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
    // The indicator lives until the program ends.
}

struct TrayWatch {
    App* app;
    bool built = false;
};

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* watch = static_cast<TrayWatch*>(data);
    if (watch->built) return;
    watch->built = true;
    build_indicator(*watch->app);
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
