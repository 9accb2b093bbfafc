/*
 * Decides whether a page may use a path, and gives back the path to use. PathGuard::admit drives
 * it: it expands a leading variable, normalises the text, resolves links in the part that exists,
 * then puts both forms through the protected lists and the scope entries. The comparisons are on
 * plain strings, so they depend on both sides being absolute and normalised. Apart from the
 * realpath lookups, nothing here touches the file system.
 */
#include "tavik/desktop/modules/path_scope.hpp"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "tavik/config/paths.hpp"
#include "tavik/json/value.hpp"

namespace tavik::desktop::modules {
namespace {

namespace fs = std::filesystem;

// Empty parts are dropped, so leading, doubled and trailing slashes vanish. The views point into
// `path`, whose text must outlive the result.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

bool glob_from(std::string_view p, std::string_view s) {
    while (!p.empty()) {
        if (p.starts_with("**")) {
            p.remove_prefix(2);
            for (std::size_t i = 0; i <= s.size(); ++i)
                if (glob_from(p, s.substr(i))) return true;
            return false;
        }
        if (p.front() == '*') {
            p.remove_prefix(1);
            for (std::size_t i = 0; i <= s.size(); ++i) {
                if (glob_from(p, s.substr(i))) return true;
                if (i < s.size() && s[i] == '/') return false;  // one component only
            }
            return false;
        }
        if (s.empty() || s.front() != p.front()) return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
    }
    return s.empty();
}

bool inside(const std::string& path, const std::string& dir) {
    if (dir.empty()) return false;
    if (path == dir) return true;
    // The character after the prefix has to be a slash, or "/h/.tavikx" would count as inside
    // "/h/.tavik". A `dir` that ends in a slash, such as "/", already supplies it.
    return path.size() > dir.size() && path.starts_with(dir) && (dir.back() == '/' || path[dir.size()] == '/');
}

std::optional<std::string> path_of_entry(std::string_view entry_json) {
    auto v = json::parse_value(entry_json);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("path");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<std::string> resolve_variables(std::string_view path, const BaseDirs& dirs) {
    std::string out(path);
    if (path.starts_with('$')) {
        const auto slash = path.find('/');
        // The key is the whole first component with its "$", so "$HOMEX/x" does not find "$HOME".
        // An unknown word leaves the text as it was, and the absolute-path test below then turns
        // it down.
        auto it = dirs.find(path.substr(0, slash));
        if (it != dirs.end()) {
            out = it->second.string();
            if (slash != std::string_view::npos) out.append(path.substr(slash));
        }
    }
    if (!out.starts_with('/')) return std::nullopt;
    return out;
}

std::string normalize_lexically(std::string_view path) {
    std::vector<std::string_view> kept;
    for (auto part : components(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    std::string out;
    for (auto part : kept) out.append("/").append(part);
    return out.empty() ? "/" : out;
}

std::string resolve_existing_part(const std::string& normalized) {
    const auto parts = components(normalized);
    // Tries the full path first, then drops one trailing component at a time, down to "/". If only
    // "/home/u" exists, "/home/u/new/f" fails twice, resolves at two components and gets "new/f"
    // appended again. This lets a file that is yet to be created be checked by its real parent.
    for (std::size_t keep = parts.size() + 1; keep-- > 0;) {
        std::string prefix;
        for (std::size_t i = 0; i < keep; ++i) prefix.append("/").append(parts[i]);
            // GCC 12 false positive: it takes the one-character literal for a copy that may overlap the string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
        if (prefix.empty()) prefix = "/";
#pragma GCC diagnostic pop
        char real[PATH_MAX];
        if (!::realpath(prefix.c_str(), real)) continue;
        std::string out = real;
        for (std::size_t i = keep; i < parts.size(); ++i) {
            // Only a resolved "/" ends in a slash; adding another would give "//x", which no
            // longer compares equal to "/x".
            if (out.back() != '/') out += '/';
            out.append(parts[i]);
        }
        return out;
    }
    return normalized;
}

bool path_pattern_matches(std::string_view pattern, std::string_view path) { return glob_from(pattern, path); }

std::vector<std::string> PathGuard::default_protected_dirs(const fs::path& home, const fs::path& config_home,
                                                           const fs::path& install_dir,
                                                           const std::vector<fs::path>& webview_dirs) {
    std::vector<std::string> out{normalize_lexically(config::data_dir_in(home).string())};
    for (const char* d :
         {".ssh", ".gnupg", ".config/autostart", ".config/systemd", ".local/bin", ".local/share/applications"})
        out.push_back(normalize_lexically((home / d).string()));
    // Where XDG_CONFIG_HOME points elsewhere, its autostart and systemd folders start things too.
    if (!config_home.empty()) {
        out.push_back(normalize_lexically((config_home / "autostart").string()));
        out.push_back(normalize_lexically((config_home / "systemd").string()));
    }
    // An empty path would normalise to "/", and with "/" protected every absolute path would be
    // refused. For the same reason, the entries of `webview_dirs` must not be empty.
    if (!install_dir.empty()) out.push_back(normalize_lexically(install_dir.string()));
    for (const auto& d : webview_dirs) out.push_back(normalize_lexically(d.string()));
    return out;
}

std::vector<std::string> PathGuard::default_protected_files(const fs::path& home) {
    std::vector<std::string> out;
    for (const char* f : {".profile", ".bashrc", ".bash_profile", ".bash_login", ".zshrc", ".zprofile", ".zshenv"})
        out.push_back(normalize_lexically((home / f).string()));
    return out;
}

// The entries are resolved again on each call, so a link changed after start is still followed, at
// the price of realpath calls for each entry compared. Files match only exactly, whereas folders
// cover all that lies below them.
bool PathGuard::is_protected(const std::string& path) const {
    // Held against each folder as written and as it really is, in case the home folder itself
    // lies behind a symbolic link.
    for (const auto& d : protected_dirs)
        if (inside(path, d) || inside(path, resolve_existing_part(d))) return true;
    for (const auto& f : protected_files)
        if (path == f || path == resolve_existing_part(f)) return true;
    return false;
}

bool PathGuard::in_scope(const std::string& path, const std::vector<std::string_view>& allow,
                         const std::vector<std::string_view>& deny) const {
    auto any = [&](const std::vector<std::string_view>& entries) {
        for (auto entry : entries) {
            auto pattern = path_of_entry(entry);
            if (!pattern) continue;
            // A pattern of an unknown variable stays relative and can match no absolute path.
            std::string resolved = resolve_variables(*pattern, dirs).value_or(*pattern);
            if (path_pattern_matches(resolved, path)) return true;
        }
        return false;
    };
    // Denial wins over permission, and an empty `allow` admits nothing.
    return !any(deny) && any(allow);
}

Result<std::string> PathGuard::admit(std::string_view given, const std::vector<std::string_view>& allow,
                                     const std::vector<std::string_view>& deny) const {
    auto forbidden = [&] { return fail(fmt::format("forbidden path: {}", given)); };
    auto absolute = resolve_variables(given, dirs);
    if (!absolute) return forbidden();
    // Dots have to go before any matching, since "**" would happily span "x/../.ssh".
    const std::string lexical = normalize_lexically(*absolute);
    // Both the path as written and the path it really reaches must pass, so neither ".." nor a
    // symbolic link leads anywhere the other would not.
    const std::string real = resolve_existing_part(lexical);
    for (const auto* p : {&lexical, &real})
        if (is_protected(*p) || !in_scope(*p, allow, deny)) return forbidden();
    // Callers should operate on this path and not on the one given, because this is the form whose
    // links were resolved and checked.
    return real;
}

}  // namespace tavik::desktop::modules
