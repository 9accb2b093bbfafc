/*
 * Turns the text after a REPL command word into a change of the caller's session state and a
 * localized reply string. The commands that take an argument trim it first; an empty one reports
 * the present state, and a rejected value leaves that state as it was. Nothing is kept here
 * between calls: the parameters, model and include switch are passed by reference, so a change
 * shows up when the caller builds its next turn. Replies are returned, not printed.
 */
#include "tavik/dispatch/app_discuss_commands.hpp"

#include <array>

#include "tavik/chat_client/params_command.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace {

// Typed and stored values go through this before they are put into a reply, because the reply ends
// up on a terminal.
std::string safe(std::string_view s) { return text::terminal_safe(s); }

}  // namespace

// Matching ignores case: " Full " is trimmed, lowered to "full", matched and stored as "FULL". An
// unknown word is echoed in lower case and the earlier mode stays.
std::string set_discuss_mode(std::string_view arg, AppParams& params) {
    const std::string_view a = text::trim_white_space(arg);
    if (a.empty()) {
        if (!params.edit_mode) return i18n::localize("cli.app.discuss.mode_unset");
        return i18n::localize("cli.app.discuss.mode_current", {{"mode", safe(*params.edit_mode)}});
    }
    const std::string lower = ascii_lower(a);
    if (lower == "auto" || lower == "full" || lower == "patch") {
        params.edit_mode = ascii_upper(lower);
        return i18n::localize("cli.app.discuss.mode_switched", {{"mode", *params.edit_mode}});
    }
    return i18n::localize("cli.app.discuss.mode_invalid", {{"value", safe(lower)}});
}

// "none" is a real value, stored as "NONE"; it does not empty the slot. To get back to the unset
// state the user needs `/params clear`.
std::string set_discuss_effort(std::string_view arg, AppParams& params) {
    const std::string_view a = text::trim_white_space(arg);
    if (a.empty()) {
        if (!params.reasoning_effort) return i18n::localize("cli.app.discuss.effort_unset");
        return i18n::localize("cli.app.discuss.effort_current", {{"effort", safe(*params.reasoning_effort)}});
    }
    const std::string upper = ascii_upper(a);
    static constexpr std::array<std::string_view, 6> kEfforts = {"MINIMAL", "LOW", "MEDIUM", "HIGH", "XHIGH", "NONE"};
    for (std::string_view e : kEfforts)
        if (upper == e) {
            params.reasoning_effort = upper;
            return i18n::localize("cli.app.discuss.effort_switched", {{"effort", upper}});
        }
    return i18n::localize("cli.app.discuss.effort_invalid", {{"value", safe(upper)}});
}

// "clear" is matched exactly as written, so "Clear" is taken as a model id. An empty argument
// returns before the assignment, which keeps the rule that a set model is never an empty string.
std::string set_discuss_model(std::string_view arg, std::optional<std::string>& model) {
    const std::string_view a = text::trim_white_space(arg);
    if (a == "clear") {
        model.reset();
        return i18n::localize("cli.app.discuss.model_cleared");
    }
    if (a.empty()) {
        if (!model) return i18n::localize("cli.chat.interactive.model_required");
        return i18n::localize("cli.chat.interactive.model_switched", {{"model", safe(*model)}});
    }
    model = std::string(a);
    return i18n::localize("cli.chat.interactive.model_switched", {{"model", safe(*model)}});
}

