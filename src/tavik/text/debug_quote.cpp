/*
 * Walks UTF-8 text from front to back and appends it, escaped, to a string the caller owns.
 * Printable ASCII is copied directly; other characters are decoded with ICU and matched first
 * against the short escapes, then by Unicode category. The string-returning forms build on this
 * one append routine, while optional integers are formatted without quotes.
 */
#include "tavik/text/debug_quote.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace tavik::text {

namespace {

bool needs_unicode_escape(UChar32 c) {
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return true;
    case U_SPACE_SEPARATOR:
        return c != ' ';
    default:
        // A combining mark such as U+0301 would attach to whatever stands before it, even the
        // opening quote, so it is escaped as well.
        return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
    }
}

}  // namespace

void append_debug_quote(std::string& out, std::string_view text) {
    out.push_back('"');
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        uint8_t b = s[i];
        // The quote and the backslash are printable ASCII too, but must fall through to the switch
        // to be escaped.
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int32_t start = i;
        UChar32 c;
        // U8_NEXT moves i past at least one byte even on malformed input, so the loop ends; a
        // negative c reports such input.
        U8_NEXT(s, i, len, c);
        if (c < 0) c = 0xFFFD;  // bytes that are not UTF-8 show as the replacement character
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case 0:
            out += "\\0";
            break;
        default:
            if (needs_unicode_escape(c)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
            } else if (c == 0xFFFD && (i - start) != 3) {
                out += "\xEF\xBF\xBD";
            } else {
                out.append(reinterpret_cast<const char*>(s + start), static_cast<size_t>(i - start));
            }
        }
    }
    out.push_back('"');
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quote(out, text);
    return out;
}

std::string debug_option(const std::optional<std::string>& value) {
    if (!value) return "None";
    std::string out = "Some(";
    append_debug_quote(out, *value);
    out.push_back(')');
    return out;
}

std::string debug_option(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string debug_option(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

}  // namespace tavik::text
