#pragma once
// Installs one version of an app from its source text: main.py into `version_<id>/`, the compile
// check and the manifest, manifest.json, the app's environment, then `_meta.json`, which is what
// makes the version current. Returns the registry entry; the caller inserts it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/pyapp/runtime.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::pyapp {

// "Installed", or "Failed(\"…\")" with the message quoted: how an entry's status is logged.
std::string install_status_debug(const registry::InstallStatus& status);

// A failed sync leaves `_meta.json` as it was, so a restart still loads the previous version.
// An entry check failure is the bare text of registry::entry_check_text.
boost::asio::awaitable<Result<registry::PyAppEntry>> sync_from_content(std::string app_id, std::string name,
                                                                       std::string version_id, std::string content,
                                                                       RuntimeResolver& runtime = process_runtime());

}  // namespace tavik::pyapp
