#pragma once

#include <chrono>
#include <string>

namespace tavik::time {

// RFC 3339 with an explicit offset ("+00:00", never "Z"); the fraction has 0, 3, 6 or 9 digits,
// as few as the value needs.
std::string format_rfc3339(std::chrono::system_clock::time_point tp, int utc_offset_seconds);
std::string rfc3339_utc(std::chrono::system_clock::time_point tp);
std::string rfc3339_utc_now();
// "2025-01-02T03:04:05.678Z": always three fraction digits (cut, not rounded) and "Z".
std::string rfc3339_utc_millis(std::chrono::system_clock::time_point tp);

}  // namespace tavik::time
