#pragma once
// The line reader of the chat event streams, shared by the daemon (reading the cloud's reply) and
// the command line (reading the daemon's relay of it): bytes go in as they arrive, each data line
// that follows an event name comes out at once, without waiting for the blank line that ends its
// block. Bytes are decoded as one UTF-8 text: a character split between two pieces is completed
// by the next one; bytes that cannot be UTF-8 become U+FFFD. Lines end at LF only; names and data
// are trimmed of Unicode White_Space (so a CR before the LF goes); several data lines under one
// name are several events, never joined; comments, "id:" and "retry:" lines and data outside a
// named event mean nothing. A last line without its LF is never handed out.
//
// This is not a browser's event-stream parser on purpose: the chat streams are read as the cloud
// writes them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::text {

struct SseData {
    std::string event;
    std::string data;
};

class SseLineReader {
public:
    // Text not yet cut into lines is held up to `line_cap` bytes; a longer line ends the stream.
    // With `unnamed_data`, a data line outside a named event comes out too, with an empty event
    // (the app run stream types its events inside the data).
    explicit SseLineReader(std::size_t line_cap, bool unnamed_data = false)
        : line_cap_(line_cap), unnamed_data_(unnamed_data) {}

    // Appends the data lines completed by `bytes` to `out`. Fails when the text after the last
    // line feed grows past the cap ("line longer than N bytes").
    Result<void> feed(std::string_view bytes, std::vector<SseData>& out);

private:
    void take_line(std::string_view line, std::vector<SseData>& out);

    std::size_t line_cap_;
    bool unnamed_data_;
    std::string pending_utf8_;  // the start of a character whose other bytes are still to come
    std::string buffer_;        // decoded text after the last line feed
    std::optional<std::string> event_;
};

}  // namespace tavik::text
