#pragma once
// Whether something accepts TCP connections on 127.0.0.1:port, giving up after `limit`.

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace tavik::net {

boost::asio::awaitable<bool> loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tavik::net
