#include "tavik/desktop/window_state.hpp"

#include "tavik/config/paths.hpp"
#include "tavik/desktop/route.hpp"
#include "tavik/io/file.hpp"

namespace tavik::desktop {
namespace fs = std::filesystem;
namespace {

// Only the window manager's word: a window that merely fills its monitor (a default size larger
// than the screen, cut down by the window manager) is not maximised, and restoring it as such
// would bring every later start up maximised.
bool decide_maximized(WindowQueries& w) { return w.is_maximized().value_or(false); }

void write_states(const std::optional<fs::path>& path, const std::vector<WindowState>& windows) {
    if (!path) return;
    // The same bytes as a plain rewrite, but a crash half-way keeps the old file whole.
    (void)io::write_file_atomic(*path, window_states_text(windows));  // a failed write is silent by design
}

}  // namespace

WindowState default_window_state() {
    WindowState s;
    s.label = "main";
    return s;
}

std::optional<fs::path> window_state_path() {
    auto dir = config::data_dir();
    if (!dir) dir = config::data_dir_path();
    if (!dir) return std::nullopt;
    return *dir / "window-state.json";
}

std::vector<WindowState> load_window_states(const std::optional<fs::path>& path) {
    if (!path) return {};
    auto bytes = io::read_file(*path);
    if (!bytes) return {};
    auto states = json::read<WindowStates>(*bytes);
    if (!states) return {};
    return std::move(states->windows);
}

std::string window_states_text(const std::vector<WindowState>& windows) { return json::write(WindowStates{windows}); }

void save_window_state(const std::optional<fs::path>& path, WindowQueries& w) {
    const std::string label = w.label();
    const auto address = w.address();
    const std::optional<std::string> route = address ? route_of_url(*address) : std::nullopt;
    const bool maximized = decide_maximized(w);
    const auto pos = w.outer_position();
    const auto inner = w.inner_size();
    double scale = w.scale_factor().value_or(1.0);
    if (!(scale > 0)) scale = 1.0;

    auto windows = load_window_states(path);
    const bool usable = pos && inner;
    auto entry = std::ranges::find(windows, label, &WindowState::label);
    if (entry == windows.end()) {
        if (!usable) return;
        WindowState fresh = default_window_state();
        fresh.label = label;
        windows.push_back(std::move(fresh));
        entry = windows.end() - 1;
    }
    if (usable) {
        entry->route = route;
        entry->maximized = maximized;
        entry->x = pos->x;
        entry->y = pos->y;
        // A maximised window keeps the size it returns to.
        if (!maximized) {
            entry->width = inner->width / scale;
            entry->height = inner->height / scale;
        }
    }
    write_states(path, windows);
}

void remove_window_state(const std::optional<fs::path>& path, std::string_view label) {
    auto windows = load_window_states(path);
    std::erase_if(windows, [&](const WindowState& s) { return s.label == label; });
    if (windows.empty()) windows.push_back(default_window_state());
    write_states(path, windows);
}

}  // namespace tavik::desktop
