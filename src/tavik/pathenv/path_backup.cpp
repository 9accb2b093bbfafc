/*
 * Saves the user's PATH value to a dated file before a new value is written. backup_user_path
 * drives the rest: backup_file_name builds the name, is_backup_file_name recognises such names
 * again, and prune_backups relies on that check to choose what it may delete. Names are built and
 * recognised with one shared prefix and suffix, so changing either leaves files with the old form
 * unpruned.
 */
#include "tavik/pathenv/path_backup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "tavik/config/paths.hpp"
#include "tavik/io/file.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pathenv {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kBackupPrefix = "path.backup.";
constexpr std::string_view kBackupSuffix = ".txt";
}  // namespace

std::string backup_file_name(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    // The stamp takes 15 characters for a four-digit year, which leaves room for the terminating
    // null.
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return std::string(kBackupPrefix) + stamp + std::string(kBackupSuffix);
}

bool is_backup_file_name(std::string_view name) {
    // Prefix and suffix may share the dot: "path.backup.txt" is one too.
    return name.starts_with(kBackupPrefix) && name.ends_with(kBackupSuffix) && text::is_valid_utf8(name);
}

void prune_backups(const fs::path& dir) {
    struct Found {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Found> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        if (!is_backup_file_name(it->path().filename().string())) continue;
        struct stat st {};
        // A symbolic link is dated by itself, not by its target, in step with fs::remove, which
        // deletes the link and leaves the target.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        found.push_back({it->path(), st.st_mtim});
    }
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    for (std::size_t i = kBackupsKept; i < found.size(); ++i) fs::remove(found[i].path, ec);  // ignored, see above
}

Result<void> backup_user_path(const PathPlan& plan, PathScope scope) {
    // The backup always holds the user's value, also when the machine's is changed.
    std::string user_value = read_path_value(PathScope::User).value_or(std::string());
    fs::path dir = TRY(config::data_dir());
    TRY(io::write_file_atomic(dir / backup_file_name(std::chrono::system_clock::now()), user_value, mode_t{0600}));
    // Pruning follows the write so that the new file counts towards the limit.
    prune_backups(dir);
    return write_path_value(plan.new_value, scope);
}

}  // namespace tavik::pathenv
