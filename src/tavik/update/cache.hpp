#pragma once
// The update cache `update-cache.json` in the data directory: the newest version text seen on
// the download site and when it was fetched, so that a command asks the site at most once an hour.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/records/daemon_state.hpp"

namespace tavik::update {

using records::UpdateCache;

inline constexpr std::uint64_t kCacheFreshSecs = 3600;

// Compact JSON, `latest_version` then `checked_at`.
std::string encode_update_cache(const UpdateCache& cache);
// Both keys required, other keys ignored, a repeated key and trailing text refused.
Result<UpdateCache> decode_update_cache(std::string_view text);

// The cache in the data directory; "cache file not found" when there is none.
Result<UpdateCache> read_update_cache();
Result<UpdateCache> read_update_cache_at(const std::filesystem::path& dir);
// Records `latest` as fetched now, replacing the file atomically. Never fails: a cache that
// cannot be written is simply not there.
void write_update_cache(std::string_view latest);
// The same in `dir`, saying whether the file was written.
Result<void> write_update_cache_at(const std::filesystem::path& dir, std::string_view latest);

// The current Unix time in whole seconds; 0 when the clock reads before 1970.
std::uint64_t unix_now();
// Younger than an hour; a `checked_at` in the future counts as age 0.
bool is_fresh(const UpdateCache& cache, std::uint64_t now);

}  // namespace tavik::update
