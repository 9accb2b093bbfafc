#pragma once
// A pause inside a test's coroutine, on a timer of the loop that runs it, so that other tasks of
// that loop go on meanwhile.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::test_support {

inline boost::asio::awaitable<void> sleep_ms(int ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavik::test_support
