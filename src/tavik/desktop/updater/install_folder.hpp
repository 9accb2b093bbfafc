#pragma once
// Putting a downloaded build in place of the running one. The install folder is the folder of
// the running `Tavik` (`Tavik` and `bin/tavik`); a new build is unpacked beside it as
// `<install>.new` and swapped in with one rename, so the folder is never half-written. The
// previous build stays as `<install>.old`.

#include <filesystem>

#include "tavik/error.hpp"

namespace tavik::desktop::updater {

// The folder of realpath("/proc/self/exe").
Result<std::filesystem::path> running_install_folder();

// The folder and its parent must be owned by the running user and writable by them: a folder
// that a distribution's package manager owns is never rewritten. "install folder <dir> is not
// owned by the current user" or "install folder <dir> is not writable".
Result<void> check_install_folder(const std::filesystem::path& dir);

// `<dir>.new`, made 0700 (a leftover of an earlier attempt removed first), holding `archive`
// unpacked, checked to hold an executable `Tavik` and `bin/tavik`, then given the mode of `dir`.
// On failure nothing of it is left.
Result<std::filesystem::path> stage_new_build(const std::filesystem::path& dir, const std::filesystem::path& archive);

// Swaps `staged` in for `dir` (renameat2 with RENAME_EXCHANGE; where the file system has no
// exchange, two renames, the first undone when the second fails), then keeps the previous build
// as `<dir>.old`, replacing an older one.
Result<void> swap_in(const std::filesystem::path& dir, const std::filesystem::path& staged);

// Removes `path` and all below it, following no link; a missing path is fine.
void remove_tree(const std::filesystem::path& path);

}  // namespace tavik::desktop::updater
