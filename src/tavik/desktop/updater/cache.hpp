#pragma once
// `desktop-update-cache.json` in the data directory: when the feed was last asked with success,
// and what it said. It keeps silent checks to about one an hour.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::desktop::updater {

struct UpdateCache {
    std::uint64_t checked_at = 0;  // whole seconds since the Unix epoch
    bool has_update = false;
    std::string version;  // "" when no update was found

    bool operator==(const UpdateCache&) const = default;
};
constexpr auto json_record(json::tag<UpdateCache>) {
    return json::record<UpdateCache>("UpdateCache", json::required<&UpdateCache::checked_at>("checked_at"),
                                     json::required<&UpdateCache::has_update>("has_update"),
                                     json::required<&UpdateCache::version>("version"));
}

// Compact, keys in the order above.
std::string encode_update_cache(const UpdateCache& cache);
// The object or array form; all three keys required, a repeated key or trailing text refused.
Result<UpdateCache> decode_update_cache(std::string_view text);

// `<home>/.tavik/desktop-update-cache.json`; nothing without a profile folder.
std::optional<std::filesystem::path> update_cache_path(const std::optional<std::filesystem::path>& home);

// The cache in `file`; nothing when it is missing, unreadable or refused.
std::optional<UpdateCache> load_update_cache(const std::filesystem::path& file);
// Records a check made at `now` (seconds since the epoch, 0 when the clock reads earlier),
// replacing the file atomically; its folder is made 0700 when missing.
Result<void> save_update_cache(const std::filesystem::path& file, bool has_update, std::string_view version,
                               std::int64_t now);

// Stale without a cache, or when `now - checked_at` (0 when negative) is `max_age` or more. A
// clock before the epoch (negative `now`) leaves an existing cache fresh.
bool update_cache_stale(const std::optional<UpdateCache>& cache, std::int64_t now, std::int64_t max_age);

}  // namespace tavik::desktop::updater
