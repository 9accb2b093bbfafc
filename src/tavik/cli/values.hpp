#pragma once
// Conversion of one command-line word into the typed value an argument asks for.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "tavik/cli/command.hpp"

namespace tavik::cli {

using Value = std::variant<std::string, bool, std::uint16_t, std::uint32_t, std::int64_t, float>;

// On failure the text is the reason shown after "invalid value 'X' for '<arg>': ".
std::expected<Value, std::string> convert_value(ValueKind kind, std::string_view text);

// Decimal integer with an optional sign, read as a signed 64-bit number ("010" is 10).
std::expected<std::int64_t, std::string> parse_i64(std::string_view text);
// Decimal floating point with optional sign, fraction and exponent, or inf/infinity/nan in
// any case; no hex, no blanks. Values beyond the float range become infinity or zero.
std::expected<float, std::string> parse_f32(std::string_view text);

}  // namespace tavik::cli
