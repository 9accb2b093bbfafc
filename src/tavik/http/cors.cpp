/*
 * Answers OPTIONS requests itself without calling the next handler, and adds the CORS headers to
 * the responses that handler returns for other methods.
 */
#include "tavik/http/cors.hpp"

namespace tavik::http {

namespace {
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}

boost::asio::awaitable<Response> cors_layer(Request& req, const Handler& next) {
    if (req.method == "OPTIONS") {
        Response r = Response::empty(200);
        r.add_header("access-control-allow-origin", "*");
        r.add_header("access-control-allow-methods", "*");
        r.add_header("access-control-allow-headers", "*");
        r.add_header("vary", std::string(kVary));
        co_return r;
    }
    // The headers go on afterwards, whatever the status, so a page can also read the error replies
    // that `next` returns.
    Response r = co_await next(req);
    r.add_header("access-control-allow-origin", "*");
    r.add_header("access-control-expose-headers", "*");
    r.add_header("vary", std::string(kVary));
    co_return r;
}

}  // namespace tavik::http
