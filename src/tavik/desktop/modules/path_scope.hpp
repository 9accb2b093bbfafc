#pragma once
// Which paths a page's file-system call may touch: its path resolved against the base-directory
// variables, normalised lexically, matched against the call's scope entries ({"path": pattern})
// and held against the folders no page may reach whatever the scopes say.
//
// Patterns: "*" matches within one path component, "**" across any depth; both match names that
// begin with a dot, and case counts. A leading "$WORD" names a base directory; a word that is no
// known variable stays a literal component, so such a pattern matches no absolute path.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::desktop::modules {

// "$APPDATA" → its folder. Filled once at start by the shell.
using BaseDirs = std::map<std::string, std::filesystem::path, std::less<>>;

// `path` with a leading variable replaced; nothing when the result is not absolute.
std::optional<std::string> resolve_variables(std::string_view path, const BaseDirs& dirs);

// "/a/./b//../c" → "/a/c"; ".." at the root stays at the root. For absolute paths.
std::string normalize_lexically(std::string_view path);

// The path with its longest existing leading part resolved by realpath(3), the rest appended.
std::string resolve_existing_part(const std::string& normalized);

bool path_pattern_matches(std::string_view pattern, std::string_view path);

struct PathGuard {
    BaseDirs dirs;
    std::vector<std::string> protected_dirs;   // refused, and everything inside them
    std::vector<std::string> protected_files;  // refused exactly

    // The folders no page may reach: private data and keys under `home`, the places that make
    // something run at log-in or on PATH, the shell start-up files, the install folder and the
    // web view's own data and cache.
    static std::vector<std::string> default_protected_dirs(const std::filesystem::path& home,
                                                           const std::filesystem::path& config_home,
                                                           const std::filesystem::path& install_dir,
                                                           const std::vector<std::filesystem::path>& webview_dirs);
    static std::vector<std::string> default_protected_files(const std::filesystem::path& home);

    // The real path to operate on, or "forbidden path: <path as given>". `allow` and `deny` are
    // the call's scope entries (compact JSON texts).
    Result<std::string> admit(std::string_view given, const std::vector<std::string_view>& allow,
                              const std::vector<std::string_view>& deny) const;

private:
    bool is_protected(const std::string& path) const;
    bool in_scope(const std::string& path, const std::vector<std::string_view>& allow,
                  const std::vector<std::string_view>& deny) const;
};

}  // namespace tavik::desktop::modules
