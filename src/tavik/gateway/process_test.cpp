/*
 * Feeds tables of byte pieces to a new LineSplitter for each case and compares the decoded lines,
 * so that line ends and characters cut between two reads are covered as well as whole ones.
 */
#include "tavik/gateway/process.hpp"

#include <gtest/gtest.h>

namespace tavik::gateway {
namespace {

// Every line a splitter gives for these pieces, its last unterminated one included.
std::vector<std::string> split_pieces(const std::vector<std::string>& pieces) {
    LineSplitter s;
    std::vector<std::string> out;
    for (const auto& p : pieces)
        for (auto& line : s.feed(p)) out.push_back(std::move(line));
    // The angle brackets mark text from finish(): "a\nb" gives "a" and then "<b>", so an
    // unterminated line cannot pass for a completed one.
    if (auto last = s.finish()) out.push_back("<" + *last + ">");
    return out;
}

TEST(LineSplitter, SplitsAtLfWhateverThePieces) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The invalid-byte literal is split after \xFF because "a" is a hex digit and would join the
    // escape.
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    } cases[] = {
        {"LF and CRLF", {"a\nb\r\n"}, {"a", "b"}},
        {"only one CR is the line end", {"a\r\r\n"}, {"a\r"}},
        {"a CR alone is no line end", {"a\rb\n"}, {"a\rb"}},
        {"empty lines", {"\n\r\n"}, {"", ""}},
        {"CRLF split between pieces", {"a\r", "\nb\n"}, {"a", "b"}},
        {"a character split between pieces", {"\xC3", "\xA9\n"}, {"é"}},
        {"invalid bytes are U+FFFD, the next line is whole",
         {"\xFF"
          "a\n\xC3\n",
          "ok\n"},
         {fffd + "a", fffd, "ok"}},
        {"a last line without terminator", {"a\nb"}, {"a", "<b>"}},
        {"a CR at the very end is kept", {"a\n\r"}, {"a", "<\r>"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_pieces(c.pieces), c.lines) << c.what;
}

}  // namespace
}  // namespace tavik::gateway
