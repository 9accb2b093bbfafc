#pragma once
// Unicode helpers on UTF-8 text: White_Space trimming and the full (context-sensitive) case
// mappings, e.g. "İ" lower-cases to "i̇" and a word-final capital sigma to "ς".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::text {

bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
// The trimmed text of an optional one; nothing when there is none or only white space.
std::optional<std::string> trim_white_space_or_none(const std::optional<std::string>& text);

// The text before its first white-space character and the rest after that character, both
// trimmed; the whole trimmed text and "" when there is no white space.
std::pair<std::string_view, std::string_view> split_first_white_space(std::string_view text);
// The words between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text);

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

}  // namespace tavik::text
