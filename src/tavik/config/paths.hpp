#pragma once
// The per-user data directory `~/.tavik` and the named files in it.

#include <filesystem>

#include "tavik/error.hpp"

namespace tavik::config {

// The user's home directory: $HOME when set and non-empty, else the password database.
Result<std::filesystem::path> home_dir();
// `~/.tavik`, created (mode 0700 whatever the umask, with missing parents) when nothing exists
// there; "<path> is not a directory" when something else is there. Never cached.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> daemon_lock_path();
Result<std::filesystem::path> config_path();

}  // namespace tavik::config
