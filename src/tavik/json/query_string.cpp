#include "tavik/json/query_string.hpp"

#include "tavik/text/utf8.hpp"

namespace tavik::json {

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string form_decode(std::string_view part) {
    std::string bytes;
    bytes.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        char c = part[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < part.size() && hex(part[i + 1]) >= 0 && hex(part[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(part[i + 1]) * 16 + hex(part[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return text::decode_utf8_lossy(bytes);
}

}  // namespace tavik::json
