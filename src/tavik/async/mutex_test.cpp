/*
 * Runs coroutines on one io_context thread to check that the mutex stays held while its owner is
 * suspended, and that a cancelled wait does not swallow the lock meant for the next one. Both
 * tests end with try_lock after run() has returned, which shows that no guard is left behind.
 */
#include "tavik/async/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/task.hpp"
#include "tavik/test_support/sleep.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;

using test_support::sleep_ms;

TEST(AsyncMutex, HeldAcrossWaitsServesInOrder) {
    asio::io_context io;
    AsyncLocked<std::vector<int>> log;
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                auto v = co_await log.lock();
                v->push_back(i);
                co_await sleep_ms(5);  // nobody else gets in meanwhile
                v->push_back(i);
            },
            asio::detached);
    }
    io.run();
    auto v = log.try_lock();
    ASSERT_TRUE(v);
    // Were the lock let go during the sleep, the three coroutines would interleave as 0, 1, 2, 0,
    // 1, 2.
    EXPECT_EQ(**v, (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
    asio::io_context io;
    AsyncMutex mu;
    auto held = mu.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mu.try_lock());

    bool cancelled = false, later_got_it = false;
    // The coroutine gets what it uses as parameters: a called lambda's captures die with it.
    auto locks = [](AsyncMutex& mu, bool& cancelled) -> asio::awaitable<void> {
        try {
            auto g = co_await mu.lock();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
    };
    TaskHandle waiter = spawn(io.get_executor(), "tavik::test", locks(mu, cancelled));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The order matters: the first sleep lets the waiter queue up behind `held`, and the
            // second lets the abort, which is posted to the task's strand, end the wait before the
            // unlock. Unlocking at once could hand the mutex to the waiter and leave `cancelled`
            // false.
            co_await sleep_ms(5);
            waiter.abort();
            co_await sleep_ms(5);
            held->unlock();
            auto g = co_await mu.lock();  // not handed to the cancelled waiter
            later_got_it = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(later_got_it);
    EXPECT_TRUE(mu.try_lock());
}

}  // namespace
}  // namespace tavik::async
