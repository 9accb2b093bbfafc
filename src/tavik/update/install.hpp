#pragma once
// Installing a downloaded program: unpack the archive, find the executable in it and put it in
// place of the running one.

#include <filesystem>

#include "tavik/error.hpp"
#include "tavik/io/held_dir.hpp"

namespace tavik::update {

// The executable an update archive carries, and the name the previous one is kept under.
inline constexpr const char* kExeName = "tavik";

// The scratch folder of one update in the temporary directory, `tavik-update-XXXXXX`; the folders
// of updates that were killed half way are removed by the next update or daemon start.
Result<io::HeldDir> create_update_work_dir();
std::size_t remove_stale_update_work_dirs();

// Unpacks a zip or tar.gz `archive` into `destination` (which must exist). Entries with absolute
// paths, ".." components or paths through symbolic links are refused, and so is every entry that
// is not a plain file or folder (symbolic and hard links, devices, FIFOs). An archive refused
// halfway leaves what was unpacked before inside `destination`, never outside it.
Result<void> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// `tavik` at the top of `folder` or inside one folder below it.
Result<std::filesystem::path> find_exe_in_archive(const std::filesystem::path& folder);

// Puts `new_exe` in place of the running executable: the new program is written beside it and
// renamed over it, so there is never a moment without a program under the usual name. The
// previous program stays as `tavik.old` beside it.
Result<void> replace_current_exe(const std::filesystem::path& new_exe);
// The same for an explicit target path (the running executable in production).
Result<void> replace_exe_at(const std::filesystem::path& current, const std::filesystem::path& new_exe);

}  // namespace tavik::update
