#pragma once
// Incremental reader of a text/event-stream body: bytes go in as they arrive, whole events come
// out. Lines end at LF, CR LF or CR (also when the pair is split between two reads); comment lines
// (":") and unknown fields are skipped; a blank line ends an event, which is handed out only when
// it had a data line. Bytes that are not UTF-8 are decoded lossily, one line at a time, so a
// character split between two reads is never damaged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::daemon_client {

struct StreamEvent {
    std::string event = "message";  // the `event:` field, "message" when the event has none
    std::string data;               // the `data:` lines joined with "\n"
    std::optional<std::string> id;  // the `id:` field when the event has one

    bool operator==(const StreamEvent&) const = default;
};

class EventStreamParser {
public:
    // Appends the events completed by `bytes` to `out`.
    void feed(std::string_view bytes, std::vector<StreamEvent>& out);
    // The body has ended: a last line without line end still counts; an event without its
    // closing blank line is dropped, as a browser drops it.
    void finish(std::vector<StreamEvent>& out);

private:
    void line(std::string_view raw, std::vector<StreamEvent>& out);

    std::string pending_;  // bytes of the line not yet ended
    bool after_cr_ = false;
    bool at_start_ = true;  // a byte-order mark may open the stream
    bool has_data_ = false;
    StreamEvent current_;
};

}  // namespace tavik::daemon_client
