#include "tavik/text/utf8.hpp"

namespace tavik::text {

namespace {

// Length of the valid sequence at i (0 when invalid) and, when invalid, the length of the
// maximal prefix that could have started a valid sequence (at least 1).
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad_len) {
    unsigned char b0 = s[i];
    bad_len = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= n) break;
        unsigned char b = s[i + k];
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    }
    if (k == need) return need;
    bad_len = k;
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0, bad;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = sequence_at(s, n, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0, bad;
    std::string out;
    out.reserve(n + 8);
    while (i < n) {
        std::size_t len = sequence_at(s, n, i, bad);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.data() + i, len);
            i += len;
        }
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // The lead byte can be at most three bytes back; a complete or invalid sequence waits for nothing.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char b = s[n - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (b < 0xC2 || b > 0xF4) return 0;
        // Cut short by the end alone: every byte after the lead fits, and there are too few.
        std::size_t fitting = 0;
        return sequence_at(s, n, n - back, fitting) == 0 && fitting == back ? back : 0;
    }
    return 0;
}

std::size_t code_point_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace tavik::text