std::string apply_discuss_params(std::string_view arg, AppParams& params) {
    const std::string_view a = text::trim_white_space(arg);
    if (a == "clear") {
        params.temperature.reset();
        params.nucleus_sampling.reset();
        params.maximum_token_count.reset();
        params.presence_penalty.reset();
        params.frequency_penalty.reset();
        params.reasoning_effort.reset();
        params.message_window_size.reset();
        return i18n::localize("cli.chat.interactive.params_cleared");
    }
    // The listing puts a line feed after each summary line, so the edit mode and tools start a row
    // of their own. An unset mode or an empty tool list shows as "-", two tools as "[t1, t2]".
    if (a.empty()) {
        std::string body;
        for (const auto& line : chat_client::format_param_summary(
                 params.temperature, params.nucleus_sampling, params.maximum_token_count, params.presence_penalty,
                 params.frequency_penalty, params.reasoning_effort, params.message_window_size)) {
            body += line;
            body += '\n';
        }
        std::string tools = "-";
        if (!params.tools.empty()) {
            tools = "[";
            for (std::size_t i = 0; i < params.tools.size(); ++i) tools += (i ? ", " : "") + params.tools[i];
            tools += "]";
        }
        body += "  edit-mode=" + params.edit_mode.value_or("-") + "  tools=" + tools;
        return i18n::localize("cli.chat.interactive.params_listed", {{"body", safe(body)}});
    }
    // "temperature 0.5" splits into key and value; "temperature" alone leaves the value empty and
    // gets the usage line.
    const auto [key, value] = text::split_first_white_space(a);
    if (key.empty() || value.empty()) return i18n::localize("cli.chat.interactive.params_set_usage");
    // The targets point straight into `params`, so parse_param_key writes the accepted value
    // itself. The initializers are matched by position: two slots of the same type swapped here
    // would still compile and set the wrong parameter.
    chat_client::ParamTargets targets{
        &params.temperature,       &params.nucleus_sampling, &params.maximum_token_count, &params.presence_penalty,
        &params.frequency_penalty, &params.reasoning_effort, &params.message_window_size};
    switch (chat_client::parse_param_key(key, value, targets)) {
    case chat_client::ParamKeyResult::Set:
        return i18n::localize("cli.chat.interactive.params_set_ok", {{"key", safe(key)}, {"value", safe(value)}});
    case chat_client::ParamKeyResult::InvalidValue:
        return i18n::localize("cli.chat.interactive.params_invalid_value",
                              {{"key", safe(key)}, {"value", safe(value)}});
    case chat_client::ParamKeyResult::UnknownKey:
        // Leaves the switch for the shared return below, so the function has a return value on
        // this path too.
        break;
    }
    return i18n::localize("cli.app.discuss.params_unknown_key", {{"key", safe(key)}});
}

std::string set_discuss_include(std::string_view arg, bool& include_current) {
    const std::string a = ascii_lower(text::trim_white_space(arg));
    if (a == "1" || a == "on" || a == "true") {
        include_current = true;
        return i18n::localize("cli.app.discuss.include_on");
    }
    if (a == "0" || a == "off" || a == "false") {
        include_current = false;
        return i18n::localize("cli.app.discuss.include_off");
    }
    // Reached with the switch untouched: empty input reports it, any other word, such as "yes",
    // gets the usage line.
    if (a.empty()) return i18n::localize("cli.app.discuss.include_status", {{"state", include_current ? "on" : "off"}});
    return i18n::localize("cli.app.discuss.include_usage");
}

std::string print_discuss_help() {
    // The order of the keys is the order on screen. A new command needs its key here and the array
    // size raised.
    static constexpr std::array<const char*, 12> kKeys = {
        "cli.app.discuss.help_header",   "cli.app.discuss.help_exit",     "cli.app.discuss.help_help",
        "cli.app.discuss.help_generate", "cli.app.discuss.help_include",  "cli.app.discuss.help_model",
        "cli.app.discuss.help_tool",     "cli.app.discuss.help_params",   "cli.app.discuss.help_mode",
        "cli.app.discuss.help_effort",   "cli.app.discuss.help_userfile", "cli.app.discuss.help_detach",
    };
    std::string out;
    for (const char* key : kKeys) {
        // The separator goes before each entry but the first, so the text has no final line feed.
        if (!out.empty()) out += '\n';
        out += i18n::localize(key);
    }
    return out;
}

}  // namespace tavik::dispatch
