#pragma once
// Whether the cloud link's WebSocket is open, and the lazy connect that opens it for a request
// that has to go over it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class LinkState;

// Whether a link client exists and is online; "seed client not initialized (not logged in)"
// without one.
boost::asio::awaitable<Result<bool>> is_seed_online(const state::AppState& state);

// Success once the link is online. Errors: "seed client not initialized (not logged in)",
// "seed connect failed: Request timeout", "seed connect failed: <cause>".
boost::asio::awaitable<Result<void>> ensure_seed_online(const std::shared_ptr<state::AppState>& state,
                                                        const std::shared_ptr<LinkState>& link);

}  // namespace tavik::link
