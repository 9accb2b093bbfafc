#pragma once
// The reader of the link's open WebSocket: every message to the router, one at a time; a PING
// when the socket has been quiet for a while; back to the heartbeat (the link idle) when the
// socket closes, fails or brings no message for too long. The lazy connect starts it, the link
// stop aborts it first of all.

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class LinkState;
class SeedHandler;

// The body of the link state's ws task. The durations come from the link client.
boost::asio::awaitable<void> receive_loop(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                          std::shared_ptr<SeedHandler> handler);

}  // namespace tavik::link
