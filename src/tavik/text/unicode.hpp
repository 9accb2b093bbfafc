#pragma once
// Unicode helpers on UTF-8 text: White_Space trimming and the full (context-sensitive) case
// mappings, e.g. "İ" lower-cases to "i̇" and a word-final capital sigma to "ς".

#include <string>
#include <string_view>

namespace tavik::text {

bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace tavik::text
