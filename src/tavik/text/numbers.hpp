#pragma once
// Numbers as people type them into commands, and 32-bit floats as they are shown back.
//
//   unsigned:  ASCII digits with an optional leading "+" ("+5", "007"); nothing else.
//   signed:    an optional "+" or "-", then digits ("00", "+0" and "-0" are 0).
//   float:     an optional sign, digits with an optional fraction (".5" and "5." too), an optional
//              exponent, or inf / infinity / nan in any case. No blanks, no hex, no "nan(...)".
// Out-of-range values are refused, never wrapped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::text {

std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::uint32_t> parse_unsigned32(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);
// Whether the text is a float of the grammar above (checked before a conversion, so that
// from_chars' own extras, "nan(...)" and hex, never get through).
bool is_float_text(std::string_view text);
// The value nearest to the decimal text (overflow gives an infinity, as C's strtof does).
std::optional<float> parse_float32(std::string_view text);

// Plain decimal, the fewest digits that read back to the same value: "1", "0.7", "0.0000001";
// "NaN", "inf", "-inf" for the others.
std::string format_float32(float value);

}  // namespace tavik::text
