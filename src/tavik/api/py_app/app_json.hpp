#pragma once
// The JSON of one installed app, as every /api/py-app reply that describes an app writes it:
//
//   {"appId","installStatus":{"kind":"pending"|"installed"|"failed"[,"message"]},"manifest":{…},
//    "name","scriptPath","venvPath","versionId"}
//
// A built value: keys in ascending byte order at every depth, the manifest's included.

#include "tavik/json/value.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::api::py_app {

json::Value install_status_json(const registry::InstallStatus& status);
json::Value entry_to_json(const registry::PyAppEntry& entry);

}  // namespace tavik::api::py_app
