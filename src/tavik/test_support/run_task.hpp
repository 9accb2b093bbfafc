#pragma once
// Runs one coroutine of a unit test to its end on a loop and hands back what it returned. The
// loop is the test's own when it has handlers of its own (clients, peers) that must keep living
// between tasks; otherwise a fresh one.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace tavik::test_support {

template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();  // a loop that ran out of work earlier would return at once
    io.run();
    return fut.get();
}

template <class T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    return run_task(io, std::move(task));
}

}  // namespace tavik::test_support
