#include "tavik/async/task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavik/log/log.hpp"
#include "tavik/log/pipeline.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;

// What a task may end with, and whether it is aborted while it waits.
struct EndCase {
    std::string name;
    std::function<void()> end;  // runs once the task has waited; throws what escapes
    bool abort = false;
    std::string logged;       // the ERROR line's tail; empty: no line at all
    bool on_channel = false;  // waits on a channel's receive instead of a timer
};

asio::awaitable<void> wait_then(std::function<void()> end) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    // An abort's cancellation escapes from here, as from any task that does not catch it.
    co_await timer.async_wait(asio::use_awaitable);
    end();
}

asio::awaitable<void> wait_on_channel() {
    asio::experimental::channel<void(boost::system::error_code, int)> channel(co_await asio::this_coro::executor);
    (void)co_await channel.async_receive(asio::use_awaitable);
}

asio::awaitable<void> ending_with(std::function<void()> end) {
    end();
    co_return;
}

TEST(Spawn, ExceptionsThatEscapeATaskAreLoggedUnderItsTarget) {
    const EndCase cases[] = {
        {"returns", [] {}, false, ""},
        {"throws", [] { throw std::runtime_error("the link broke"); }, false,
         "ERROR tavik::seed: Background task failed error=the link broke"},
        {"throws something else", [] { throw 42; }, false,
         "ERROR tavik::seed: Background task failed error=unknown exception"},
        // A cancellation nobody asked for is a failure; the one abort() causes is how a task stops.
        {"cancelled from inside", [] { throw boost::system::system_error(asio::error::operation_aborted); }, false,
         "ERROR tavik::seed: Background task failed error=Operation canceled"},
        {"aborted", [] {}, true, ""},
        {"aborted while it waits on a channel", [] {}, true, "", true},
    };
    for (const auto& c : cases) {
        log::install({"tavik=info", log::Console::Stderr, false, nullptr});
        ::testing::internal::CaptureStderr();
        {
            asio::io_context io;
            TaskHandle task = spawn(io.get_executor(), "tavik::seed",
                                    c.on_channel ? wait_on_channel()
                                    : c.abort    ? wait_then(c.end)
                                                 : ending_with(c.end));
            if (c.abort) {
                io.poll();
                task.abort();
            }
            io.run();
            EXPECT_TRUE(task.finished()) << c.name;
        }
        std::string out = ::testing::internal::GetCapturedStderr();
        log::install({"tavik=info,kelm_pc_core=info", log::Console::Stderr, false, nullptr});
        if (c.logged.empty()) {
            EXPECT_EQ(out, "") << c.name;
        } else {
            EXPECT_NE(out.find(c.logged), std::string::npos) << c.name << ": " << out;
        }
    }
}

}  // namespace
}  // namespace tavik::async
