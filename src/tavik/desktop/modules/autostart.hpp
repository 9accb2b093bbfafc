#pragma once
// Starting the shell at log-in: the XDG autostart entry <config home>/autostart/Tavik.desktop.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::desktop::modules {

// `exe` as one argument of an Exec key: quoted, with the characters the Desktop Entry rules
// reserve inside quotes escaped, "%" doubled, and the string escapes of the file applied.
std::string desktop_exec_quoted(std::string_view exe);

std::filesystem::path autostart_entry(const std::filesystem::path& config_home);

// Writes the entry atomically (its directory made when missing).
Result<void> enable_autostart(const std::filesystem::path& config_home, const std::filesystem::path& exe);
// Removes the entry; no entry is no error.
Result<void> disable_autostart(const std::filesystem::path& config_home);
// An entry counts as enabled unless its [Desktop Entry] group says Hidden=true.
bool autostart_enabled(const std::filesystem::path& config_home);

}  // namespace tavik::desktop::modules
