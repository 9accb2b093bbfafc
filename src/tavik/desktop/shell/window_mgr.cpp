/*
 * Restores the saved windows, follows them through GTK signals and presents them on request.
 * restore_windows builds each entry, moves it into place and hands it to track_window, which
 * connects the handlers and may start the fallback timer. The handlers refresh last_frame and
 * last_inner while a window is mapped, and save_window passes live or cached geometry on through
 * GtkWindowQueries. Saved geometry is in physical pixels, GTK's logical values times the scale
 * factor. The app's book carries the last focused label and the shown and maximize flags between
 * the focus handler, the fallback and reference_window.
 */
#include "tavik/desktop/shell/window_mgr.hpp"

#include <gdk/gdkx.h>

#include <cmath>
#include <string>

#include "tavik/desktop/app_info.hpp"

namespace tavik::desktop::shell {
namespace {

// Never below 1, because restore_window_position divides by it.
int scale_of(Window& w) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk));
    return scale < 1 ? 1 : scale;
}

// The frame in physical pixels, when the window has one on screen now.
std::optional<ScreenRect> live_frame(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    // A hidden window can still own a GdkWindow, so the mapped check is what turns it into nullopt
    // and sends the caller to the cached frame.
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w.gtk))) return std::nullopt;
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    const int s = scale_of(w);
    // At scale 2 a logical frame at 100,50 of 800x600 becomes 200,100 and 1600x1200.
    return ScreenRect{r.x * s, r.y * s, r.width * s, r.height * s};
}

// The size without the window manager's frame, unlike live_frame; nullopt while hidden or when
// either side is not positive, so that a useless size never replaces the cached one.
std::optional<ScreenSize> live_inner(Window& w) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(w.gtk))) return std::nullopt;
    int width = 0, height = 0;
    gtk_window_get_size(w.gtk, &width, &height);
    if (width <= 0 || height <= 0) return std::nullopt;
    const int s = scale_of(w);
    return ScreenSize{width * s, height * s};
}

// Answers the questions of save_window_state. Position and size are read once, in the constructor,
// so they belong to the same moment; the other answers are read from the window when asked. It
// holds a reference and must not outlive the window.
class GtkWindowQueries final : public WindowQueries {
public:
    explicit GtkWindowQueries(Window& w) : w_(w), frame_(live_frame(w)), inner_(live_inner(w)) {
        // Each half falls back on its own: a missing size does not discard a live frame. Both stay
        // empty for a window that was never measured.
        if (!frame_) frame_ = w.last_frame;
        if (!inner_) inner_ = w.last_inner;
    }
    std::string label() override { return w_.label; }
    std::optional<std::string> address() override {
        const char* uri = webkit_web_view_get_uri(w_.view);
        // A view that has loaded nothing has a null URI, and building a std::string from null is
        // undefined.
        if (!uri) return std::nullopt;
        return std::string(uri);
    }
    std::optional<bool> is_maximized() override { return gtk_window_is_maximized(w_.gtk) != FALSE; }
    std::optional<ScreenPoint> outer_position() override {
        if (!frame_) return std::nullopt;
        return ScreenPoint{frame_->x, frame_->y};
    }
    std::optional<ScreenSize> inner_size() override { return inner_; }
    std::optional<double> scale_factor() override { return scale_of(w_); }

private:
    Window& w_;
    std::optional<ScreenRect> frame_;
    std::optional<ScreenSize> inner_;
};

std::vector<ScreenRect> connected_monitors() {
    std::vector<ScreenRect> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        GdkRectangle r{};
        gdk_monitor_get_geometry(m, &r);
        // Each monitor is scaled by its own factor, to match the physical pixels of the saved
        // positions.
        const int s = gdk_monitor_get_scale_factor(m);
        out.push_back(ScreenRect{r.x * s, r.y * s, r.width * s, r.height * s});
    }
    return out;
}

// Moved / Resized: the geometry is kept for hidden saves, then saved at most once per throttle.
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    Window& w = *static_cast<Window*>(data);
    // The cache is updated before the throttle is asked, so a move that is not saved now is still
    // known to a later save. An empty reading leaves the old value.
    if (auto frame = live_frame(w)) w.last_frame = frame;
    if (auto inner = live_inner(w)) w.last_inner = inner;
    if (w.throttle && w.throttle->take()) save_window(w);
    return FALSE;
}

// CloseRequested: "main" only hides, so the program lives on with the tray; a copy leaves the
// file for good.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    Window& w = *static_cast<Window*>(data);
    // Saved first, while the window is still mapped and its live geometry can be read.
    save_window(w);
    if (w.label == "main") {
        gtk_widget_hide(GTK_WIDGET(w.gtk));
        // TRUE stops GTK's default handling, which would destroy the window.
        return TRUE;
    }
    // Must follow the save above, which would otherwise write the entry back.
    remove_window_state(w.app->state_path, w.label);
    w.closed = true;
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    Window& w = *static_cast<Window*>(data);
    // The hooks run before the book changes, so they still find the previously focused label
    // there.
    for (auto& hook : w.app->focus_hooks) hook(*w.app, w);
    w.app->book.set_last_focused(w.label);
    return FALSE;
}

