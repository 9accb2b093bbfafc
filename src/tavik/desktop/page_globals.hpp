#pragma once
// The script that every page of every window runs before its own: the daemon's addresses, the UI
// locale and the theme as page globals, and the late `frontend_ready` that shows a window whose
// page never called it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::desktop {

// The page-side name of the shell's command bridge.
inline constexpr std::string_view kBridgeName = "window.__TAVIK_IPC__";

// `text` for the inside of a single-quoted script literal: backslash, quote and every line
// break (LF, CR, U+2028, U+2029) escaped, so the page reads back exactly `text`.
std::string escape_single_quoted(std::string_view text);

std::string page_globals_script(std::optional<std::uint16_t> port, std::string_view locale, std::string_view theme);

}  // namespace tavik::desktop
