/*
 * Drives the queue and the one-shot on a single-threaded io_context: poll() stops where a
 * coroutine is suspended, and run() finishes once the other end has moved. Results go into local
 * vectors that the coroutines hold by reference, so these must outlive the run. As run() returns
 * only when no coroutine is left waiting, an end that is never signalled would hang the test.
 */
#include "tavik/async/queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;

TEST(AsyncQueue, WaitsForRoomAndKeepsOrder) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 2);
    std::vector<int> sent;
    asio::co_spawn(
        io,
        [&, tx = tx]() -> asio::awaitable<void> {
            for (int i = 0; i < 5; ++i)
                if (co_await tx.send(i)) sent.push_back(i);
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(sent, (std::vector<int>{0, 1}));  // the third waits for room

    std::vector<int> got;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.recv()) got.push_back(*v);
        },
        asio::detached);
    // Copies of a sender share one token, which signals the end when the last copy goes. With this
    // outer copy alive, recv() would wait forever after 4.
    tx = {};  // the sender inside the task is the last one; its end lets the receiver finish
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncQueue, QueuedValuesOutliveTheLastSender) {
    asio::io_context io;
    std::vector<std::string> got;
    {
        auto [tx, rx] = make_queue<std::string>(io.get_executor(), 2);
        asio::co_spawn(
            io,
            [&, tx = std::move(tx)]() -> asio::awaitable<void> {
                EXPECT_TRUE(co_await tx.send("a"));
                EXPECT_TRUE(co_await tx.send("b"));  // the buffer is full: no room for the end marker
            },
            asio::detached);
        io.run();
        // The first run() ran out of work and left the context stopped; without restart() the
        // second would return at once and `got` would stay empty.
        io.restart();
        // The sender is already gone and its end marker found no room. recv() still takes a and b
        // because the channel is ready, then ends on the `ended` flag.
        asio::co_spawn(
            io,
            [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
                while (auto v = co_await rx.recv()) got.push_back(*v);
            },
            asio::detached);
        io.run();
    }
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(AsyncQueue, SendFailsOnceTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = make_queue<int>(io.get_executor(), 1);
    std::vector<bool> results;
    asio::co_spawn(
        io,
        [&, tx = tx]() -> asio::awaitable<void> {
            results.push_back(co_await tx.send(1));
            results.push_back(co_await tx.send(2));  // waits: full
            results.push_back(co_await tx.send(3));
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(results, (std::vector<bool>{true}));
    { auto gone = std::move(rx); }
    // Destroying the receiver cancelled the suspended send of 2 and closed the channel, so the
    // send of 3 fails without waiting.
    io.run();
    EXPECT_EQ(results, (std::vector<bool>{true, false, false}));
}

TEST(AsyncOneshot, DeliversOnceOrTellsThatNoneComes) {
    asio::io_context io;
    std::vector<std::optional<bool>> answers;
    auto wait = [&](OneshotReceiver<bool> rx) -> asio::awaitable<void> { answers.push_back(co_await rx.wait()); };

    auto [tx1, rx1] = make_oneshot<bool>(io.get_executor());
    EXPECT_TRUE(tx1.send(true));  // before anyone waits
    EXPECT_FALSE(tx1.send(false));
    asio::co_spawn(io, wait(std::move(rx1)), asio::detached);

    auto [tx2, rx2] = make_oneshot<bool>(io.get_executor());
    asio::co_spawn(io, wait(std::move(rx2)), asio::detached);
    // Gets the second waiter suspended first, so that the drop below has to wake a pending wait.
    io.poll();
    { auto dropped = std::move(tx2); }  // dropped unsent
    io.run();
    EXPECT_EQ(answers, (std::vector<std::optional<bool>>{true, std::nullopt}));

    auto [tx3, rx3] = make_oneshot<bool>(io.get_executor());
    { auto gone = std::move(rx3); }
    EXPECT_FALSE(tx3.send(true));
}

}  // namespace
}  // namespace tavik::async
