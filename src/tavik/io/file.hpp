#pragma once
// Whole-file reads and atomic replacement: a new content is written to a temporary file beside
// the target and renamed over it, so a reader sees the old file or the new one, never half.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::io {

Result<std::string> read_file(const std::filesystem::path& path);

enum class Durability { Synced, Unsynced };

// `mode` of the new file; without one, the mode of the file it replaces, else 0644. `Synced`
// flushes the content to disk before the rename; records that only describe a running process
// (daemon.lock) skip that cost.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::Synced);

}  // namespace tavik::io
