#pragma once
// The link socket's stream over TLS (wss://), for the sources of the link socket only. Its
// templates are instantiated in three units, each about as costly to compile as a whole folder
// (the sanitized build's heaviest): the open up to the TLS handshake (link_socket_tls.cpp), the
// WebSocket handshake (link_socket_tls_upgrade.cpp) and the socket's operations
// (link_socket_tls_io.cpp).

// Asio's TLS through our header, ahead of every header that brings it in.
#include "tavik/net/asio_ssl.hpp"

#include <boost/beast/websocket/ssl.hpp>

#include "tavik/seed/link_socket_stream.hpp"

namespace tavik::seed::detail {

// Asio's own TLS stream rather than Beast's ssl_stream wrapper: Boost 1.81 declares the wrapper's
// teardown twice in a way clang reads as ambiguous, and the fuzzing build is clang's.
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

extern template asio::awaitable<OpenResult> upgrade_stream<TlsWs>(std::shared_ptr<SocketCore<TlsWs>>,
                                                                  std::vector<net::HttpHeader>, std::string,
                                                                  std::string, Clock::time_point);
extern template std::unique_ptr<LinkSocket> start_socket<TlsWs>(std::shared_ptr<SocketCore<TlsWs>>);

}  // namespace tavik::seed::detail
