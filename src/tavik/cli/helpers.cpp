/*
 * Settles small questions for the command-line client: how chat output is styled, whether a tool
 * fits a search word, and which model the user has configured. The styling rule depends on its
 * arguments alone, and a thin wrapper feeds it the real environment and terminal, so the rule can
 * be tested without either.
 */
#include "tavik/cli/helpers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "tavik/config/app_config.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::cli {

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
    // A string_view must not be built from a null pointer, so an unset variable stays an empty
    // optional.
    if (env) value = env;
    ChatRenderMode mode = choose_chat_render_mode(no_color_flag, value, ::isatty(STDOUT_FILENO) == 1);
    TLOG_DEBUG("tavik::cli", "chat render mode resolved", {"render_mode", chat_render_mode_name(mode)});
    return mode;
}

bool tool_matches_keyword(std::string_view keyword, const json::Value& tool) {
    for (const char* member : {"id", "name", "description"}) {
        // Only the tool's text is lower-cased here, so the keyword "Web" matches nothing, while an
        // empty keyword matches at the first member.
        if (text::to_lower(json::json_get_string(tool, member)).find(keyword) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> config_default_model() {
    auto found = config::config_path();
    if (!found) return std::nullopt;
    auto path = *found;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A path that cannot be examined ends like a missing file, before a load is tried.
    if (ec || !std::filesystem::exists(path, ec)) return std::nullopt;
    auto cfg = config::AppConfig::load(path);
    if (!cfg || !cfg->default_model || cfg->default_model->empty()) return std::nullopt;
    return *cfg->default_model;
}

}  // namespace tavik::cli
