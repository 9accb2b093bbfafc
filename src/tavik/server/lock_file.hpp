#pragma once
// daemon.lock: the running daemon's presence record {pid, port, started_at}. Not an OS lock:
// readers decide whether a daemon is really there (process alive, port answering).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::server {

struct DaemonLock {
    std::uint32_t pid = 0;
    std::uint16_t port = 0;
    std::string started_at;
};

Result<DaemonLock> parse_daemon_lock(std::string_view text);
std::string daemon_lock_text(const DaemonLock& lock);  // two-space pretty JSON, no final line break

// Writes the lock for this process and `port` (temporary file + rename: readers never see half a file).
Result<void> write_lock_file(const std::filesystem::path& path, std::uint16_t port);
// Removes it; logs the outcome, never fails.
void remove_lock_file(const std::filesystem::path& path);

}  // namespace tavik::server
