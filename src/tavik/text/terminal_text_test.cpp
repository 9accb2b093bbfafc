/*
 * Checks the cleaning of whole texts, then of streams cut at awkward places, where the joined
 * output must match the expected text.
 */
#include "tavik/text/terminal_text.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tavik::text {
namespace {

// Being a std::string, it lets the tables join it to literals with +.
const std::string R = "\uFFFD";

TEST(TerminalSafe, ControlCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain é 日本", "plain é 日本"},
        {"line\nnext\tcol", "line\nnext\tcol"},
        {"\x1b]0;title\x07", R + "]0;title" + R},
        {"\x1b[31m", R + "[31m"},
        {"cr\rback", "cr" + R + "back"},
        {"crlf\r\nnext\r\n", "crlf\nnext\n"},
        {"\r\r\n\n\r", R + "\n\n" + R},  // only the CR right before a line feed belongs to it
        {std::string("nul\0x", 5), "nul" + R + "x"},
        {"del\x7f", "del" + R},
        {"\u0085\u009b2J\u00a0", R + R + "2J\u00a0"},  // NEL and CSI go, NBSP stays
        {"bad\xC2", "bad" + R},
        {"\xC2\x1b", R + R},
        {"\x9b"
         "31m",
         R + "31m"},  // a C1 byte on its own is no UTF-8 either
        {"bad \x1b]0;PWNED\x07\x1b[2J", "bad " + R + "]0;PWNED" + R + R + "[2J"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminal_safe(c.in), c.out) << c.in;
}

TEST(TerminalSafe, PiecesOfAStreamAsIfWhole) {
    struct Case {
        std::vector<std::string> pieces;
        std::string out;
    };
    // In the third case the empty piece leaves the first carriage return waiting; the next "\r"
    // turns it into U+FFFD and waits itself, until "\n" completes a CRLF.
    const Case cases[] = {
        {{"a\r", "\nb"}, "a\nb"}, {{"a\r", "b"}, "a" + R + "b"},      {{"a\r", "", "\r", "\n"}, "a" + R + "\n"},
        {{"end\r"}, "end" + R},   {{"\x1b", "[2J\r\n"}, R + "[2J\n"},
    };
    for (const auto& c : cases) {
        // A new stream for each case keeps a held carriage return from reaching the next one.
        TerminalSafeStream s;
        std::string out;
        for (const auto& p : c.pieces) out += s.push(p);
        // Without this call the "\r" of "end\r" would be lost.
        out += s.finish();
        EXPECT_EQ(out, c.out) << testing::PrintToString(c.pieces);
    }
}

}  // namespace
}  // namespace tavik::text
