#pragma once
// The local API serves loopback callers of the daemon's own user only and refuses cross-site use
// by browsers. Once per connection: the peer must have a loopback address and its socket must
// belong to the daemon's user. Per request: one Host, and a loopback one; at most one Origin, and
// one of ours. Requests without Origin (command line, scripts) pass. Refusals are 403
// before anything else sees the request; a second Host or Origin is 400.

#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "tavik/http/message.hpp"

namespace tavik::http {

bool is_loopback_host(std::string_view host);
bool is_allowed_origin(std::string_view origin);
// 127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8.
bool is_loopback_address(const boost::asio::ip::address& address);

// Whether the connection from `peer` to `ours` may be served by the daemon of `user`: a loopback
// peer whose socket belongs to `user`. Refusing another user's connection is logged here, so call
// it once per connection.
bool admit_connection(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
                      std::uint32_t user);

// The guard's refusal, also given to every request of a connection that was not admitted.
Response refused_reply();

boost::asio::awaitable<Response> loopback_guard(Request& req, const Handler& next);

}  // namespace tavik::http
