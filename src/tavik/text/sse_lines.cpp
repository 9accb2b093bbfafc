#include "tavik/text/sse_lines.hpp"

#include <fmt/format.h>

#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::text {

Result<void> SseLineReader::feed(std::string_view bytes, std::vector<SseData>& out) {
    std::string joined;
    if (!pending_utf8_.empty()) {
        joined = std::move(pending_utf8_) + std::string(bytes);
        pending_utf8_.clear();
        bytes = joined;
    }
    std::size_t tail = incomplete_utf8_tail(bytes);
    pending_utf8_.assign(bytes.substr(bytes.size() - tail));
    bytes.remove_suffix(tail);

    // Only the new text can hold a line feed that has not been looked for yet.
    std::size_t scan = buffer_.size();
    if (is_valid_utf8(bytes))
        buffer_.append(bytes);
    else
        buffer_ += decode_utf8_lossy(bytes);

    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer_.find('\n', scan)) != std::string::npos; scan = start) {
        take_line(std::string_view(buffer_).substr(start, lf - start), out);
        start = lf + 1;
    }
    // One erase per piece, of everything the piece completed: a long line fed byte by byte
    // costs no more than its length.
    if (start > 0) buffer_.erase(0, start);
    if (buffer_.size() > line_cap_) return fail(fmt::format("line longer than {} bytes", line_cap_));
    return {};
}

void SseLineReader::take_line(std::string_view raw, std::vector<SseData>& out) {
    std::string_view line = trim_white_space(raw);
    if (line.empty()) {
        event_.reset();
    } else if (line.starts_with("event:")) {
        event_ = std::string(trim_white_space(line.substr(6)));
    } else if (line.starts_with("data:")) {
        if (event_ || unnamed_data_)
            out.push_back({event_.value_or(std::string()), std::string(trim_white_space(line.substr(5)))});
    }
    // Anything else (comments, id and retry lines) means nothing here.
}

}  // namespace tavik::text
