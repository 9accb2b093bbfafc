#pragma once
// Debug logging of every exchange on the local API (target "tavik::http", field inbound =
// "local-http"): "inbound request" with the sorted, masked headers and the redacted body, then
// "inbound response" with the redacted reply body, or the skip event for streams and binary
// replies, or one of the read-failure events.
//
// Bodies are never buffered beyond the request-body limit: the request body is read through the
// route's own read (so a 415 is still answered before any body byte is read), at most the limit
// plus what the transport holds, and a request body the route did not read is collected
// afterwards with the same limit. Multipart, event-stream and other binary request bodies and
// streamed replies pass through unread. With debug logging off for "tavik::http" the layer
// passes requests straight through.

#include "tavik/http/message.hpp"

namespace tavik::api {

boost::asio::awaitable<http::Response> log_inbound_http(http::Request& req, const http::Handler& next);

}  // namespace tavik::api
