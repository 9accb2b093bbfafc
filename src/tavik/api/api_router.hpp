#pragma once
// The router of the local API: every route under /api with its handler. GET /health and the
// WebSocket route are the server start's; the server start merges this router and wraps it in
// the inbound logging and CORS layers.

#include <memory>

#include "tavik/http/router.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::api {

// Built once per daemon start; the state is bound into every handler, the link state into those
// that start or stop the cloud link (sign-in and sign-out).
http::Router build_api_router(std::shared_ptr<state::AppState> state, std::shared_ptr<link::LinkState> link);

}  // namespace tavik::api
