/*
 * Encodes text byte by byte, so a multi-byte character becomes several escapes.
 */
#include "tavik/text/form_encode.hpp"

namespace tavik::text {

std::string form_encode(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Reading bytes as unsigned keeps c >> 4 within 0 to 15 for bytes from 0x80 up.
    for (unsigned char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                          c == '-' || c == '.' || c == '_';
        if (kept) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // High half first: '~' is 0x7E, giving %7E.
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
        }
    }
    return out;
}

}  // namespace tavik::text
