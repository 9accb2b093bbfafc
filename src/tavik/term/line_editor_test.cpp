/*
 * Feeds raw key bytes to a line editor and compares three results: the finished text, the bytes
 * echoed to the screen, and the offsets where an end of input was typed. Most tests use one helper
 * that makes a fresh editor, tells it the prompt and passes each string as a separate read into
 * the same output, so a line or a marker may span reads. The last two tests drive an editor
 * directly, because they also look at the line that is not finished yet.
 */
#include "tavik/term/line_editor.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

struct Edited {
    std::string text, echo;
    // Byte offsets into `text` at which an end of input was typed.
    std::vector<std::size_t> ends;
};

// The prompt is told before the first key because the width of a tab depends on the column the
// prompt leaves the cursor in.
Edited edit(const std::vector<std::string>& reads, std::string_view prompt = "", EditKeys keys = {}) {
    LineEditor editor(keys);
    editor.prompt_shown(prompt);
    EditedInput out;
    for (const auto& r : reads) editor.feed(r, out);
    return {out.text, out.echo, out.ends};
}

TEST(LineEditor, KeysBecomeLinesAndEchoAsTheTerminalWouldShowThem) {
    struct Case {
        const char* name;
        // Some literals below are split after an escape because a hex escape takes in each hex
        // digit that follows: "\x08d" would be the single byte 0x8d, not a backspace and a "d".
        std::vector<std::string> reads;
        // Erasing a column echoes "\b \b": step back, overwrite with a blank, step back again. So
        // "é日" takes one plus two of these. Literal next echoes "^\b", a caret that the next key
        // is drawn over.
        std::string text, echo;
    } cases[] = {
        {"CR and LF end a line", {"hi\rthere\n"}, "hi\nthere\n", "hi\nthere\n"},
        {"a line spans reads", {"par", "t\r"}, "part\n", "part\n"},
        {"erase takes back one character",
         {"abx\x7f",
          "c\x08"
          "d\r"},
         "abd\n",
         "abx\b \bc\b \bd\n"},
        {"erase at the start of a line does nothing", {"\x7f\x7fz\r"}, "z\n", "z\n"},
        {"a wide character erases two columns", {"é日\x7f\x7f!\r"}, "!\n", "é日\b \b\b \b\b \b!\n"},
        {"an emoji is wide", {"\xF0\x9F\xA6\x80\x7f\r"}, "\n", "\xF0\x9F\xA6\x80\b \b\b \b\n"},
        {"a combining mark goes with its letter", {"ae\xCC\x81\x7f\r"}, "a\n", "ae\xCC\x81\b \b\n"},
        {"controls show as ^X and erase as two columns", {"a\x01\x7f\x02\r"}, "a\x02\n", "a^A\b \b\b \b^B\n"},
        {"word erase takes the word and the blanks after it",
         {"abc def  \x17X\r"},
         "abc X\n",
         "abc def  \b \b\b \b\b \b\b \b\b \bX\n"},
        {"word erase of punctuation and the word before",
         {"one two.\x17\r"},
         "one \n",
         "one two.\b \b\b \b\b \b\b \b\n"},
        {"kill takes the line",
         {"abc\x15"
          "def\r"},
         "def\n",
         "abc\b \b\b \b\b \bdef\n"},
        {"literal next takes an editing key as text",
         {"a\x16\x17"
          "b\r"},
         "a\x17"
         "b\n",
         "a^\b^Wb\n"},
        {"literal next takes CTRL+D and DEL", {"\x16\x04\x16\x7f\r"}, "\x04\x7f\n", "^\b^D^\b^?\n"},
        {"reprint shows the line on a line of its own",
         {"ab\x12"
          "c\r"},
         "abc\n",
         "ab^R\nabc\n"},
        {"CTRL+D hands over the line", {"ab\x04"}, "ab", "ab"},
        {"then erasing cannot reach it",
         {"ab\x04\x7f"
          "c\r"},
         "abc\n",
         "abc\n"},
        {"an escape that is no paste marker is typed text", {"\x1b[A\r"}, "\x1b[A\n", "^[[A\n"},
        {"a marker split between reads", {"\x1b[2", "00~hi\x1b", "[201~\r"}, "hi\n", "hi\n"},
    };
    for (const auto& c : cases) {
        Edited e = edit(c.reads);
        EXPECT_EQ(e.text, c.text) << c.name;
        EXPECT_EQ(e.echo, c.echo) << c.name;
        // CTRL+D occurs here only after text or behind literal next, so it never counts as an end
        // of input.
        EXPECT_TRUE(e.ends.empty()) << c.name;
    }
}

