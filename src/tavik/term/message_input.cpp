/*
 * Builds one message from one or more lines of a line source. Each turn of the loop reads a line,
 * strips its line end and takes one of three ways: it adds to an open paste, it continues after a
 * backslash, or it finishes the message, on a terminal after joining the lines right behind it.
 * All ways append to the same string, so a paste can follow a continued line. Text behind an end
 * marker on the same line is dropped.
 */
#include "tavik/term/message_input.hpp"

#include "tavik/term/line_mode.hpp"

namespace tavik::term {

namespace asio = boost::asio;

namespace {

// Returns a view into the caller's string, which must outlive it. It has to run before the
// backslash test: "x\" followed by CR and LF would otherwise not end in a backslash.
std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// "\" alone, or a last backslash not preceded by another.
bool ends_in_one_backslash(std::string_view line) {
    if (line.empty() || line.back() != '\\') return false;
    return line.size() == 1 || line[line.size() - 2] != '\\';
}

// Joins the lines that follow at paste speed; what it cannot read ends the message.
asio::awaitable<std::string> drain_paste(LineSource& in, std::string message) {
    while (true) {
        std::string line;
        // Buffered lines are taken without a time limit; only when none is left does the gap
        // decide whether more belongs to the paste.
        if (in.has_buffered()) {
            auto next = co_await in.read_line();
            if (!next || !*next) co_return message;
            line = std::move(**next);
        } else {
            auto next = co_await in.read_line_within(kPasteLineGap);
            if (!next || next->status != LineStatus::Line) co_return message;
            line = std::move(next->text);
        }
        std::string_view l = without_line_end(line);
        message += '\n';
        // The end marker can turn up here when the paste began behind an ordinary first line.
        if (auto end = l.find(kPasteEnd); end != std::string_view::npos) {
            message += l.substr(0, end);
            co_return message;
        }
        if (l.starts_with(kPasteStart)) l.remove_prefix(kPasteStart.size());
        message += l;
    }
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> read_message_input(LineSource& in, bool terminal,
                                                                       PromptWriter prompt) {
    std::string message;
    bool in_paste = false;
    // On a terminal, a paste whose end marker was lost ends at the next line end once its lines
    // have stopped coming.
    bool paste_stalled = false;
    while (true) {
        std::optional<std::string> read;
        if (in_paste && terminal && !paste_stalled) {
            CO_TRY_LET(LineRead next, co_await in.read_line_within(kPasteStall));
            if (next.status == LineStatus::TimedOut) {
                // From here on the plain read below waits as long as it takes, and the line it
                // brings is added and ends the message: "a", "b", a stall, then "typed" give
                // "a\nb\ntyped".
                paste_stalled = true;
                continue;
            }
            if (next.status == LineStatus::Line) read = std::move(next.text);
        } else {
            CO_TRY_LET(std::optional<std::string> next, co_await in.read_line());
            read = std::move(next);
        }
        // At the end of input, text already gathered is still handed out as a message.
        if (!read) {
            if (message.empty()) co_return std::optional<std::string>{};
            co_return std::optional<std::string>(std::move(message));
        }
        std::string_view line = without_line_end(*read);
        if (in_paste) {
            if (!message.empty()) message += '\n';
            auto end = line.find(kPasteEnd);
            // Without a marker `end` is npos, and substr then takes the whole line.
            message += line.substr(0, end);
            if (end != std::string_view::npos || paste_stalled)
                co_return std::optional<std::string>(std::move(message));
            continue;
        }
        if (line.starts_with(kPasteStart)) {
            in_paste = true;
            line.remove_prefix(kPasteStart.size());
            auto end = line.find(kPasteEnd);
            message += line.substr(0, end);
            if (end != std::string_view::npos) co_return std::optional<std::string>(std::move(message));
            continue;
        }
        // On a terminal, buffered input behind the backslash is a paste still arriving.
        if (ends_in_one_backslash(line) && !(terminal && in.has_buffered())) {
            line.remove_suffix(1);
            message += line;
            // The line break takes the place of the backslash: "x\" and then "y" give "x\ny".
            message += '\n';
            prompt(kContinuationPrompt);
            continue;
        }
        message += line;
        // Returning before any timed read keeps piped lines apart, however fast they come.
        if (!terminal) co_return std::optional<std::string>(std::move(message));
        co_return std::optional<std::string>(co_await drain_paste(in, std::move(message)));
    }
}

asio::awaitable<Result<std::optional<std::string>>> read_message_input() {
    co_return co_await read_message_input(stdin_pump(), stdin_is_terminal(),
                                          [](std::string_view p) { show_prompt(p); });
}

}  // namespace tavik::term
