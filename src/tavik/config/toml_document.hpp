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
#include <expected>
#include <optional>
#include <string>
#include <string_view>

// toml++ stays in the files that read or write TOML; its table is declared here as toml++ 3
// declares it, so that a toml++ of another major version fails to build rather than to link.
namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace tavik::config {

struct TomlPosition {
    std::uint32_t line = 1;    // 1-based
    std::uint32_t column = 1;  // 1-based, in code points
    char32_t code_point = 0;
};

// Where the first character stands that toml++ would mishandle; nullopt when there is none.
std::optional<TomlPosition> find_unsafe_toml_character(std::string_view text);

// Why a document did not parse, as toml++ says it.
struct TomlParseError {
    std::string description;
    std::uint32_t line = 0, column = 0;          // where the fault begins, 1-based
    std::uint32_t end_line = 0, end_column = 0;  // and where it ends
    std::string source_path;                     // as given to the parser
};

// toml::parse, with the check above first; never throws. The table is complete where toml++'s
// header is included.
std::expected<toml::table, TomlParseError> parse_toml_document(std::string_view text,
                                                               std::string_view source_path = {});

}  // namespace tavik::config
