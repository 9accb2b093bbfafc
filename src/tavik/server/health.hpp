#pragma once

#include "tavik/http/message.hpp"

namespace tavik::server {

// GET /health: {"build_profile":…,"status":"ok","version":…}
boost::asio::awaitable<http::Response> health(http::Request& req);

}  // namespace tavik::server
