#include "tavik/server/lock_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tavik/log/log.hpp"
#include "tavik/time/rfc3339.hpp"

namespace tavik::server {

namespace fs = std::filesystem;

Result<void> write_lock_file(const fs::path& path, std::uint16_t port) {
    DaemonLock lock{static_cast<std::uint32_t>(::getpid()), port, time::rfc3339_utc_now()};
    std::string text = records::write_daemon_lock_pretty(lock);
    fs::path tmp = path;
    tmp += fmt::format(".{}.tmp", ::getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail_errno(errno);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fflush(f) == 0 && ok;
    int err = errno;
    std::fclose(f);
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return {};
    if (ok) err = errno;
    std::remove(tmp.c_str());
    return fail_errno(err);
}

void remove_lock_file(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (std::remove(path.c_str()) == 0) {
        TLOG_INFO("tavik::server", "Lock file removed");
    } else {
        TLOG_WARN("tavik::server", "Failed to remove lock file", {"error", Error::from_errno(errno)});
    }
}

}  // namespace tavik::server
