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
    // The WebSocket: the lazy connect's limit (handshake and flush of the cached frames), the
    // receive loop's longest single wait, its keep-alive PING and idle limits (both counted
    // inclusively), and how long a close frame may take before the socket is dropped.
    std::chrono::milliseconds connect_limit{10'000};
    std::chrono::milliseconds receive_slice{100};
    std::chrono::milliseconds ping_after{15'000};
    std::chrono::milliseconds idle_after{30'000};
    std::chrono::milliseconds close_bound{2'000};
};

}  // namespace tavik::link
