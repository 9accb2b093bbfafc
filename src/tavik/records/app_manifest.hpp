#pragma once
// PyAppManifest: one Python app's manifest, as the introspection script prints it (one line of
// JSON) and as `manifest.json` stores it (two-space pretty JSON, all ten members in declaration
// order). The record owns its texts, lists and JSON value; copies are deep.

#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::records {

struct PyAppManifest {
    std::string name;
    bool routable = false;
    bool standalone = false;
    std::vector<std::string> hosts;
    std::vector<std::string> hooks;
    std::vector<std::string> triggers;
    std::vector<std::string> permissions;
    std::vector<std::string> dependencies;
    json::Value input_schema;  // any JSON value; null when not given
    std::vector<std::string> min_required;

    bool operator==(const PyAppManifest&) const = default;
};
constexpr auto json_record(json::tag<PyAppManifest>) {
    using M = PyAppManifest;
    return json::record<M>(
        "PyAppManifest", json::defaulted<&M::name>("name"), json::required<&M::routable>("routable"),
        json::required<&M::standalone>("standalone"), json::defaulted<&M::hosts>("hosts"),
        json::defaulted<&M::hooks>("hooks"), json::defaulted<&M::triggers>("triggers"),
        json::defaulted<&M::permissions>("permissions"), json::defaulted<&M::dependencies>("dependencies"),
        json::defaulted<&M::input_schema>("inputSchema"), json::defaulted<&M::min_required>("minRequired"));
}

// The introspection script's output (already checked to be UTF-8 and trimmed by the caller).
Result<PyAppManifest> parse_pyapp_manifest(std::string_view text);
// The bytes of a stored manifest.json, as they are; a string that is not UTF-8 fails with
// "invalid unicode code point".
Result<PyAppManifest> parse_pyapp_manifest_bytes(std::string_view bytes);
// manifest.json text: two-space pretty, declaration order.
std::string write_pyapp_manifest_pretty(const PyAppManifest& manifest);
// For embedding in replies: a JSON value (its keys are then written in byte order).
json::Value pyapp_manifest_value(const PyAppManifest& manifest);

}  // namespace tavik::records
