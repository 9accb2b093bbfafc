#pragma once
// The link's WebSocket on the wire: ws:// over TCP, wss:// over TLS with the peer's certificate
// chain and host name verified (system store, or SSL_CERT_FILE / SSL_CERT_DIR as the HTTP
// client takes them) and SNI sent. Only link_socket_plain.cpp and link_socket_tls.cpp see Beast;
// this header shows plain types.
//
//     auto url = seed::parse_ws_url(ws_url + "/ws/agent");
//     auto opened = co_await seed::open_link_socket(ex, {*url, headers, close_bound, deadline});
//
// Each socket keeps one read pending for its whole life, feeding a small queue that `receive`
// takes from, so a caller's short wait never cuts a frame in half. Its operations run on a strand
// of its own: one read and one write at a time, whichever threads the callers are on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/seed/link_client.hpp"

namespace tavik::seed {

struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string target;  // path and query, "/" at least
};

// "ws://host[:port]/path?query" or "wss://..."; other schemes, no host or a bad port fail.
Result<WsUrl> parse_ws_url(std::string_view url);

struct SocketOpenRequest {
    WsUrl url;
    std::vector<net::HttpHeader> headers;  // set on the upgrade request in this order
    std::chrono::milliseconds close_bound{2'000};
    // The socket is shut at this instant, during the handshake or after it, until abort_at
    // moves or lifts it.
    std::chrono::steady_clock::time_point deadline;
};

struct SocketOpenError {
    enum class Kind { TimedOut, Declined, Failed };
    Kind kind = Kind::Failed;
    int status = 0;    // Declined: the HTTP status of the reply to the upgrade
    std::string text;  // the cause, for Declined and Failed
};

boost::asio::awaitable<std::expected<std::unique_ptr<LinkSocket>, SocketOpenError>> open_link_socket(
    boost::asio::any_io_executor ex, SocketOpenRequest request);

}  // namespace tavik::seed
