#pragma once
// Reply text as it streams in, written to a sink. Unstyled, every piece is written as it came.
// Styled, each line is rendered once, when its line feed arrives (or at the end): code fences and
// fenced lines on a dark background, headings in bold colours, coloured list markers and quote
// bars, grey table separators, reverse-video inline code and underlined links. Nothing already
// written is ever redrawn.
//
// On a terminal the text is neutralised before any styling is added (text::TerminalSafeStream),
// so only our own sequences reach the terminal. Each received piece is one write.

#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/terminal_text.hpp"

namespace tavik::chat_client {

class MarkdownStream {
public:
    MarkdownStream(term::Sink& sink, bool styled) : sink_(sink), styled_(styled) {}

    // Appends streamed text; with styling, every line it completes is rendered and written.
    Result<void> push(std::string_view text);
    // Ends the stream: with styling, a pending line is rendered without a line feed and the
    // styling is reset. Called once, at the end of a reply or before an error line.
    Result<void> finish();

    // Reply text was written and its last character was not a line feed.
    bool mid_line() const { return pushed_ && last_ != '\n'; }

private:
    void render_line(std::string_view line, bool with_line_feed, std::string& out);

    term::Sink& sink_;
    bool styled_;
    bool in_fence_ = false;
    bool pushed_ = false;
    char last_ = '\n';
    std::string line_;  // the current line, without its line feed
    text::TerminalSafeStream safe_;
};

// The inline pass: code spans (paired backticks, kept visible), then links.
std::string render_inline_code(std::string_view text);
// Links from "http://" or "https://" up to white space or one of " ' ) >.
std::string render_links(std::string_view text);

}  // namespace tavik::chat_client
