/*
 * Builds the start-up script as one line of text: daemon addresses, then locale and theme, then
 * the delayed ready call. Without a port both addresses are still set, as empty strings, so the
 * page finds the globals defined either way.
 */
#include "tavik/desktop/page_globals.hpp"

#include <fmt/format.h>

namespace tavik::desktop {

std::string escape_single_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Each input character is looked at once, so a backslash added here is never escaped
        // again: \' becomes \\\'.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\'') {
            out += "\\'";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // U+2028 and U+2029 end a line inside a script literal as well.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string page_globals_script(std::optional<std::uint16_t> port, std::string_view locale, std::string_view theme) {
    std::string out;
    if (port) {
        out = fmt::format(
            "window.__TAVIK_DAEMON_URL__ = 'http://127.0.0.1:{0}'; "
            "window.__TAVIK_DAEMON_WS__ = 'ws://127.0.0.1:{0}/ws'; ",
            *port);
    } else {
        out = "window.__TAVIK_DAEMON_URL__ = ''; window.__TAVIK_DAEMON_WS__ = ''; ";
    }
    // Both values go in as arguments, so braces inside them are not read as format fields.
    out += fmt::format("window.__TAVIK_LOCALE__ = '{}'; window.__TAVIK_THEME__ = '{}'; ", escape_single_quoted(locale),
                       escape_single_quoted(theme));
    // fmt halves doubled braces, so the four around the catch body come out as "{{}}", an empty
    // block within the function. The call waits 30 seconds after load and is skipped if the bridge
    // is absent.
    out += fmt::format(
        "window.addEventListener('load',function(){{setTimeout(function(){{if({0}){0}"
        ".invoke('frontend_ready').catch(function(){{{{}}}});}},30000);}});",
        kBridgeName);
    return out;
}

}  // namespace tavik::desktop
