#include "tavik/term/line_editor.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

TEST(LineEditor, KeysBecomeLinesAndEcho) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::string text, echo;
        bool ended;
    } cases[] = {
        {"CR and LF end a line", {"hi\rthere\n"}, "hi\nthere\n", "hi\nthere\n", false},
        {"a line spans reads", {"par", "t\r"}, "part\n", "part\n", false},
        {"erase takes back one character",
         {"abx\x7f",
          "c\x08"
          "d\r"},
         "abd\n",
         "abx\b \bc\b \bd\n",
         false},
        {"erase at the start of a line does nothing", {"\x7f\x7fz\r"}, "z\n", "z\n", false},
        {"a multi-byte and a wide character", {"é日\x7f\x7f!\r"}, "!\n", "é日\b \b\b \b\b \b!\n", false},
        {"controls show as ^X and erase as two columns", {"a\x1b\x7f\x01\r"}, "a\x01\n", "a^[\b \b\b \b^A\n", false},
        {"paste markers are input", {"\x1b[200~p\x1b[201~\r"}, "\x1b[200~p\x1b[201~\n", "^[[200~p^[[201~\n", false},
        {"CTRL+D hands over the line", {"ab\x04"}, "ab", "ab", false},
        {"then erasing cannot reach it",
         {"ab\x04\x7f"
          "c\r"},
         "abc\n",
         "abc\n",
         false},
        {"CTRL+D twice ends the input", {"ab\x04", "\x04more"}, "ab", "ab", true},
        {"CTRL+D at a line start ends the input", {"x\r\x04tail"}, "x\n", "x\n", true},
    };
    for (const auto& c : cases) {
        LineEditor editor;
        EditedInput out;
        for (const auto& r : c.reads) editor.feed(r, out);
        EXPECT_EQ(out.text, c.text) << c.name;
        EXPECT_EQ(out.echo, c.echo) << c.name;
        EXPECT_EQ(out.ended, c.ended) << c.name;
    }
}

TEST(LineEditor, TheTerminalsOwnKeysAndTheLineSoFar) {
    LineEditor editor('\x15', '\x1a');  // erase ^U, end of file ^Z, as `stty` may have set them
    EditedInput out;
    editor.feed(
        "ab\x15"
        "c",
        out);
    EXPECT_EQ(out.echo, "ab\b \bc");
    EXPECT_EQ(editor.take_line(), "ac");
    EXPECT_EQ(editor.take_line(), "");
    editor.feed("\x04\x1a", out);  // ^D is text now; ^Z after it hands it over
    EXPECT_EQ(out.text, "\x04");
    EXPECT_FALSE(out.ended);
}

}  // namespace
}  // namespace tavik::term
