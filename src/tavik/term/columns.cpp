/*
 * Measures terminal text with ICU's character data. decode_utf8 cuts one code point off the front
 * of a string, columns gives its width, and previous_character finds where the character before an
 * offset starts, checking its guess with decode_utf8.
 */
#include "tavik/term/columns.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavik::term {

int columns(std::uint32_t code_point) {
    const auto c = static_cast<UChar32>(code_point);
    if (c < 0x20 || c == 0x7F) return 2;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
    const int hangul = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO) return 0;
    const int width = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
}

Decoded decode_utf8(std::string_view bytes) {
    // The length is 1 even here, so a caller's loop has to test for the end itself.
    if (bytes.empty()) return {};
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size() < 4 ? bytes.size() : 4);
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return {s[0], 1};
    return {static_cast<std::uint32_t>(c), static_cast<std::size_t>(i)};
}

std::size_t previous_character(std::string_view line, std::size_t end) {
    if (end == 0) return 0;
    std::size_t start = end - 1;
    // At most three continuation bytes before a lead byte; more are characters of their own.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    // The guess holds only if one sequence fills the range exactly. For "a\x80" the search backs
    // up to the a, which decodes to 1 byte and not 2, so the stray byte stands alone.
    if (decode_utf8(line.substr(start, end - start)).length != end - start) return end - 1;
    return start;
}

}  // namespace tavik::term
