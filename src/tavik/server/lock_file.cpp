#include "tavik/server/lock_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "tavik/log/log.hpp"
#include "tavik/time/rfc3339.hpp"

namespace tavik::server {

namespace fs = std::filesystem;

Result<DaemonLock> parse_daemon_lock(std::string_view text) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) return fail("invalid daemon lock JSON");
    DaemonLock lock;
    const nlohmann::json *pid = nullptr, *port = nullptr, *started = nullptr;
    if (v.is_object()) {
        auto get = [&](const char* k) { return v.contains(k) ? &v[k] : nullptr; };
        pid = get("pid"), port = get("port"), started = get("started_at");
    } else if (v.is_array() && v.size() == 3) {
        pid = &v[0], port = &v[1], started = &v[2];
    } else {
        return fail("invalid type, expected struct DaemonLock");
    }
    if (!pid) return fail("missing field `pid`");
    if (!port) return fail("missing field `port`");
    if (!started) return fail("missing field `started_at`");
    if (!pid->is_number_unsigned() || pid->get<std::uint64_t>() > 0xFFFFFFFFu) return fail("invalid pid");
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() > 0xFFFFu) return fail("invalid port");
    if (!started->is_string()) return fail("invalid started_at");
    lock.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    lock.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    lock.started_at = started->get<std::string>();
    return lock;
}

std::string daemon_lock_text(const DaemonLock& lock) {
    // started_at is RFC 3339 text: nothing in it needs escaping.
    return fmt::format("{{\n  \"pid\": {},\n  \"port\": {},\n  \"started_at\": \"{}\"\n}}", lock.pid, lock.port,
                       lock.started_at);
}

Result<void> write_lock_file(const fs::path& path, std::uint16_t port) {
    DaemonLock lock{static_cast<std::uint32_t>(::getpid()), port, time::rfc3339_utc_now()};
    std::string text = daemon_lock_text(lock);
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
