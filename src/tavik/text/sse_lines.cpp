#include "tavik/text/sse_lines.hpp"

#include <fmt/format.h>

#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::text {

namespace {

// How many bytes a lead byte starts, and the range its second byte must be in; 0 when `b` leads
// no valid sequence.
std::size_t sse_utf8_needed(unsigned char b, unsigned char& lo, unsigned char& hi) {
    lo = 0x80;
    hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        return 3;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // The lead byte can be at most three bytes back; a complete or invalid sequence waits for nothing.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char b = s[n - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        unsigned char lo, hi;
        std::size_t need = sse_utf8_needed(b, lo, hi);
        if (need <= back) return 0;
        for (std::size_t k = 1; k < back; ++k) {
            unsigned char c = s[n - back + k];
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
        }
        return back;
    }
    return 0;
}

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
    if (is_valid_utf8(bytes)) buffer_.append(bytes);
    else buffer_ += decode_utf8_lossy(bytes);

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
