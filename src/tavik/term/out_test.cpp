/*
 * Checks that outside text is neutralised for a terminal sink and left alone for others, and that
 * the string sink keeps what it is given.
 */
#include "tavik/term/out.hpp"

#include <gtest/gtest.h>

namespace tavik::term {
namespace {

TEST(Shown, TextFromOutsideIsNeutralisedOnlyForATerminal) {
    const std::string peer = "red \x1b[31mtext\x1b]0;title\x07\r\nend\tx";
    StringSink terminal(true);
    StringSink file(false);
    const std::string on_terminal = shown(terminal, peer);
    EXPECT_EQ(on_terminal.find('\x1b'), std::string::npos) << on_terminal;
    EXPECT_EQ(on_terminal.find('\x07'), std::string::npos) << on_terminal;
    // The escape byte turns into U+FFFD, three bytes in UTF-8; the rest of the sequence stays as
    // visible text.
    EXPECT_NE(on_terminal.find("\xEF\xBF\xBD[31mtext"), std::string::npos) << on_terminal;
    EXPECT_NE(on_terminal.find("\nend\tx"), std::string::npos) << on_terminal;  // line feeds and tabs stay
    EXPECT_EQ(shown(file, peer), peer);                                         // a file gets the bytes as they are
}

TEST(StringSinkTest, KeepsEveryWriteInOrder) {
    StringSink sink;
    ASSERT_TRUE(sink.write("one "));
    ASSERT_TRUE(sink.write("two"));
    EXPECT_EQ(sink.text, "one two");
    // Counts calls, not bytes.
    EXPECT_EQ(sink.writes, 2);
}

}  // namespace
}  // namespace tavik::term
