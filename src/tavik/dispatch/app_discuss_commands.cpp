#include "tavik/dispatch/app_discuss_commands.hpp"

#include <array>

#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace {

std::string safe(std::string_view s) { return text::terminal_safe(s); }

}  // namespace

std::size_t first_white_space(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a character
        const std::string_view from = s.substr(i);
        if (text::trim_white_space_start(from).size() != from.size()) return i;
    }
    return std::string_view::npos;
}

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
    if (a.empty()) return i18n::localize("cli.app.discuss.include_status", {{"state", include_current ? "on" : "off"}});
    return i18n::localize("cli.app.discuss.include_usage");
}

std::string print_discuss_help() {
    static constexpr std::array<const char*, 12> kKeys = {
        "cli.app.discuss.help_header",  "cli.app.discuss.help_exit",    "cli.app.discuss.help_help",
        "cli.app.discuss.help_generate", "cli.app.discuss.help_include", "cli.app.discuss.help_model",
        "cli.app.discuss.help_tool",    "cli.app.discuss.help_params",  "cli.app.discuss.help_mode",
        "cli.app.discuss.help_effort",  "cli.app.discuss.help_userfile", "cli.app.discuss.help_detach",
    };
    std::string out;
    for (const char* key : kKeys) {
        if (!out.empty()) out += '\n';
        out += i18n::localize(key);
    }
    return out;
}

}  // namespace tavik::dispatch
