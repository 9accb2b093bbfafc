#include "tavik/async/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "tavik/async/task.hpp"

namespace tavik::async {
namespace {

namespace asio = boost::asio;

TEST(Broadcast, DeliversInOrderAndReportsLag) {
    asio::io_context io;
    BroadcastSender tx(2);
    EXPECT_EQ(tx.send("lost: nobody listens"), 0u);
    auto rx = tx.subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            auto item = co_await rx.recv();
            if (auto* s = std::get_if<std::string>(&item)) seen.push_back(*s);
            else if (auto* l = std::get_if<Lagged>(&item)) seen.push_back("lagged " + std::to_string(l->missed));
            else seen.push_back("closed");
        }
    }, asio::detached);
    io.poll();
    tx.send("a");
    io.poll();
    tx.send("b");
    tx.send("c");
    tx.send("d");  // capacity 2: "b" falls out before the receiver runs
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "lagged 1", "c", "d"}));
}

TEST(Broadcast, SendWhenRoomGoesAtThePaceOfTheSlowestReaderWithinItsPatience) {
    asio::io_context io;
    BroadcastSender tx(2);
    auto fast = tx.subscribe();
    std::optional<BroadcastReceiver> slow(tx.subscribe());
    int sent = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            (void)co_await tx.send_when_room("m" + std::to_string(i), std::chrono::hours(1));
            ++sent;
        }
    }, asio::detached);
    std::vector<std::string> seen_fast;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            auto item = co_await fast.recv();
            auto* s = std::get_if<std::string>(&item);
            seen_fast.push_back(s ? *s : "not a message");
        }
    }, asio::detached);
    io.poll();
    EXPECT_EQ(sent, 2) << "the slow reader has taken nothing: two fill the capacity";

    std::string first;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto item = co_await slow->recv();
        if (auto* s = std::get_if<std::string>(&item)) first = *s;
    }, asio::detached);
    io.poll();
    EXPECT_EQ(first, "m0");
    EXPECT_EQ(sent, 3) << "one taken, one more sent";

    slow.reset();  // a reader that is dropped holds nobody up
    io.poll();
    EXPECT_EQ(sent, 5);
    EXPECT_EQ(seen_fast, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"})) << "no lag for anyone";
}

// Collects what `rx` yields, `n` items, as texts ("lagged N" for a loss).
asio::awaitable<void> take(BroadcastReceiver& rx, int n, std::vector<std::string>& seen) {
    for (int i = 0; i < n; ++i) {
        auto item = co_await rx.recv();
        if (auto* s = std::get_if<std::string>(&item)) seen.push_back(*s);
        else if (auto* l = std::get_if<Lagged>(&item)) seen.push_back("lagged " + std::to_string(l->missed));
        else seen.push_back("closed");
    }
}

TEST(Broadcast, AReceiverThatOutlastsThePatienceIsLeftBehindUntilItCatchesUp) {
    asio::io_context io;
    auto run_ready = [&io] {  // the context may have run out of work before
        io.restart();
        io.poll();
    };
    BroadcastSender tx(2);
    BroadcastReceiver reader = tx.subscribe();
    BroadcastReceiver stuck = tx.subscribe();
    int sent = 0;
    std::size_t left_behind = 0;
    auto produce = [&](int from, int to, std::chrono::milliseconds patience) {
        asio::co_spawn(io, [&sent, &left_behind, &tx, from, to, patience]() -> asio::awaitable<void> {
            for (int i = from; i < to; ++i) {
                left_behind += co_await tx.send_when_room("m" + std::to_string(i), patience);
                ++sent;
            }
        }, asio::detached);
    };
    std::vector<std::string> seen_reader, seen_stuck;
    produce(0, 6, std::chrono::milliseconds(20));
    asio::co_spawn(io, take(reader, 6, seen_reader), asio::detached);
    io.run();  // until both are done: the stuck receiver held them up only once
    EXPECT_EQ(sent, 6);
    EXPECT_EQ(left_behind, 1u);
    EXPECT_EQ(seen_reader, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));
    asio::co_spawn(io, take(stuck, 3, seen_stuck), asio::detached);
    run_ready();
    EXPECT_EQ(seen_stuck, (std::vector<std::string>{"lagged 4", "m4", "m5"})) << "it lost from its own queue";

    // It has caught up, so it is waited for again.
    produce(6, 9, std::chrono::hours(1));
    asio::co_spawn(io, take(reader, 3, seen_reader), asio::detached);
    run_ready();
    EXPECT_EQ(sent, 8) << "m6 and m7 fill its queue";
    asio::co_spawn(io, take(stuck, 1, seen_stuck), asio::detached);
    run_ready();
    EXPECT_EQ(sent, 9);
    EXPECT_EQ(left_behind, 1u);
    EXPECT_EQ(seen_reader.back(), "m8");
    EXPECT_EQ(seen_stuck.back(), "m6");
}

TEST(Broadcast, ClosesWhenTheLastSenderCopyGoes) {
    asio::io_context io;
    std::optional<BroadcastReceiver> rx;
    std::vector<std::string> seen;
    {
        BroadcastSender tx(4);
        BroadcastSender copy = tx;
        rx.emplace(tx.subscribe());
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto item = co_await rx->recv();
                if (auto* s = std::get_if<std::string>(&item)) seen.push_back(*s);
                else break;
            }
            seen.push_back("closed");
        }, asio::detached);
        tx.send("a");
        {
            BroadcastSender gone = std::move(tx);  // a moved-from sender is no copy
        }
        io.poll();
        EXPECT_EQ(seen, (std::vector<std::string>{"a"})) << "one copy is still there";
        copy.send("b");
    }
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "closed"}));
}

TEST(Task, AbortCancelsTheWait) {
    asio::io_context io;
    BroadcastSender tx(4);
    bool cancelled = false;
    auto waits = [](BroadcastSender tx, bool& cancelled) -> asio::awaitable<void> {
        auto rx = tx.subscribe();
        try {
            co_await rx.recv();
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
    };
    auto handle = spawn(io.get_executor(), "tavik::test", waits(tx, cancelled));
    io.poll();
    EXPECT_FALSE(handle.finished());
    // Whoever stops the task learns when it has really ended; a late waiter resumes at once.
    std::vector<std::string> order;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await handle.abort_and_wait();
        order.push_back(cancelled ? "stopped after the task ended" : "stopped too early");
        co_await handle.wait();
        order.push_back("late waiter");
    }, asio::detached);
    io.poll();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(order, (std::vector<std::string>{"stopped after the task ended", "late waiter"}));
}

}  // namespace
}  // namespace tavik::async
