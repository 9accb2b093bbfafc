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
