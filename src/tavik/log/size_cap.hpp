#pragma once
// Keeps the daemon's log files within a total size: at each start, the files `tavik.*.log` of
// the log folder are deleted oldest first (by modification time) until at most `limit` bytes remain.

#include <cstdint>
#include <filesystem>

namespace tavik::log {

inline constexpr std::uint64_t kLogSizeCap = 10ull * 1024 * 1024 * 1024;

// Problems are reported on standard error as "[logging] ..." lines and never stop the start.
void cap_log_dir(const std::filesystem::path& dir, std::uint64_t limit = kLogSizeCap);

}  // namespace tavik::log
