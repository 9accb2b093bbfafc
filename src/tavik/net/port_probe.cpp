#include "tavik/net/port_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    // As a tuple, a refused connect is an ordinary completion; as an exception it would leave ||
    // waiting for the timer.
    auto result = co_await (socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, use_tuple) ||
                            timer.async_wait(use_tuple));
    // Index 1 means the limit ran out first.
    if (result.index() != 0) co_return false;
    auto [ec] = std::get<0>(result);
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return !ec;
}

}  // namespace tavik::net
