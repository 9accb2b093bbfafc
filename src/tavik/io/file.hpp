#pragma once
// Whole-file reads, atomic replacement and private directories. A new content is written to a
// temporary file beside the target and renamed over it, so a reader sees the old file or the
// new one, never half.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::io {

Result<std::string> read_file(const std::filesystem::path& path);

// Writes all of `content` to `fd`, going on after short writes and interrupted calls.
Result<void> write_all(int fd, std::string_view content);

enum class Durability { Synced, Unsynced };

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// `mode` of the new file; without one, the mode of the file it replaces, else 0600. `Synced`
// flushes the content to disk before the rename; records that only describe a running process
// (daemon.lock) skip that cost. `owner`, when given, is the new file's owner and group: a file of
// somebody else's that root rewrites stays theirs. The temporary file is named
// ".<name>.tavik-tmp.XXXXXX" and stays flock'ed by the writer until it has been renamed: that is
// how a cleaner tells a write in flight from one that a killed process left behind.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view content,
                               std::optional<mode_t> mode = std::nullopt, Durability durability = Durability::Synced,
                               std::optional<FileOwner> owner = std::nullopt);

// Whether a file name is one of write_file_atomic's temporary files.
bool is_atomic_temp_name(std::string_view name);

// Removes, in `root` and below (symbolic links are not followed), the temporary files of
// write_file_atomic that no writer holds any more. The walk does not enter the entries for which
// `skip`, given their path, is true. Returns how many were removed.
std::size_t remove_orphaned_temp_files(const std::filesystem::path& root,
                                       const std::function<bool(const std::filesystem::path&)>& skip = {});

// Creates `dir` and its missing parents with mode 0700 exactly, whatever the umask. Existing
// directories are left as they are; a component that exists and is no directory is an error.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Takes group and other permissions away from an existing directory of ours. A missing path or
// one owned by somebody else is left alone.
Result<void> tighten_private_dir(const std::filesystem::path& dir);

// Makes `root` and everything below it the owner's alone, whatever the umask of whoever made
// them: folders 0700, files 0700 when anyone may run them, else 0600. Links are not followed
// and entries of other users are left alone. Every entry is tried; the first failure is returned.
// The walk does not enter the folders for which `skip`, given their path, is true (their own mode
// is made private all the same).
Result<void> make_tree_private(const std::filesystem::path& root,
                               const std::function<bool(const std::filesystem::path&)>& skip = {});

}  // namespace tavik::io
