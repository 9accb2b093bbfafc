#pragma once
// Rebuilds the registry of installed Python apps from the app tree that earlier syncs left under
// `~/.tavik/pyapp/scripts`, once at daemon start, so installed apps can be listed and run at once:
//
//   scripts/<app id>/_meta.json                        the version id, appName (records::ScriptMeta)
//   scripts/<app id>/version_<that version id>/main.py, manifest.json
//   scripts/<app id>/venv/, deps_hash.txt              Installed when the digest matches
//
// Nothing on disk is written or repaired; a broken app is logged and left out.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

// The installed apps found on disk, not yet in a registry, and the warnings their reading met
// (an unreadable app, an unreadable listing), held back until the apps are put in, so that they
// are logged where the restore stands in the start however early the reading ran.
struct InstalledApps {
    std::vector<registry::PyAppEntry> apps;
    std::vector<std::function<void()>> warnings;
};

// Blocking: the apps under a given Python-app root, or under the user's (its lookup failing is a
// warning too). Never fails.
InstalledApps read_installed_apps(const std::filesystem::path& pyapp_root);
InstalledApps read_installed_apps();

// Logs the held warnings and puts the apps into the registry, which outlives the call; an app
// already there is replaced. The number of apps put in.
std::size_t put_installed_apps(state::Guarded<registry::PyAppRegistry>& registry, InstalledApps installed);

// Both steps at once, blocking, for a given Python-app root.
std::size_t restore_registry_from_root(state::Guarded<registry::PyAppRegistry>& registry,
                                       const std::filesystem::path& pyapp_root);

// One app directory: its entry, nothing when it holds no complete installed app, or the error
// that made it unreadable (logged by the caller as "PyApp recover skip").
Result<std::optional<registry::PyAppEntry>> recover_installed_app(const std::string& app_id,
                                                                  const std::filesystem::path& app_dir);

}  // namespace tavik::pyapp
