#pragma once
// The route of the local WebSocket, `/ws`: every method reaches the handshake checks (so a POST
// learns that it must be a GET), a valid handshake is answered 101 without a sub-protocol, and
// the switched connection runs as one client of the event broadcast. The route sits behind the
// API's Host/Origin guard like every other, so a web page of a foreign site never gets this far.

#include <memory>
#include <optional>

#include "tavik/async/broadcast.hpp"
#include "tavik/http/message.hpp"
#include "tavik/http/router.hpp"
#include "tavik/websocket/connection.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::websocket {

// The refusal of a request that is no WebSocket opening handshake (version 13), checked in the
// order method, Connection, Upgrade, key, version; none for a valid one.
std::optional<http::Response> check_handshake(const http::Request& req);

http::Router ws_routes(async::BroadcastSender events, std::shared_ptr<state::AppState> state,
                       std::shared_ptr<link::LinkState> link, ConnectionOptions options = {});

}  // namespace tavik::websocket
