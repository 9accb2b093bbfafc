#pragma once
// The login PATH of a scope, kept as a marked block in a shell start-up file: `~/.profile` for
// the user, `/etc/profile.d/tavik.sh` for the whole machine.
//
//     # >>> tavik PATH >>>
//     export PATH="${PATH:+$PATH:}"'/opt/tavik:/home/u/bin'
//     # <<< tavik PATH <<<
//
// The block's "Path value" is the text of the one single-quoted word: the entries joined with
// ":". It is appended after the PATH the login shell already has. Single quotes keep the shell
// from expanding anything in a directory name at login.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::pathenv {

enum class PathScope { User, System };

inline constexpr std::string_view kBlockBegin = "# >>> tavik PATH >>>";
inline constexpr std::string_view kBlockEnd = "# <<< tavik PATH <<<";
inline constexpr const char* kSystemProfile = "/etc/profile.d/tavik.sh";

// The start-up file of a scope; the user's file is `~/.profile` under `config::home_dir`.
Result<std::filesystem::path> scope_file(PathScope scope);

// The value of the block in `content`: nullopt when there is no block; an error when there is
// something between or around the markers that this program did not write.
Result<std::optional<std::string>> parse_block(std::string_view content, const std::filesystem::path& file);

// `content` with its block set to `value`: replaced where it is, else appended at the end; an
// empty value takes the block out. Every byte outside the block stays. `content` must parse.
std::string with_block(std::string_view content, std::string_view value);

// The three lines of a block holding `value`, each with its line end.
std::string block_lines(std::string_view value);

// The scope's Path value; a missing file or a file without a block reads as "".
Result<std::string> read_path_value(PathScope scope);
// The same for an explicit file.
Result<std::string> read_path_value_at(const std::filesystem::path& file);

// Writes `value` as the scope's Path value (a temporary file beside the target, then rename(2),
// keeping the mode, the owner and everything outside the block). A symbolic link is written
// through at its target. In the system scope an empty value removes the file.
Result<void> write_path_value(std::string_view value, PathScope scope);
Result<void> write_path_value_at(std::string_view value, const std::filesystem::path& file, PathScope scope);

}  // namespace tavik::pathenv
