#pragma once
// The Python app tree under the data directory, and the small files kept per app:
//
//   pyapp/scripts/<app id>/                       the app directory
//         _meta.json                              records::ScriptMeta: version id, syncedAt, appName
//         version_<version id>/main.py, manifest.json
//         venv/, deps_hash.txt                    the app's environment and its dependency digest
//   pyapp/runtime/python/, VERSION, _download/    the managed runtime (runtime.hpp)
//   pyapp/audit/<script id>/                      audit files
//
// Every directory function creates its directory (0700, with missing parents) when nothing is
// there yet and returns the plain file-system error when that fails. Ids from outside become path
// components only when they are one safe component.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/app_manifest.hpp"
#include "tavik/records/daemon_state.hpp"

namespace tavik::pyapp {

// Not empty, not "." or "..", and without '/', '\\', ':' or NUL.
bool is_single_path_component(std::string_view id);
// The refusal of an id that is not one path component; `what` names it ("app id").
Error invalid_component_error(std::string_view what, std::string_view id);

Result<std::filesystem::path> pyapp_root_dir();
// `<pyapp>/scripts/<app id>`; created even when the caller only reads (an unknown app then has an
// empty directory). An unsafe id is refused before anything is created.
Result<std::filesystem::path> pyapp_scripts_dir(std::string_view app_id);
Result<std::filesystem::path> pyapp_runtime_dir();
Result<std::filesystem::path> runtime_download_dir();
Result<std::filesystem::path> pyapp_audit_dir(std::string_view name);

// Whether `relative`, a path below the data directory, is a tree of the app tree that other
// programs fill: an app's `venv` (pip) and the runtime's `python` and `_staging_*` (its archive).
// None of our own files is in them, and they hold thousands.
bool filled_by_others(const std::filesystem::path& relative);

// `_meta.json` of an app: nothing when there is no such regular file; errors under "read {path}"
// or "parse _meta.json".
boost::asio::awaitable<Result<std::optional<records::ScriptMeta>>> read_script_meta(std::string app_id);
Result<std::optional<records::ScriptMeta>> read_script_meta_in(const std::filesystem::path& app_dir);
// appName of `<dir>/_meta.json`, or "" for any problem. Blocking; a small read.
std::string read_script_meta_from_dir(const std::filesystem::path& dir);

// manifest.json text: two-space pretty, the ten keys in their fixed order.
Result<std::string> manifest_to_pretty_json(const records::PyAppManifest& manifest);

// The first of `keys` present in `value` and not null: a string as it is, anything else as its
// compact JSON with leading and trailing '"' removed; "" when none is (or `value` is no object).
std::string json_field_text(const json::Value& value, std::initializer_list<std::string_view> keys);

// `venv` is a directory and `deps_hash.txt`, trimmed, equals the digest of `dependencies`.
bool venv_is_current(const std::filesystem::path& app_dir, std::span<const std::string> dependencies);

// A file's bytes, which must be UTF-8; errors under "read {path}".
Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tavik::pyapp
