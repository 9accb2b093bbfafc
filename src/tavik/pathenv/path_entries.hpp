#pragma once
// The entries of a PATH value.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::pathenv {

// The separator of PATH entries.
inline constexpr char kPathSeparator = ':';

// The entries of a PATH value, in order: cut at every separator, trimmed of Unicode White_Space
// at both ends, empty pieces dropped. Quotes mean nothing; duplicates stay.
std::vector<std::string> split_path_entries(std::string_view path_value);

// The same cut, keeping only the entries for which `is_own_entry` answers true, as paths.
std::vector<std::filesystem::path> split_tavik_path_entries(
    std::string_view path_value, const std::function<bool(const std::filesystem::path&)>& is_own_entry);

// The display texts of paths, in order.
std::vector<std::string> path_entry_texts(const std::vector<std::filesystem::path>& paths);

}  // namespace tavik::pathenv

#include "tavik/error.hpp"
#include "tavik/pathenv/profile_block.hpp"

namespace tavik::pathenv {

// The planned change of one scope's Path value.
struct PathPlan {
    std::vector<std::filesystem::path> removed;  // the program's entries found, in order, duplicates kept
    std::string new_value;                       // the other entries, then the target unless removing
    bool appended = false;
};

// The folder of the running program: the real path of /proc/self/exe's parent.
Result<std::filesystem::path> current_exe_dir();

// Whether an entry is one of ours: it holds a regular file `tavik` (links followed), or its last
// component is "tavik" in any ASCII case (an old install that may be gone).
bool is_tavik_path_entry(const std::filesystem::path& entry);

// Whether two entries name the same folder: real paths where they exist, compared ignoring
// ASCII case and trailing separators.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The plan for a Path value text, with `is_own_entry` telling the program's entries.
PathPlan plan_path_change(std::string_view value, const std::filesystem::path& target, bool remove,
                          const std::function<bool(const std::filesystem::path&)>& is_own_entry);

// The program's entries of a scope, in order.
Result<std::vector<std::filesystem::path>> list_tavik_path_entries(PathScope scope);
// The plan of a change of a scope: reads the value, writes nothing.
Result<PathPlan> strip_tavik_path_entries(const std::filesystem::path& target, bool remove, PathScope scope);

}  // namespace tavik::pathenv
