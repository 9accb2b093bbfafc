#pragma once
// One message of an interactive conversation, which may span lines:
//   - a line ending in a single backslash continues on the next line (the continuation prompt
//     "\r\033[K.. " is written); two backslashes keep both and end the line;
//   - a paste framed by the bracketed-paste markers is one message, the markers dropped;
//   - on a terminal, lines that follow within 20 ms of each other (a paste without markers) are
//     joined to the message, and a trailing backslash means nothing while more input is buffered;
//   - on a terminal, a paste whose end marker never comes (lost on the way) ends at the next
//     line end once no line has come for kPasteStall.
// Off a terminal every line is a message of its own, and a single trailing backslash always
// continues: piped commands run one per line.
//
// The caller writes its own prompt first; carriage returns and line feeds at the end of each line
// are dropped.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/term/stdin.hpp"

namespace tavik::term {

inline constexpr std::string_view kContinuationPrompt = "\r\033[K.. ";
// How long the joining of an unmarked paste waits for each next line.
inline constexpr std::chrono::milliseconds kPasteLineGap{20};
// How long a marked paste may go without a line before its end marker counts as lost.
inline constexpr std::chrono::milliseconds kPasteStall{1000};

using PromptWriter = std::function<void(std::string_view)>;

// The message, or nothing at the end of input. A read error is returned, except while joining a
// paste, where it ends the message read so far. `terminal` says whether the source is a terminal;
// `prompt` writes the continuation prompt.
boost::asio::awaitable<Result<std::optional<std::string>>> read_message_input(LineSource& in, bool terminal,
                                                                              PromptWriter prompt);

// From the process's stdin pump, the continuation prompt on standard error (and told to the
// pump's editor). The caller holds a LineInputMode for the whole conversation, so that a line of
// any length arrives whole and no key is lost between messages.
boost::asio::awaitable<Result<std::optional<std::string>>> read_message_input();

}  // namespace tavik::term
