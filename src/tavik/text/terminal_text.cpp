/*
 * Replaces control characters and malformed bytes in text bound for a terminal, either whole or in
 * pieces. The stream form holds back a trailing carriage return until the next piece or the finish
 * call settles it.
 */
#include "tavik/text/terminal_text.hpp"

#include "tavik/text/utf8.hpp"

namespace tavik::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string terminal_safe(std::string_view text) {
    // Decoding first turns a lone 0x9B into U+FFFD, so C1 controls remain only as two-byte pairs.
    const std::string valid = decode_utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') {
            continue;  // CRLF: the line feed that follows is kept
        } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            out += kReplacement;
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), are C2 80..C2 9F in UTF-8.
            out += kReplacement;
            ++i;
        } else {
            out += valid[i];
        }
    }
    return out;
}

std::string TerminalSafeStream::push(std::string_view piece) {
    // An empty piece decides nothing, so a waiting carriage return stays waiting; back() also
    // needs a character.
    if (piece.empty()) return {};
    std::string text;
    // "a\r" then "\nb" gives "a", then "\r\nb" cleaned to "\nb".
    if (cr_waiting_) text += '\r';
    cr_waiting_ = piece.back() == '\r';
    if (cr_waiting_) piece.remove_suffix(1);
    text.append(piece);
    return terminal_safe(text);
}

std::string TerminalSafeStream::finish() {
    if (!cr_waiting_) return {};
    cr_waiting_ = false;
    return std::string(kReplacement);
}

}  // namespace tavik::text