// What the timer needs to find its window again. The pointer serves only for comparison, since the
// window may be freed before the timer fires; the App must outlive the timer.
struct FallbackTicket {
    App* app;
    std::string label;
    Window* window;
};

// The show fallback, on the main loop so that no other thread touches a window.
gboolean on_show_fallback(gpointer data) {
    // Takes over the ticket made in track_window, so every return below frees it.
    std::unique_ptr<FallbackTicket> ticket(static_cast<FallbackTicket*>(data));
    App& app = *ticket->app;
    auto it = app.windows.find(ticket->label);
    // The label alone is not enough, because a new window may have taken it; the address must
    // match too.
    if (it == app.windows.end() || it->second != ticket->window) return G_SOURCE_REMOVE;  // closed since
    Window& w = *it->second;
    if (app.book.shown(w.label)) return G_SOURCE_REMOVE;
    gtk_widget_show(GTK_WIDGET(w.gtk));
    // track_window only records the wish to maximize; it is carried out here, once the window is
    // shown.
    if (app.book.should_maximize(w.label)) gtk_window_maximize(w.gtk);
    app.book.set_shown(w.label, true);
    present_window(w);
    return G_SOURCE_REMOVE;
}

}  // namespace

void save_window(Window& w) {
    GtkWindowQueries queries(w);
    save_window_state(w.app->state_path, queries);
}

void on_tracked_window_destroyed(Window& w) {
    // The close of a copy removed its entry; a save now would bring it back at the next start.
    if (w.throttle && !w.closed) save_window(w);
}

// The signal handlers and the ticket keep the address of w, so the Window must not move in memory
// while it is tracked.
void track_window(Window& w, bool maximize, bool start_fallback) {
    App& app = *w.app;
    w.throttle = std::make_unique<SaveThrottle>(app.timings.save_throttle);
    g_signal_connect(w.gtk, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.gtk, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.gtk, "focus-in-event", G_CALLBACK(on_focus_in), &w);
    app.book.set_should_maximize(w.label, maximize);
    app.book.set_shown(w.label, false);
    if (start_fallback) {
        auto ms = static_cast<guint>(app.timings.show_fallback.count());
        // The timer is not cancelled when the window is shown or closed earlier; on_show_fallback
        // checks both when it fires.
        g_timeout_add(ms, on_show_fallback, new FallbackTicket{&app, w.label, &w});
    }
}

void restore_window_position(Window& w, const WindowState& entry) {
    auto pos = restore_position(entry, connected_monitors());
    if (!pos) return;
    const int s = scale_of(w);
    // At scale 2 a saved 301,200 becomes 150,100: the integer division drops the odd pixel.
    gtk_window_move(w.gtk, pos->x / s, pos->y / s);  // the frame's corner, in GTK's logical pixels
}

WindowSize default_window_size_here() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_monitor_at_point(display, 0, 0) : nullptr;
    if (!monitor) return default_window_size(std::nullopt);
    GdkRectangle r{};
    gdk_monitor_get_workarea(monitor, &r);  // logical pixels, as the inner size is
    return default_window_size(ScreenRect{r.x, r.y, r.width, r.height});
}

Result<void> restore_windows(App& app, const std::vector<WindowState>& saved) {
    // A copy, so that the default entry can be added when nothing was saved.
    std::vector<WindowState> list = saved;
    if (list.empty()) {
        WindowState first = default_window_state();
        const WindowSize size = default_window_size_here();
        first.width = size.width;
        first.height = size.height;
        list.push_back(std::move(first));
    }
    for (const auto& entry : list) {
        // With the locale "en" and no saved route this gives "en/chats".
        const std::string address = app.locale + "/" + entry.route.value_or("chats");
        auto built = build_app_window(app, entry.label, address, entry.width, entry.height, app.globals, app.theme);
        // Windows built before the failing entry are not undone here.
        if (!built) return std::unexpected(built.error());
        restore_window_position(**built, entry);
        // Only "main" gets the fallback timer.
        track_window(**built, entry.maximized, entry.label == "main");
    }
    return {};
}

Window* reference_window(App& app) {
    // The book may still name a window that has since closed; the lookup then misses and "main" is
    // tried.
    if (auto it = app.windows.find(app.book.last_focused()); it != app.windows.end()) return it->second;
    if (auto it = app.windows.find("main"); it != app.windows.end()) return it->second;
    return nullptr;
}

void present_window(Window& w) {
    gtk_widget_show(GTK_WIDGET(w.gtk));
    // A request with the server's current time: window managers refuse an activation that looks
    // older than the user's last input.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    // The server time can only be asked of an X11 window, and there is no GdkWindow before the
    // widget is realized; both other cases use the plain call.
    if (gdk && GDK_IS_X11_WINDOW(gdk))
        gtk_window_present_with_time(w.gtk, gdk_x11_get_server_time(gdk));
    else
        gtk_window_present(w.gtk);
}

void show_window(App& app) {
    if (Window* w = reference_window(app)) present_window(*w);
}

}  // namespace tavik::desktop::shell
