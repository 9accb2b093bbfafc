#pragma once
// The durations of the cloud link, in one value handed to link start. The defaults are the
// link's own; tests hand in shorter ones.

#include <array>
#include <chrono>

namespace tavik::link {

struct LinkTimings {
    // The heartbeat's delay before its next request, by step (the step rises each pass up to
    // the last entry and goes back to 0 when a reply brings messages or asks for 1000 ms).
    std::array<std::chrono::milliseconds, 5> heartbeat_delays{
        std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(3000),
        std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
    std::chrono::milliseconds rate_limit_pause{30'000};
    std::chrono::milliseconds heartbeat_timeout{10'000};
};

}  // namespace tavik::link
