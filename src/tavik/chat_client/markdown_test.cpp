/*
 * Feeds reply text to MarkdownStream in chosen pieces and compares the exact bytes that reach a
 * StringSink. The render helper pushes the pieces in order and finishes once, so one expected
 * string can be checked against many cuttings. Styled and unstyled output are covered, and the
 * sink can pose as a terminal, where outside control characters are neutralised.
 */
#include "tavik/chat_client/markdown.hpp"

#include <gtest/gtest.h>

namespace tavik::chat_client {
namespace {

// The cuts must rise and stay within the text, since each piece runs from the previous cut to the
// next. With text "abcd" and cuts {1, 3} the pieces are "a", "bc" and "d"; with no cuts the text
// goes in as one piece.
std::string render(std::string_view text, std::vector<std::size_t> cuts, bool styled = true, bool terminal = false) {
    term::StringSink sink(terminal);
    MarkdownStream md(sink, styled);
    std::size_t at = 0;
    cuts.push_back(text.size());
    for (std::size_t cut : cuts) {
        EXPECT_TRUE(md.push(text.substr(at, cut - at)));
        at = cut;
    }
    EXPECT_TRUE(md.finish());
    return sink.text;
}

TEST(MarkdownStream, StyledLinesWhereverThePiecesAreCut) {
    const std::string text = "## T\n- a `b` http://x.y)\n```py\n# c\n```\nend";
    const std::string code = "\033[48;5;236;38;5;250m";
    const std::string expected =
        "\033[1;36m## T\033[0m\n"
        "\033[33m- \033[0ma \033[7m`b`\033[0m \033[4;34mhttp://x.y\033[0m)\n" +
        code + "```py\033[0m\n" + code + "# c\033[0m\n" + code + "```\033[0m\n" + "end\033[0m";
    EXPECT_EQ(render(text, {}), expected);
    // Tries each single cut, then second cuts three bytes apart, so pieces also end inside
    // markers, fences and links.
    for (std::size_t a = 1; a < text.size(); ++a) {
        EXPECT_EQ(render(text, {a}), expected) << "cut at " << a;
        for (std::size_t b = a + 1; b < text.size(); b += 3) EXPECT_EQ(render(text, {a, b}), expected) << a << "," << b;
    }
}

TEST(MarkdownStream, UnstyledBytesAreWrittenAsTheyCome) {
    const std::string text = "## *a* `b` | c\n```\n> d\x1b]0;t\x07";
    term::StringSink sink;
    MarkdownStream md(sink, false);
    ASSERT_TRUE(md.push(text.substr(0, 7)));
    ASSERT_TRUE(md.push(text.substr(7)));
    ASSERT_TRUE(md.finish());
    EXPECT_EQ(sink.text, text);
    EXPECT_EQ(sink.writes, 2);  // one write per piece, nothing at the end
    EXPECT_TRUE(md.mid_line());
}

TEST(MarkdownStream, LineRules) {
    const std::string grey_bar = "\033[90m|\033[0m";
    struct Case {
        std::string line, rendered;
    } cases[] = {
        {"#### four", "#### four"},
        {"#x", "#x"},
        {"### three", "\033[1;32m### three\033[0m"},
        {"  - item", "  \033[33m- \033[0mitem"},
        {"12) twelve", "\033[33m12) \033[0mtwelve"},
        {"1.5 no item", "1.5 no item"},
        {">", "\033[90m>\033[0m "},
        {"> q `c`", "\033[90m>\033[0m q \033[7m`c`\033[0m"},
        {"|a|`b|c`|", grey_bar + "a" + grey_bar + "`b" + grey_bar + "c`" + grey_bar},
        {"one ` tick https://a.b/c\"d", "one ` tick \033[4;34mhttps://a.b/c\033[0m\"d"},
        {"`x` and `y`", "\033[7m`x`\033[0m and \033[7m`y`\033[0m"},
        {"go http://a\xE3\x80\x80z", "go \033[4;34mhttp://a\033[0m\xE3\x80\x80z"},  // U+3000 ends a link
    };
    // The reset after the line feed comes from finish(), which writes it even though no line is
    // pending.
    for (const auto& c : cases) EXPECT_EQ(render(c.line + "\n", {}), c.rendered + "\n\033[0m") << c.line;
}

TEST(MarkdownStream, OnATerminalOutsideControlsGoBeforeStyling) {
    EXPECT_EQ(render("a\x1b]0;x\x07"
                     "b\n",
                     {}, false, true),
              "a\xEF\xBF\xBD]0;x\xEF\xBF\xBD"
              "b\n");
    // The cut after "# " puts the ESC in the second piece; it becomes U+FFFD and the rest of the
    // sequence stays as plain text inside the heading colour.
    EXPECT_EQ(render("# \x1b[31mred\n", {2}, true, true), "\033[1;34m# \xEF\xBF\xBD[31mred\033[0m\n\033[0m");
}

TEST(MarkdownStream, OnATerminalACarriageReturnCountsOnlyBeforeALineFeed) {
    const std::string text = "a\rb\r\nc\r";
    // Cut 4 falls between "\r" and "\n", so a carriage return that ends a piece can be judged only
    // once the next byte or the end arrives.
    for (bool styled : {false, true})
        for (std::size_t a = 1; a < text.size(); ++a)
            EXPECT_EQ(render(text, {a}, styled, true), styled ? "a\uFFFDb\nc\uFFFD\033[0m" : "a\uFFFDb\nc\uFFFD")
                << styled << " cut at " << a;
    EXPECT_EQ(render(text, {4}, false, false), text);  // off a terminal the bytes stay exact
}

}  // namespace
}  // namespace tavik::chat_client
