#pragma once
// UTF-8 from outside (child output, paths, peers) is decoded lossily: every maximal invalid
// subsequence becomes one U+FFFD, the way the rest of the system's peers do it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::text {

bool is_valid_utf8(std::string_view bytes);
std::string decode_utf8_lossy(std::string_view bytes);
// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tavik::text
