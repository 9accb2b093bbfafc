#pragma once
// Small pieces of the command-line client that several commands use.

#include <optional>
#include <string>
#include <string_view>

#include "tavik/json/value.hpp"

namespace tavik::cli {

// Output style of the interactive chat; the names are what the log shows.
enum class ChatRenderMode { PlainText, MarkdownInline };

std::string_view chat_render_mode_name(ChatRenderMode mode);

// MarkdownInline only when styling is on: no `--no-color`, NO_COLOR unset or empty, and
// standard output a terminal.
ChatRenderMode choose_chat_render_mode(bool no_color_flag, std::optional<std::string_view> no_color_env,
                                       bool stdout_is_terminal);
// The same from the process's environment and standard output; logs the choice once at debug.
ChatRenderMode resolve_chat_render_mode(bool no_color_flag);

// True when the lower-cased keyword occurs in the tool's "id", else "name", else "description"
// (each lower-cased with full Unicode mapping; a missing or non-text member counts as "").
bool tool_matches_keyword(std::string_view keyword, const json::Value& tool);

// The user's `default_model` from config.toml, or nothing: a missing home, a missing or
// unreadable file and an empty value all count as "not set". Never creates the file.
std::optional<std::string> config_default_model();

}  // namespace tavik::cli
