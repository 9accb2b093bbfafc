#pragma once
// Request ids of the cloud link: the time in base 36, a hyphen and six random characters, so
// that ids sort by time as text and two made in one millisecond still differ.
//
//     std::string id = seed::new_request_id();   // "m5x3k2qa-3f0b9c"

#include <cstdint>
#include <string>

namespace tavik::seed {

// 15 characters: request_id_time_part(now), "-", request_id_suffix().
std::string new_request_id();

// Milliseconds since the Unix epoch in base 36 (0-9a-z), most significant first, cut to its
// last 8 digits or padded with "0" on the left to 8.
std::string request_id_time_part(std::uint64_t unix_ms);

// Six random characters from a cryptographically strong per-thread generator seeded from the
// operating system: the digits 0-9 each with probability 2/36, the letters a-p each 1/36.
std::string request_id_suffix();

}  // namespace tavik::seed
