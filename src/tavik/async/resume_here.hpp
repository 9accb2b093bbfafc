#pragma once
// Completion tokens for a coroutine woken by another task of the same event loop (a transfer's
// callback, a relay, a pump): the waiter is queued as the waking handler's continuation, so the
// thread that woke it runs it as soon as its current handler is done, instead of putting it on
// the shared queue and waking an idle thread for it. Across a relay of small pieces that wake-up
// (a futex call each side, and a thread that has to be scheduled) costs more than the work.
//
//     auto [ec] = co_await channel.async_receive(co_await async::resume_here());
//
// The coroutine keeps its own executor (a strand stays a strand); a wake from a thread that does
// not run this event loop is queued the ordinary way.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

// as_tuple(use_awaitable), resumed as a continuation on the coroutine's own executor.
inline auto resume_here_token(const boost::asio::any_io_executor& ex) {
    return boost::asio::bind_executor(boost::asio::prefer(ex, boost::asio::execution::relationship.continuation),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline boost::asio::awaitable<decltype(resume_here_token(std::declval<boost::asio::any_io_executor>()))> resume_here() {
    co_return resume_here_token(co_await boost::asio::this_coro::executor);
}

}  // namespace tavik::async
