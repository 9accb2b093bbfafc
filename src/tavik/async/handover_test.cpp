/*
 * Exercises the hand-off in both orders, value first and waiter first, and the ending without a
 * value. A spawned coroutine stores what the take returned in a local of the test, while the test
 * drives the loop by hand, which lets it tell a suspended waiter from a finished one.
 */
#include "tavik/async/handover.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;

using Taken = std::optional<std::optional<std::string>>;  // outer: whether the take has returned

void start_taking(asio::io_context& ioc, const std::shared_ptr<Handover<std::string>>& handover, Taken& taken) {
    asio::co_spawn(
        ioc, [handover, &taken]() -> asio::awaitable<void> { taken = co_await handover->take(); }, asio::detached);
}

TEST(Handover, AValueAlreadyThereIsTakenWithoutATurnOfTheLoop) {
    asio::io_context ioc;
    auto handover = std::make_shared<Handover<std::string>>();
    handover->put("apps");
    Taken taken;
    start_taking(ioc, handover, taken);
    // The coroutine's start is one handler; a take that suspended would need another.
    EXPECT_EQ(ioc.run_one(), 1u);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "apps");
}

TEST(Handover, AWaiterIsResumedByThePutOfAnotherThread) {
    asio::io_context ioc;
    auto work = asio::make_work_guard(ioc);
    auto handover = std::make_shared<Handover<std::string>>();
    Taken taken;
    start_taking(ioc, handover, taken);
    // Runs the coroutine up to its suspension, so the waiter is registered before the producer
    // thread exists.
    EXPECT_EQ(ioc.run_one(), 1u);
    EXPECT_FALSE(taken);  // waiting
    std::thread producer([handover] {
        handover->put("token");
        handover->put("a second value");  // only the first counts
    });
    producer.join();
    // The guard has to go before run(), which would otherwise never return.
    work.reset();
    ioc.run();
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, "token");
}

TEST(Handover, ADropEndsTheWaitWithNothing) {
    // With true the drop meets a suspended waiter; with false it comes before the take, which then
    // finishes within poll().
    for (const bool waiting_first : {true, false}) {
        asio::io_context ioc;
        auto handover = std::make_shared<Handover<std::string>>();
        Taken taken;
        if (!waiting_first) handover->drop();
        start_taking(ioc, handover, taken);
        ioc.poll();
        if (waiting_first) {
            EXPECT_FALSE(taken);
            handover->drop();
            handover->put("too late");
            // Clears a stopped state that poll() can leave behind, in which run() would return at
            // once.
            ioc.restart();
            ioc.run();
        }
        ASSERT_TRUE(taken) << waiting_first;
        // Outer optional set, inner one empty: the take returned, but without a value.
        EXPECT_EQ(*taken, std::nullopt) << waiting_first;
    }
}

}  // namespace
}  // namespace tavik::async
