#include "tavik/async/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RunBlocking, RunsOffTheLoopAndResumesOnIt) {
    asio::io_context io;
    std::optional<int> got;
    std::thread::id worker, resumed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            got = co_await run_blocking<int>([&worker] {
                worker = std::this_thread::get_id();
                return 7;
            });
            resumed = std::this_thread::get_id();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, 7);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(resumed, std::this_thread::get_id());
}

// A command's context is torn down as soon as the command ends, blocking calls or not: the
// context's end waits for the calls that have begun and drops the others, so no worker is left
// to touch it afterwards (the test build's address sanitizer catches a late touch).
TEST(RunBlocking, TheContextOutlivesItsWorkers) {
    std::atomic<int> begun{0}, ended{0};
    {
        asio::io_context io;
        for (int i = 0; i < 12; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    co_await run_blocking<int>([&] {
                        ++begun;
                        std::this_thread::sleep_for(300ms);
                        ++ended;
                        return 0;
                    });
                },
                asio::detached);
        }
        for (auto end = std::chrono::steady_clock::now() + 10s; begun == 0 && std::chrono::steady_clock::now() < end;)
            io.run_for(5ms);
    }
    EXPECT_GT(begun.load(), 0);
    EXPECT_LT(begun.load(), 12);  // more calls than workers: some never began
    EXPECT_EQ(ended.load(), begun.load());
    std::this_thread::sleep_for(400ms);  // a worker left running would end a call meanwhile
    EXPECT_EQ(ended.load(), begun.load());
}

}  // namespace
}  // namespace tavik::async
