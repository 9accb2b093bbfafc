#pragma once
// The daemon's own small files in the data directory:
//   daemon.lock        DaemonLock   {pid, port, started_at}, two-space pretty JSON
//   update-cache.json  UpdateCache  {latest_version, checked_at}, compact JSON
//   _meta.json         ScriptMeta   {currentVersionId, syncedAt, appName}, two-space pretty JSON
// Readers take the whole file text: one value in object or array form, only white space after
// it; errors carry the position, never a path.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::records {

struct DaemonLock {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string started_at;  // RFC 3339 UTC with +00:00; held unchanged

    bool operator==(const DaemonLock&) const = default;
};
constexpr auto json_record(json::tag<DaemonLock>) {
    return json::record<DaemonLock>("DaemonLock", json::required<&DaemonLock::pid>("pid"),
                                    json::required<&DaemonLock::port>("port"),
                                    json::required<&DaemonLock::started_at>("started_at"));
}

struct UpdateCache {
    std::string latest_version;
    std::uint64_t checked_at = 0;  // whole seconds since the Unix epoch

    bool operator==(const UpdateCache&) const = default;
};
constexpr auto json_record(json::tag<UpdateCache>) {
    return json::record<UpdateCache>("UpdateCache", json::required<&UpdateCache::latest_version>("latest_version"),
                                     json::required<&UpdateCache::checked_at>("checked_at"));
}

// The member of _meta.json that names the installed version (and its version_<id> folder).
inline constexpr std::string_view kScriptMetaVersionKey = "currentVersionId";

struct ScriptMeta {
    std::string current_version_id;
    std::string synced_at;  // RFC 3339 UTC, three fraction digits, Z
    std::string app_name;

    bool operator==(const ScriptMeta&) const = default;
};
constexpr auto json_record(json::tag<ScriptMeta>) {
    return json::record<ScriptMeta>(
        "ScriptMeta", json::required<&ScriptMeta::current_version_id>(kScriptMetaVersionKey),
        json::required<&ScriptMeta::synced_at>("syncedAt"), json::defaulted<&ScriptMeta::app_name>("appName"));
}

Result<DaemonLock> parse_daemon_lock(std::string_view text);
// {\n  "pid": 1,\n  "port": 2,\n  "started_at": "…"\n} — no final line break.
std::string write_daemon_lock_pretty(const DaemonLock& lock);

Result<UpdateCache> parse_update_cache(std::string_view text);
std::string write_update_cache(const UpdateCache& cache);  // compact

Result<ScriptMeta> parse_script_meta(std::string_view text);
std::string write_script_meta_pretty(const ScriptMeta& meta);

}  // namespace tavik::records
