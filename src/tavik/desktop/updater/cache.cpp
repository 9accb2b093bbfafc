/*
 * Turns the record of the last feed check into JSON and back, and decides whether it is too old to
 * rely on. Loading folds each failure to read or decode into an empty result, which the staleness
 * test counts as stale, so a damaged file leads to a new check.
 */
#include "tavik/desktop/updater/cache.hpp"

#include "tavik/config/paths.hpp"
#include "tavik/io/file.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::desktop::updater {

namespace fs = std::filesystem;

std::string encode_update_cache(const UpdateCache& cache) { return json::write(cache); }

Result<UpdateCache> decode_update_cache(std::string_view text) {
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return json::read<UpdateCache>(text);
}

std::optional<fs::path> update_cache_path(const std::optional<fs::path>& home) {
    if (!home || home->empty()) return std::nullopt;
    return config::data_dir_in(*home) / "desktop-update-cache.json";
}

std::optional<UpdateCache> load_update_cache(const fs::path& file) {
    auto text = io::read_file(file);
    if (!text) return std::nullopt;
    auto cache = decode_update_cache(*text);
    if (!cache) return std::nullopt;
    return *cache;
}

Result<void> save_update_cache(const fs::path& file, bool has_update, std::string_view version, std::int64_t now) {
    // A plain cast of a negative time would give a huge checked_at, which update_cache_stale would
    // keep taking for fresh.
    UpdateCache cache{now < 0 ? 0 : static_cast<std::uint64_t>(now), has_update, std::string(version)};
    TRY(io::create_private_dirs(file.parent_path()));
    return io::write_file_atomic(file, encode_update_cache(cache), 0600);
}

bool update_cache_stale(const std::optional<UpdateCache>& cache, std::int64_t now, std::int64_t max_age) {
    if (!cache) return true;
    if (now < 0) return false;
    const auto at = cache->checked_at;
    // Compared before subtracting, since unsigned subtraction would wrap: a checked_at of 5000
    // read at 4000 gives 0. With a max_age of 3600, a checked_at of 1000 is fresh at 4599 and
    // stale at 4600.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(now) > at ? static_cast<std::uint64_t>(now) - at : 0;
    return elapsed >= static_cast<std::uint64_t>(max_age);
}

}  // namespace tavik::desktop::updater
