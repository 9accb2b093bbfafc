#pragma once
// Debug quoting of texts as the program shows them inside messages: a text in double quotes with
// quotes, backslashes and non-printable characters escaped ("a\"b", "\n", "\u{7f}"), and optional
// values as Some("text"), Some(404) or None.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::text {

// "text" with \" \\ \n \r \t \0 and \u{hex} for other non-printable characters.
std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);

// Some("text") / None.
std::string debug_option(const std::optional<std::string>& value);
// Some(404) / None.
std::string debug_option(const std::optional<std::int64_t>& value);
std::string debug_option(const std::optional<std::uint64_t>& value);

}  // namespace tavik::text
