#pragma once
// The CORS layer of the local API: any origin, any method, any request header, every response
// header exposed, no credentials. Every OPTIONS request is answered here as a preflight.

#include "tavik/http/message.hpp"

namespace tavik::http {

boost::asio::awaitable<Response> cors_layer(Request& req, const Handler& next);

}  // namespace tavik::http
