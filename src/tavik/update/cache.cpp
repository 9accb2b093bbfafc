#include "tavik/update/cache.hpp"

#include <sys/stat.h>

#include <chrono>

#include "tavik/config/paths.hpp"
#include "tavik/io/file.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheName = "update-cache.json";

}  // namespace

std::string encode_update_cache(const UpdateCache& cache) { return records::write_update_cache(cache); }

Result<UpdateCache> decode_update_cache(std::string_view text) { return records::parse_update_cache(text); }

Result<UpdateCache> read_update_cache_at(const fs::path& dir) {
    fs::path path = dir / kCacheName;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("cache file not found");
    std::string text = TRY(io::read_file(path));
    if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return decode_update_cache(text);
}

Result<UpdateCache> read_update_cache() {
    auto dir = TRY(config::data_dir());
    return read_update_cache_at(dir);
}

Result<void> write_update_cache_at(const fs::path& dir, std::string_view latest) {
    std::string text = encode_update_cache({std::string(latest), unix_now()});
    // Cheap to lose (one more check of the site), so not synced.
    return io::write_file_atomic(dir / kCacheName, text, mode_t{0600}, io::Durability::Unsynced);
}

void write_update_cache(std::string_view latest) {
    auto dir = config::data_dir();
    if (!dir) return;
    // A cache that cannot be written is simply not there: the next command asks the site again.
    (void)write_update_cache_at(*dir, latest);
}

std::uint64_t unix_now() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_fresh(const UpdateCache& cache, std::uint64_t now) {
    // A clock before 1970 reads as 0 here; such a clock cannot judge age, so the cache is used.
    if (now == 0) return true;
    std::uint64_t age = now > cache.checked_at ? now - cache.checked_at : 0;
    return age < kCacheFreshSecs;
}

}  // namespace tavik::update
