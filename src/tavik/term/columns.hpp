#pragma once
// How many columns of a terminal a character takes, from the Unicode character database that ICU
// carries: two for East Asian wide and full-width characters (emoji presentation among them), none
// for combining marks, format characters and the conjoining vowels and finals of Hangul, two for
// a control character, which a terminal's echo shows as ^X, one for everything else.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavik::term {

int columns(std::uint32_t code_point);

// The code point of the UTF-8 sequence at the start of `bytes` and its length; a broken or cut
// sequence is its first byte alone, taken as that byte's value.
struct Decoded {
    std::uint32_t code_point = 0;
    std::size_t length = 1;
};
Decoded decode_utf8(std::string_view bytes);

// Where a character that starts at `end` in `line` begins: the UTF-8 sequence before `end`.
std::size_t previous_character(std::string_view line, std::size_t end);

}  // namespace tavik::term
