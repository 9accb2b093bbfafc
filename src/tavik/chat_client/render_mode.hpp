#pragma once
// How the interactive chat renders reply text.

#include <optional>
#include <string_view>

namespace tavik::chat_client {

// Output style of the interactive chat; the names are what the log shows.
enum class ChatRenderMode { PlainText, MarkdownInline };

std::string_view chat_render_mode_name(ChatRenderMode mode);

// MarkdownInline only when styling is on: no `--no-color`, NO_COLOR unset or empty, and
// standard output a terminal.
ChatRenderMode choose_chat_render_mode(bool no_color_flag, std::optional<std::string_view> no_color_env,
                                       bool stdout_is_terminal);
// Whether styled output may be used: neither switch is on, NO_COLOR is unset, empty or not
// UTF-8, and standard output is a terminal.
bool color_enabled(bool off_a, bool off_b);
// The interactive choice from the process's environment and standard output; logs the choice once at debug.
ChatRenderMode resolve_chat_render_mode(bool no_color_flag);

}  // namespace tavik::chat_client
