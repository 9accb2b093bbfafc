/*
 * Writes and removes the daemon's presence record; a failed write goes back to the caller, while a
 * failed removal is only logged.
 */
#include "tavik/server/lock_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/time/rfc3339.hpp"

namespace tavik::server {

namespace fs = std::filesystem;

Result<void> write_lock_file(const fs::path& path, std::uint16_t port) {
    DaemonLock lock{static_cast<std::uint32_t>(::getpid()), port, time::rfc3339_utc_now()};
    return io::write_file_atomic(path, records::write_daemon_lock_pretty(lock), 0600, io::Durability::Unsynced);
}

void remove_lock_file(const fs::path& path) {
    // A record already gone ends the call without a log line. lstat does not follow a symbolic
    // link, so a dangling one still counts as present and is removed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (std::remove(path.c_str()) == 0) {
        TLOG_INFO("tavik::server", "Lock file removed");
    } else {
        TLOG_WARN("tavik::server", "Failed to remove lock file", {"error", Error::from_errno(errno)});
    }
}

}  // namespace tavik::server
