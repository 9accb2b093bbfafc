/*
 * Carries out `/tool` on the caller's list in place and writes one localized line saying what the
 * list is now.
 */
#include "tavik/chat_client/tool_select.hpp"

#include "tavik/i18n/localize.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace {

std::string joined(const std::vector<std::string>& ids) {
    std::string s;
    // The separator goes before each id but the first: "a" and "b" give "a, b", and an empty list
    // gives an empty string.
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + ids[i];
    return s;
}

}  // namespace

void run_tool_slash_command(std::string_view argument, std::vector<std::string>& tools, term::Sink& out) {
    std::string line;
    if (argument == "clear") {
        tools.clear();
        line = i18n::localize("cli.chat.interactive.tool_cleared");
    } else if (argument.empty()) {
        // The list may have come from the chat's stored branch.
        std::string list = joined(tools);
        line = tools.empty() ? i18n::localize("cli.chat.interactive.tool_empty")
                             : i18n::localize("cli.chat.interactive.tool_listed", {{"list", term::shown(out, list)}});
    } else {
        // Emptied first, so the words replace the old ids instead of joining them: "a b a" leaves
        // exactly three entries.
        tools.clear();
        for (std::string_view w : text::split_white_space(argument)) tools.emplace_back(w);
        line = i18n::localize("cli.chat.interactive.tool_set", {{"list", joined(tools)}});
    }
    (void)out.write(line + "\n");  // a closed standard output leaves nothing to do
}

}  // namespace tavik::chat_client
