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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

// The number of apps put into the registry, which outlives the call. Runs off the event loop;
// never fails.
boost::asio::awaitable<std::size_t> restore_pyapp_registry(state::Guarded<registry::PyAppRegistry>& registry);

// The restore itself, blocking, for a given Python-app root.
std::size_t restore_registry_from_root(state::Guarded<registry::PyAppRegistry>& registry,
                                       const std::filesystem::path& pyapp_root);

// One app directory: its entry, nothing when it holds no complete installed app, or the error
// that made it unreadable (logged by the caller as "PyApp recover skip").
Result<std::optional<registry::PyAppEntry>> recover_installed_app(const std::string& app_id,
                                                                  const std::filesystem::path& app_dir);

}  // namespace tavik::pyapp
