#pragma once
// The router of the local API: every route under /api with its handler, all registered in
// routes.cpp (the endpoint files only declare their handlers). GET /health and the WebSocket
// route are the server start's; the server start merges this router and wraps it in
// the inbound logging and CORS layers.

#include <memory>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/router.hpp"

namespace tavik::api {

// Built once per daemon start; each handler gets the part of the context it works on.
http::Router build_api_router(const ApiContext& ctx);

}  // namespace tavik::api
