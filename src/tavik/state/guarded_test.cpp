#include "tavik/state/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/test_support/sleep.hpp"

namespace tavik::state {
namespace {

namespace asio = boost::asio;

using test_support::sleep_ms;

// One writer holds the write side across waits; a reader in the middle gets the last published
// value at once, and the next writer starts from what the first one published.
TEST(AsyncShared, ReadersNeverWaitForAWriterAndWritersTakeTurns) {
    asio::io_context io;
    AsyncShared<std::string> value("a");
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto w = co_await value.write();
            *w += "b";
            co_await sleep_ms(5);
            w.publish();
            *w += "-unpublished";  // dropped with the writer
            co_await sleep_ms(10);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto w = co_await value.write();
            seen.push_back("second writer starts from " + *w);
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            seen.push_back("before publish " + value.copy());
            co_await sleep_ms(10);
            seen.push_back("while the writer still waits " + value.copy());
        },
        asio::detached);
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"before publish a", "while the writer still waits ab",
                                              "second writer starts from ab"}));
    EXPECT_EQ(value.copy(), "ab");
}

}  // namespace
}  // namespace tavik::state
