#include "tavik/chat_client/render_mode.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tavik/log/log.hpp"

namespace tavik::chat_client {

std::string_view chat_render_mode_name(ChatRenderMode mode) {
    return mode == ChatRenderMode::PlainText ? "PlainText" : "MarkdownInline";
}

ChatRenderMode choose_chat_render_mode(bool no_color_flag, std::optional<std::string_view> no_color_env,
                                       bool stdout_is_terminal) {
    const bool env_off = no_color_env && !no_color_env->empty();
    return (!no_color_flag && !env_off && stdout_is_terminal) ? ChatRenderMode::MarkdownInline
                                                              : ChatRenderMode::PlainText;
}

ChatRenderMode resolve_chat_render_mode(bool no_color_flag) {
    const char* env = std::getenv("NO_COLOR");
    std::optional<std::string_view> value;
    if (env) value = env;
    ChatRenderMode mode = choose_chat_render_mode(no_color_flag, value, ::isatty(STDOUT_FILENO) == 1);
    TLOG_DEBUG("tavik::cli", "chat render mode resolved", {"render_mode", chat_render_mode_name(mode)});
    return mode;
}

}  // namespace tavik::chat_client
