#pragma once
// The per-user data directory `~/.tavik` and the named files in it.

#include <filesystem>

#include "tavik/error.hpp"

namespace tavik::config {

// The user's home directory: $HOME when set and non-empty, else the password database.
Result<std::filesystem::path> home_dir();
// The data directory of the user whose home is `home`: `<home>/.tavik`. Creates nothing.
std::filesystem::path data_dir_in(const std::filesystem::path& home);
// `~/.tavik` of home_dir(), without creating or checking it; home_dir()'s error when there is
// no home.
Result<std::filesystem::path> data_dir_path();
// `~/.tavik`, created (mode 0700 whatever the umask, with missing parents) when nothing exists
// there; "<path> is not a directory" when something else is there. Never cached.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> daemon_lock_path();
Result<std::filesystem::path> config_path();

}  // namespace tavik::config
