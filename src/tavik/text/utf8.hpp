#pragma once
// UTF-8 from outside (child output, paths, peers) is decoded lossily: every maximal invalid
// subsequence becomes one U+FFFD, the way the rest of the system's peers do it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::text {

bool is_valid_utf8(std::string_view bytes);
std::string decode_utf8_lossy(std::string_view bytes);
// The bytes at the end of `bytes` that begin a UTF-8 character without completing it (0 to 3);
// what comes before them decodes without waiting for more. A stream read in pieces holds these
// back for the next piece.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// The characters (code points) of UTF-8 text, counted by their lead bytes: every byte that does
// not continue a character counts once, so an invalid byte counts as one.
std::size_t code_point_count(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace tavik::text