TEST(LineEditor, ATabErasesTheColumnsItWasDrawnIn) {
    // After the prompt "> " (two columns) a tab reaches column 8: six columns.
    Edited e = edit({"\t\x7f"
                     "ab\t\x7f\r"},
                    "\r\033[K> ");
    EXPECT_EQ(e.text, "ab\n");
    // A tab left only blank cells, so erasing it needs bare backspaces. The cursor is then back at
    // column 2, "ab" brings it to 4, and the second tab is four columns wide.
    EXPECT_EQ(e.echo, "\t\b\b\b\b\b\bab\t\b\b\b\b\n");
    // Kill of a line with a tab in it takes all its columns back: "a", the tab to 8, "b".
    e = edit({"a\tb\x15\r"});
    // Without a prompt the line starts at column 0: one column for "a", seven for the tab from 1
    // to 8, one for "b". Unlike a single erase, kill blanks the tab's columns too.
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += "\b \b";
    EXPECT_EQ(e.echo, "a\tb" + nine + "\n");
}

TEST(LineEditor, CtrlDAtALineStartIsOneEndAndInputGoesOnAfterIt) {
    Edited e = edit({"x\r\x04", "tail\r\x04"});
    EXPECT_EQ(e.text, "x\ntail\n");
    // "x\n" is two bytes and "tail\n" five more, so the ends lie at 2 and 7.
    EXPECT_EQ(e.ends, (std::vector<std::size_t>{2, 7}));
    e = edit({"ab\x04\x04"});  // a hand-over, then an end right after it
    EXPECT_EQ(e.text, "ab");
    EXPECT_EQ(e.ends, (std::vector<std::size_t>{2}));
}

TEST(LineEditor, APasteIsTypedTextWithoutItsMarkers) {
    // One line pasted, one backspace, one key: the markers are neither shown nor erasable.
    Edited e = edit({"\x1b[200~hello\x1b[201~", "\x7fx\r"});
    EXPECT_EQ(e.text, "hellx\n");
    EXPECT_EQ(e.echo, "hello\b \bx\n");
    // Several lines: framed for the message reader, the last one editable up to its line end.
    e = edit(
        {"ab\x1b[200~c\rd\re\x1b[201~\x7f"
         "f\r"});
    // The start marker goes in front of the whole first line, the typed "ab" included. The end
    // marker waits for the line end, so the pasted "e" can still be erased and "f" lands inside
    // the frame.
    EXPECT_EQ(e.text,
              "\x1b[200~"
              "abc\nd\nf\x1b[201~\n");
    EXPECT_EQ(e.echo, "abc\nd\ne\b \bf\n");
    EXPECT_EQ(e.echo.find('\x1b'), std::string::npos);
}

TEST(LineEditor, TheTerminalsOwnKeysAndTheLineSoFar) {
    EditKeys keys;
    keys.erase = '\x08';
    keys.kill = '\x18';
    keys.eof = '\x1a';
    keys.word_erase = 0;  // switched off: the key is text
    LineEditor editor(keys);
    EditedInput out;
    editor.feed(
        "ab\x08"
        "c\x17",
        out);
    EXPECT_EQ(out.echo, "ab\b \bc^W");
    // Taking the line also empties it, so the second call returns nothing and the text handed over
    // below holds only what was typed afterwards.
    EXPECT_EQ(editor.take_line(), "ac\x17");
    EXPECT_EQ(editor.take_line(), "");
    editor.feed("x\x18\x04\x1a", out);  // ^X kills, ^D is text now, ^Z hands it over
    EXPECT_EQ(out.text, "\x04");
    EXPECT_TRUE(out.ends.empty());
}

TEST(LineEditor, ARedrawShowsThePromptAndTheLineTypedSoFar) {
    LineEditor editor;
    editor.prompt_shown("\r\033[K> ");
    EditedInput out;
    editor.feed("half\x01", out);
    // The redraw clears the row itself and then repeats the prompt as it was given, which brings
    // its own "\r\033[K"; hence the sequence appears twice.
    EXPECT_EQ(editor.redraw(), "\r\033[K\r\033[K> half^A");
}

}  // namespace
}  // namespace tavik::term
