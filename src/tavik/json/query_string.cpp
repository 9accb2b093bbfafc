/*
 * Decodes one key or value into raw bytes first and reads them as UTF-8 at the end, since one
 * character may span several %XX escapes.
 */
#include "tavik/json/query_string.hpp"

#include "tavik/text/hex.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::json {

std::string form_decode(std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && text::hex_digit(part[i + 1]) >= 0 &&
                   text::hex_digit(part[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(text::hex_digit(part[i + 1]) * 16 + text::hex_digit(part[i + 2])));
            i += 2;
        } else {
            // A '%' without two hex digits after it is kept: "100%" stays "100%".
            bytes.push_back(c);
        }
    }
    return text::decode_utf8_lossy(bytes);
}

}  // namespace tavik::json
