#pragma once
// ASCII-only helpers for protocol words (header names, media types, charset labels, level
// names): case folds for A-Z alone and trimming takes away the bytes of a given set, so neither
// a locale nor a Unicode table can change what such a word means. Text for people is trimmed
// with text/unicode.hpp instead.

#include <cstddef>
#include <string_view>

namespace tavik::text {

// HTTP's optional white space: space and horizontal tab.
inline constexpr std::string_view kOws = " \t";
// White space of the C locale: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal apart from the case of A-Z, on either side.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// A character of an HTTP token (header names, media types, parameter names): ASCII letters,
// digits and !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// `s` without the bytes of `chars` at its start, at its end, or at both.
constexpr std::string_view trim_start(std::string_view s, std::string_view chars) {
    const std::size_t at = s.find_first_not_of(chars);
    return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

constexpr std::string_view trim_end(std::string_view s, std::string_view chars) {
    const std::size_t at = s.find_last_not_of(chars);
    return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

constexpr std::string_view trim(std::string_view s, std::string_view chars) {
    return trim_end(trim_start(s, chars), chars);
}

}  // namespace tavik::text
