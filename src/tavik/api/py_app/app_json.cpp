/*
 * Turns a registry entry into the JSON object that replies embed, with its install status as a
 * nested object.
 */
#include "tavik/api/py_app/app_json.hpp"

#include <variant>

#include "tavik/json/record.hpp"

namespace tavik::api::py_app {

json::Value install_status_json(const registry::InstallStatus& status) {
    json::Value out = json::Value::object();
    if (std::holds_alternative<registry::InstallPending>(status)) {
        out["kind"] = "pending";
    } else if (std::holds_alternative<registry::InstallInstalled>(status)) {
        out["kind"] = "installed";
    } else {
        // Whatever is neither pending nor installed is read as InstallFailed. std::get throws
        // std::bad_variant_access for another alternative, so a new status needs its own branch
        // above.
        out["kind"] = "failed";
        out["message"] = std::get<registry::InstallFailed>(status).reason;
    }
    return out;
}

json::Value entry_to_json(const registry::PyAppEntry& entry) {
    json::Value out = json::Value::object();
    out["appId"] = entry.app_id;
    out["installStatus"] = install_status_json(entry.status);
    out["manifest"] = json::to_value(entry.manifest);
    out["name"] = entry.name;
    out["scriptPath"] = entry.script_path.string();
    out["venvPath"] = entry.env_path.string();
    out["versionId"] = entry.current_version_id;
    return out;
}

}  // namespace tavik::api::py_app
