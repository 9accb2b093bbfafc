/*
 * Cuts a byte stream into lines and folds the lines into events. feed collects bytes in pending_
 * until a line end, then line() updates current_, and a blank line moves it to the caller's
 * vector. All state lasts between calls, so the cuts between reads do not matter.
 */
#include "tavik/daemon_client/event_stream_parser.hpp"

#include "tavik/text/utf8.hpp"

namespace tavik::daemon_client {

void EventStreamParser::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
    if (at_start_ && !bytes.empty()) {
        pending_.append(bytes);
        // One or two bytes that could still become the mark are held back; a first byte such as d
        // settles it at once.
        if (pending_.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(pending_)) return;
        at_start_ = false;
        if (pending_.starts_with("\xEF\xBB\xBF")) pending_.erase(0, 3);
        bytes = {};
        // Moved out first, because the nested call appends to pending_ while reading these bytes.
        std::string held = std::move(pending_);
        pending_.clear();
        feed(held, out);
        return;
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // Without this, CR LF would count as a line plus a blank line and end the event early.
        if (c == '\n' && after_cr_ && start == i && pending_.empty()) {
            // The LF of a CR LF whose CR ended the previous line.
            after_cr_ = false;
            start = i + 1;
            continue;
        }
        after_cr_ = false;
        if (c != '\n' && c != '\r') continue;
        pending_.append(bytes.substr(start, i - start));
        line(pending_, out);
        pending_.clear();
        after_cr_ = c == '\r';
        start = i + 1;
    }
    pending_.append(bytes.substr(start));
}

void EventStreamParser::finish(std::vector<StreamEvent>& out) {
    if (!pending_.empty()) {
        line(pending_, out);
        pending_.clear();
    }
    current_ = StreamEvent{};
    has_data_ = false;
}

void EventStreamParser::line(std::string_view raw, std::vector<StreamEvent>& out) {
    if (raw.empty()) {
        if (has_data_) out.push_back(std::move(current_));
        // Clears the id too, so it is not carried into the next event.
        current_ = StreamEvent{};
        has_data_ = false;
        return;
    }
    if (raw.front() == ':') return;
    std::string text = text::decode_utf8_lossy(raw);
    std::string_view l = text;
    std::size_t colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
    // Only one space goes: two after the colon leave one in the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
        // Tests the flag, not the text, so an empty first data line still adds its newline.
        if (has_data_) current_.data += '\n';
        current_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        current_.event = value.empty() ? "message" : std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
    }
}

}  // namespace tavik::daemon_client
