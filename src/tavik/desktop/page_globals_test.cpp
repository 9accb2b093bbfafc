/*
 * Pins the generated script byte for byte, then tries theme values that could break out of their
 * quotes. Any change to spacing or order in the script must be repeated here.
 */
#include "tavik/desktop/page_globals.hpp"

#include <gtest/gtest.h>

namespace tavik::desktop {
namespace {

// Written as the page receives it, with fmt's brace doubling already undone; the "{{}}" left in
// the catch body is part of the expected text.
constexpr std::string_view kLoad =
    "window.addEventListener('load',function(){setTimeout(function(){if(window.__TAVIK_IPC__)window.__TAVIK_IPC__"
    ".invoke('frontend_ready').catch(function(){{}});},30000);});";

TEST(PageGlobals, ByteExactWithAndWithoutPort) {
    EXPECT_EQ(
        page_globals_script(49152, "zh", "dark"),
        std::string("window.__TAVIK_DAEMON_URL__ = 'http://127.0.0.1:49152'; window.__TAVIK_DAEMON_WS__ = "
                    "'ws://127.0.0.1:49152/ws'; window.__TAVIK_LOCALE__ = 'zh'; window.__TAVIK_THEME__ = 'dark'; ") +
            std::string(kLoad));
    EXPECT_EQ(page_globals_script(std::nullopt, "en", "system"),
              std::string("window.__TAVIK_DAEMON_URL__ = ''; window.__TAVIK_DAEMON_WS__ = ''; "
                          "window.__TAVIK_LOCALE__ = 'en'; window.__TAVIK_THEME__ = 'system'; ") +
                  std::string(kLoad));
}

TEST(PageGlobals, ThemeCannotEndItsLiteral) {
    // U+2027 differs from U+2028 only in its last UTF-8 byte, so that row fails if the escaping
    // looks at the first two bytes alone.
    const struct {
        std::string_view theme, written;
    } cases[] = {
        {"it's", R"(it\'s)"},      {"a\\b", R"(a\\b)"},
        {"x\ny\rz", R"(x\ny\rz)"}, {"p\u2028q\u2029r", R"(p\u2028q\u2029r)"},
        {"\\'", R"(\\\')"},        {"中文 \u2027", "中文 \u2027"},  // U+2027 is no line break
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_single_quoted(c.theme), c.written) << c.theme;
        // Searching for the closing quote together with the statement after it shows that the
        // literal ends exactly where the script means it to.
        const std::string script = page_globals_script(1, "en", c.theme);
        EXPECT_NE(script.find("window.__TAVIK_THEME__ = '" + std::string(c.written) + "'; window.addEventListener"),
                  std::string::npos)
            << script;
    }
}

}  // namespace
}  // namespace tavik::desktop
