#pragma once
// The two ways of opening the link's socket once its name is resolved, each in a translation unit
// of its own: Beast's WebSocket over plain TCP (link_socket_plain.cpp, ws://) and over TLS
// (link_socket_tls.cpp, wss://) each cost about as much to compile as the rest of the folder, and
// together they made the folder's one unit the heaviest of the build. link_socket.cpp resolves
// the name and hands the request to one of them on the socket's strand.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "tavik/seed/link_socket.hpp"

namespace tavik::seed::detail {

using LinkStrand = boost::asio::strand<boost::asio::any_io_executor>;
using OpenResult = std::expected<std::unique_ptr<LinkSocket>, SocketOpenError>;

inline SocketOpenError open_failure(std::string text) { return {SocketOpenError::Kind::Failed, 0, std::move(text)}; }

// Connect to the first of `endpoints` that takes it, handshake, and start the socket's reader.
boost::asio::awaitable<OpenResult> open_plain_socket(LinkStrand strand, SocketOpenRequest request,
                                                     boost::asio::ip::tcp::resolver::results_type endpoints);
// The same with TLS between the connect and the WebSocket handshake (the peer's chain and name
// verified); a TLS set-up that fails fails the open before any connect.
boost::asio::awaitable<OpenResult> open_tls_socket(LinkStrand strand, SocketOpenRequest request,
                                                   boost::asio::ip::tcp::resolver::results_type endpoints);

}  // namespace tavik::seed::detail
