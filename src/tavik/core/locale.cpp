/*
 * Reduces a language tag to "zh" or "en". White space is trimmed by decoding UTF-8 from both ends,
 * ASCII letters are lowered, and the prefix decides, so " ZH-Hant" gives "zh" and an empty or
 * unknown tag gives "en".
 */
#include "tavik/core/locale.hpp"

#include <cstdint>
#include <string>

namespace tavik::core {

namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 for an invalid sequence.
size_t decode(std::string_view s, size_t i, char32_t& out) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The mask keeps the lead byte's payload bits: for E3 80 80, len is 3, 0x7F >> 3 is 0x0F, and
    // the result is U+3000.
    out = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

std::string_view trim_white_space(std::string_view s) {
    size_t start = 0;
    char32_t c;
    while (start < s.size()) {
        size_t n = decode(s, start, c);
        if (n == 0 || !is_white_space(c)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Step back over continuation bytes to the lead byte of the last character.
        size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        size_t n = decode(s, back, c);
        // The sequence must end exactly at `end`; stray continuation bytes stop the trimming.
        if (n == 0 || back + n != end || !is_white_space(c)) break;
        end = back;
    }
    return s.substr(start, end - start);
}

}  // namespace

// The result views a string literal, so it outlives both `tag` and the local copy.
std::string_view normalize_lang(std::string_view tag) {
    std::string lower(trim_white_space(tag));
    if (lower.empty()) return "en";
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.starts_with("zh") || lower.starts_with("cmn") || lower.starts_with("yue")) return "zh";
    return "en";
}

}  // namespace tavik::core
