#pragma once
// The one way this system parses a TOML document.
//
// toml++ 3.3 reaches a __builtin_unreachable in its whitespace test when the code point it tests
// lies in U+00A1–U+0499, U+2C5E–U+2FFF, U+3001–U+3057 or U+FB26–U+FEFE, which is undefined
// behaviour (a crash at best). It runs that test on every character outside strings and
// comments, and on the first character after a line-ending backslash of a multi-line basic
// string. Such a character is refused here, as toml++'s own parse error at its position, before
// toml++ sees the text; no document that toml++ could read is refused.

#include <cstdint>
#include <optional>
#include <string_view>

#include <toml++/toml.h>

namespace tavik::config {

struct TomlPosition {
    std::uint32_t line = 1;    // 1-based
    std::uint32_t column = 1;  // 1-based, in code points
    char32_t code_point = 0;
};

// Where the first character stands that toml++ would mishandle; nullopt when there is none.
std::optional<TomlPosition> find_unsafe_toml_character(std::string_view text);

// toml::parse, with the check above first. Throws toml::parse_error either way.
toml::table parse_toml_document(std::string_view text, std::string_view source_path = {});

}  // namespace tavik::config
