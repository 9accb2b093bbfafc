#pragma once
// daemon.lock: the running daemon's presence record {pid, port, started_at}. Not an OS lock:
// readers decide whether a daemon is really there (process alive, port answering).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/records/daemon_state.hpp"

namespace tavik::server {

using records::DaemonLock;
using records::parse_daemon_lock;

// Writes the lock for this process and `port` (temporary file + rename: readers never see half a file).
Result<void> write_lock_file(const std::filesystem::path& path, std::uint16_t port);
// Removes it; logs the outcome, never fails.
void remove_lock_file(const std::filesystem::path& path);

}  // namespace tavik::server
