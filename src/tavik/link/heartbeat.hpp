#pragma once
// While the link's WebSocket is not open, the heartbeat tells the cloud that this device is
// present and brings back what the cloud held for it, dressed as the PONG the WebSocket would
// deliver, to the inbound router. Delays follow the table of LinkTimings by a step that rises
// every pass; a reply with messages, or one asking for exactly 1000 ms, sets it back to 0.
// 401/403 end the loop until the next sign-in; 429 pauses it; other failures only log.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavik/link/timings.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class SeedHandler;

// Runs until the link client is gone or the cloud refuses the token; link stop aborts it.
boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<state::AppState> state,
                                            std::shared_ptr<SeedHandler> handler, LinkTimings timings = {});

}  // namespace tavik::link
