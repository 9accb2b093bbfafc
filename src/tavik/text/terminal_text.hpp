#pragma once
// Text from outside (names and messages from the cloud, a peer's error text, model replies) made
// safe to print on a terminal: bytes that are not UTF-8 and every control character other than
// line feed and tab (the rest of C0, DEL and C1, ESC above all) become U+FFFD, so a peer cannot
// move the cursor, recolour, retitle or overwrite the user's terminal. A CRLF pair counts as a
// line feed; a carriage return on its own would let a text overwrite what is already on its line.
// This is the one neutraliser of every command; our own styling is added after it.

#include <string>
#include <string_view>

namespace tavik::text {

std::string terminal_safe(std::string_view text);

// The same for text that arrives in pieces (a streamed reply): a carriage return at the end of a
// piece waits for the next one, which tells whether it was the first half of a CRLF pair.
class TerminalSafeStream {
public:
    std::string push(std::string_view piece);
    // What is still held back: a waiting carriage return, shown as U+FFFD.
    std::string finish();

private:
    bool cr_waiting_ = false;
};

}  // namespace tavik::text
