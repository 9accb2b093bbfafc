#include "tavik/text/terminal_text.hpp"

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

TEST(TerminalSafe, ControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain é 日本", "plain é 日本"},
        {"line\nnext\tcol", "line\nnext\tcol"},
        {"\x1b]0;title\x07", "\uFFFD]0;title\uFFFD"},
        {"cr\rback", "cr\uFFFDback"},
        {std::string("nul\0x", 5), "nul\uFFFDx"},
        {"del\x7f", "del\uFFFD"},
        {"\u0085\u009b2J\u00a0", "\uFFFD\uFFFD2J\u00a0"},  // NEL and CSI go, NBSP stays
        {"bad\xC2", "bad\uFFFD"},
        {"\xC2\x1b", "\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tavik::text
