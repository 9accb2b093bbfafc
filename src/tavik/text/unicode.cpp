/*
 * Trims, splits and case-maps UTF-8 text, taking White_Space and the case mappings from ICU.
 * Trimming and splitting walk the bytes one character at a time and return views into the caller's
 * text, so that text must outlive them; the optional trim and the case mappings return strings of
 * their own. Bytes that are not valid UTF-8 count as ordinary text when trimming or splitting,
 * whereas case mapping first replaces them with U+FFFD.
 */
#include "tavik/text/unicode.hpp"

#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tavik/text/utf8.hpp"

namespace tavik::text {

bool is_white_space(char32_t c) {
    // With the space, tab (0x09) to carriage return (0x0D) are all of ASCII's White_Space, so
    // ASCII needs no property lookup.
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space_start(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t n = static_cast<int32_t>(text.size()), i = 0;
    while (i < n) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT has moved i past the character, so the cut uses its start, at. An ill-formed
        // sequence gives a negative c and ends the trimming there.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return text.substr(static_cast<size_t>(at));
    }
    return {};
}

std::string_view trim_white_space_end(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(text.size());
    while (i > 0) {
        int32_t at = i;
        UChar32 c;
        U8_PREV(s, 0, i, c);
        // Read backwards, at is the end of the character just decoded, so the cut keeps it whole.
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return text.substr(0, static_cast<size_t>(at));
    }
    return {};
}

std::optional<std::string> trim_white_space_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

namespace {

// Where the first white-space character at or after `from` starts and ends; npos when none.
std::pair<size_t, size_t> next_white_space(std::string_view text, size_t from) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t n = static_cast<int32_t>(text.size()), i = static_cast<int32_t>(from);
    while (i < n) {
        int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && is_white_space(static_cast<char32_t>(c)))
            return {static_cast<size_t>(at), static_cast<size_t>(i)};
    }
    return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::pair<std::string_view, std::string_view> split_first_white_space(std::string_view text) {
    auto [at, after] = next_white_space(text, 0);
    if (at == std::string_view::npos) return {trim_white_space(text), {}};
    // The rest may begin with more white space, which the trim removes. Leading white space counts
    // as the first, so " a b" gives "" and "a b".
    return {trim_white_space(text.substr(0, at)), trim_white_space(text.substr(after))};
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    size_t from = 0;
    while (from < text.size()) {
        auto [at, after] = next_white_space(text, from);
        if (at == std::string_view::npos) {
            words.push_back(text.substr(from));
            break;
        }
        // In "a  b" the second space is found at from itself, so no empty word is added between
        // the two.
        if (at > from) words.push_back(text.substr(from, at - from));
        from = after;
    }
    return words;
}

namespace {

template <class F>
std::string map_case(std::string_view text, F&& fn) {
    std::string valid = decode_utf8_lossy(text);
    std::string out;
    out.resize(valid.size() * 3 + 16);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = fn(out.data(), static_cast<int32_t>(out.size()), valid.data(), static_cast<int32_t>(valid.size()),
                     &status);
    // On overflow ICU reports the full length needed, so one retry is enough. The status must be
    // reset first, since ICU functions return at once when it already holds a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(len));
        status = U_ZERO_ERROR;
        len = fn(out.data(), len, valid.data(), static_cast<int32_t>(valid.size()), &status);
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<size_t>(len));
    return out;
}

}  // namespace

// The root locale ("") gives the language-independent full mappings.
std::string to_lower(std::string_view text) {
    return map_case(text, [](char* dest, int32_t cap, const char* src, int32_t n, UErrorCode* st) {
        return icu::CaseMap::utf8ToLower("", 0, src, n, dest, cap, nullptr, *st);
    });
}

std::string to_upper(std::string_view text) {
    return map_case(text, [](char* dest, int32_t cap, const char* src, int32_t n, UErrorCode* st) {
        return icu::CaseMap::utf8ToUpper("", 0, src, n, dest, cap, nullptr, *st);
    });
}

}  // namespace tavik::text
