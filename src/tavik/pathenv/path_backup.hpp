#pragma once
// Applying a PATH plan: the user's value is saved in the data directory first, so that a change
// can be undone by hand, and only the three newest saves are kept.

#include <chrono>
#include <filesystem>
#include <string>

#include "tavik/error.hpp"
#include "tavik/pathenv/path_entries.hpp"

namespace tavik::pathenv {

inline constexpr std::size_t kBackupsKept = 3;

// "path.backup.<UTC %Y%m%d-%H%M%S>.txt" for the given time.
std::string backup_file_name(std::chrono::system_clock::time_point when);

// Whether a data-directory entry name is a backup file (also one named by hand).
bool is_backup_file_name(std::string_view name);

// Deletes every backup file of `dir` but the `kBackupsKept` newest by modification time.
// Failures are ignored: an old backup left behind harms nobody.
void prune_backups(const std::filesystem::path& dir);

// Writes the user's current value into a new backup file (its read failing counts as ""),
// prunes, then writes the plan's value into `scope`. The first failure ends it: a failed backup
// leaves the value unchanged.
Result<void> backup_user_path(const PathPlan& plan, PathScope scope);

}  // namespace tavik::pathenv
