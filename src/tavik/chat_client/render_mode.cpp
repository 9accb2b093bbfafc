/*
 * Decides whether replies are styled, from the no-colour switches, NO_COLOR and whether standard
 * output is a terminal. choose_chat_render_mode holds the rule and touches no process state;
 * color_enabled reads the environment and the terminal and asks it; resolve_chat_render_mode turns
 * the answer back into a mode and logs it.
 */
#include "tavik/chat_client/render_mode.hpp"

#include "tavik/log/log.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/env.hpp"

namespace tavik::chat_client {

std::string_view chat_render_mode_name(ChatRenderMode mode) {
    return mode == ChatRenderMode::PlainText ? "PlainText" : "MarkdownInline";
}

ChatRenderMode choose_chat_render_mode(bool no_color_flag, std::optional<std::string_view> no_color_env,
                                       bool stdout_is_terminal) {
    // An empty NO_COLOR leaves styling on, while "0" turns it off, as only emptiness is tested.
    const bool env_off = no_color_env && !no_color_env->empty();
    return (!no_color_flag && !env_off && stdout_is_terminal) ? ChatRenderMode::MarkdownInline
                                                              : ChatRenderMode::PlainText;
}

bool color_enabled(bool off_a, bool off_b) {
    if (off_a || off_b) return false;
    // A value that is not UTF-8 counts as unset, like every setting taken from the environment.
    auto env = text::env_text("NO_COLOR");
    // A view owns no text, so what env holds must outlive the call below.
    std::optional<std::string_view> value;
    if (env) value = *env;
    return choose_chat_render_mode(false, value, term::is_terminal(term::Stream::Out)) ==
           ChatRenderMode::MarkdownInline;
}

ChatRenderMode resolve_chat_render_mode(bool no_color_flag) {
    ChatRenderMode mode = color_enabled(false, no_color_flag) ? ChatRenderMode::MarkdownInline
                                                              : ChatRenderMode::PlainText;
    TLOG_DEBUG("tavik::cli", "chat render mode resolved", {"render_mode", chat_render_mode_name(mode)});
    return mode;
}

}  // namespace tavik::chat_client
