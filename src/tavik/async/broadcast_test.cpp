#include "tavik/async/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <thread>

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
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) {
                auto item = co_await rx.recv();
                if (auto* s = std::get_if<std::string>(&item))
                    seen.push_back(*s);
                else if (auto* l = std::get_if<Lagged>(&item))
                    seen.push_back("lagged " + std::to_string(l->missed));
                else
                    seen.push_back("closed");
            }
        },
        asio::detached);
    io.poll();
    tx.send("a");
    io.poll();
    tx.send("b");
    tx.send("c");
    tx.send("d");  // capacity 2: "b" falls out before the receiver runs
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "lagged 1", "c", "d"}));
}

// A batch as text: its texts joined by "+", "lagged N" for a loss, "closed" at the end.
std::string described(const BroadcastBatch& batch) {
    if (const auto* texts = std::get_if<std::vector<std::string>>(&batch)) {
        std::string joined;
        for (const auto& t : *texts) joined += (joined.empty() ? "" : "+") + t;
        return joined;
    }
    if (const auto* l = std::get_if<Lagged>(&batch)) return "lagged " + std::to_string(l->missed);
    return "closed";
}

// What piled up comes in one take, up to the byte bound (the first text always), a loss before
// the texts after it, the end once all is taken.
TEST(Broadcast, ManyAtOnceTakesWhatIsQueuedUpToTheBound) {
    asio::io_context io;
    BroadcastSender tx(4);
    auto rx = tx.subscribe();
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (true) {
                auto batch = co_await rx.recv_many(5);
                seen.push_back(described(batch));
                if (std::holds_alternative<Closed>(batch)) co_return;
            }
        },
        asio::detached);
    io.poll();
    tx.send("a");
    io.poll();  // taken as soon as it comes
    for (const char* m : {"bb", "cc", "d", "toolong"}) tx.send(m);
    io.poll();  // 5 bytes at most: "bb" "cc" "d" together, then the long one alone
    for (const char* m : {"e", "f", "g", "h", "i"}) tx.send(m);  // capacity 4: "e" falls out
    tx.close();
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "bb+cc+d", "toolong", "lagged 1", "f+g+h+i", "closed"}));
}

// Collects what `rx` yields, `n` items, as texts ("lagged N" for a loss).
asio::awaitable<void> take(BroadcastReceiver& rx, int n, std::vector<std::string>& seen) {
    for (int i = 0; i < n; ++i) {
        auto item = co_await rx.recv();
        if (auto* s = std::get_if<std::string>(&item))
            seen.push_back(*s);
        else if (auto* l = std::get_if<Lagged>(&item))
            seen.push_back("lagged " + std::to_string(l->missed));
        else
            seen.push_back("closed");
    }
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
    return out;
}

// A take gated until a later time waits for `enough` bytes, or for half a queue, and is woken
// once for all that piled up, not once per text; a loss and what is left at the end come at
// once. Once its time has come, what is queued goes as it would without the gate.
TEST(Broadcast, AGatedTakeWaitsForEnoughBytesOrItsTime) {
    asio::io_context io;
    BroadcastSender tx(8);
    auto rx = tx.subscribe();
    std::vector<std::string> seen;
    auto not_before = std::chrono::steady_clock::now() + std::chrono::hours(1);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (true) {
                auto batch = co_await rx.recv_many(100, 6, not_before);
                seen.push_back(described(batch));
                if (std::holds_alternative<Closed>(batch)) co_return;
            }
        },
        asio::detached);
    io.poll();
    struct Step {
        std::vector<std::string> sent;
        std::vector<std::string> taken;  // by the take they wake
    };
    const Step steps[] = {
        {{"ab", "cd"}, {}},                                         // 4 bytes
        {{"ef"}, {"ab+cd+ef"}},                                     // 6: enough
        {{"1", "2", "3"}, {}},                                      // 3 of 8 messages
        {{"4"}, {"1+2+3+4"}},                                       // half the queue
        {numbered(0, 9), {"lagged 1", "m1+m2+m3+m4+m5+m6+m7+m8"}},  // woken at m3, taken after m8
        {{"x"}, {}},
    };
    for (const Step& step : steps) {
        seen.clear();
        for (const auto& m : step.sent) (void)tx.send(m);
        io.poll();
        EXPECT_EQ(seen, step.taken) << step.sent.front();
    }
    tx.close();
    io.poll();
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "closed"})) << "what is left goes at the end";

    // The gate's time: a text that came before it goes once it has passed, and one after it at once.
    BroadcastSender tx2(8);
    auto rx2 = tx2.subscribe();
    std::vector<std::string> seen2;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::array<std::chrono::steady_clock::time_point, 2> gates{
                std::chrono::steady_clock::now() + std::chrono::milliseconds(20), {}};
            for (const auto gate : gates) {
                auto batch = co_await rx2.recv_many(100, 1000, gate);
                for (auto& t : std::get<std::vector<std::string>>(batch)) seen2.push_back(t);
            }
        },
        asio::detached);
    io.restart();
    io.poll();
    (void)tx2.send("early");
    io.poll();
    EXPECT_TRUE(seen2.empty());
    while (seen2.empty() && io.run_one_for(std::chrono::seconds(10)) > 0) {
    }
    EXPECT_EQ(seen2, std::vector<std::string>{"early"});
    (void)tx2.send("late");
    io.poll();
    EXPECT_EQ(seen2, (std::vector<std::string>{"early", "late"}));
}

// Sends m<from> .. m<to - 1> with `send_when_room`, counting what went out and who was left behind.
struct Producer {
    BroadcastSender& tx;
    int sent = 0;
    std::size_t left_behind = 0;

    void run(asio::io_context& io, int from, int to, std::chrono::milliseconds patience) {
        asio::co_spawn(
            io,
            [this, from, to, patience]() -> asio::awaitable<void> {
                for (int i = from; i < to; ++i) {
                    left_behind += co_await tx.send_when_room("m" + std::to_string(i), patience);
                    ++sent;
                }
            },
            asio::detached);
    }
};

void run_ready(asio::io_context& io) {  // the context may have run out of work before
    io.restart();
    io.poll();
}

TEST(Broadcast, SendWhenRoomGoesAtThePaceOfTheReceiverLeastBehind) {
    asio::io_context io;
    BroadcastSender tx(2);
    auto fast = tx.subscribe();
    std::optional<BroadcastReceiver> slow(tx.subscribe());
    Producer producer{tx};
    std::vector<std::string> seen_fast, seen_slow;
    producer.run(io, 0, 50, std::chrono::hours(1));
    asio::co_spawn(io, take(fast, 50, seen_fast), asio::detached);
    run_ready(io);
    EXPECT_EQ(producer.sent, 50) << "the slow receiver, which took nothing, held nobody up";
    EXPECT_EQ(seen_fast, numbered(0, 50));
    EXPECT_EQ(producer.left_behind, 1u) << "the slow one, once";
    asio::co_spawn(io, take(*slow, 3, seen_slow), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen_slow, (std::vector<std::string>{"lagged 48", "m48", "m49"})) << "it lost from its own queue";

    // Now the fast one stops and the slow one, caught up, sets the pace.
    producer.run(io, 50, 55, std::chrono::hours(1));
    run_ready(io);
    EXPECT_EQ(producer.sent, 52) << "m50 and m51 fill both queues";
    asio::co_spawn(io, take(*slow, 1, seen_slow), asio::detached);
    run_ready(io);
    EXPECT_EQ(producer.sent, 53) << "one taken by the slow one, one more sent";
    EXPECT_EQ(producer.left_behind, 2u) << "the fast one lost m50 by it";
    slow.reset();  // a receiver that is dropped holds nobody up
    run_ready(io);
    EXPECT_EQ(producer.sent, 55);
    asio::co_spawn(io, take(fast, 3, seen_fast), asio::detached);
    run_ready(io);
    EXPECT_EQ(std::vector<std::string>(seen_fast.begin() + 50, seen_fast.end()),
              (std::vector<std::string>{"lagged 3", "m53", "m54"}));
}

TEST(Broadcast, ReceiversThatOutlastThePatienceAreLeftBehindUntilTheyCatchUp) {
    asio::io_context io;
    BroadcastSender tx(2);
    BroadcastReceiver reader = tx.subscribe();
    BroadcastReceiver stuck = tx.subscribe();
    Producer producer{tx};
    std::vector<std::string> seen_reader, seen_stuck;
    producer.run(io, 0, 6, std::chrono::milliseconds(20));
    io.run();  // until it is done: with both full it waited once, for its patience
    EXPECT_EQ(producer.sent, 6);
    EXPECT_EQ(producer.left_behind, 2u);
    asio::co_spawn(io, take(reader, 3, seen_reader), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen_reader, (std::vector<std::string>{"lagged 4", "m4", "m5"}));

    // The reader has caught up, so it is waited for again; the stuck one is not.
    producer.run(io, 6, 9, std::chrono::hours(1));
    run_ready(io);
    EXPECT_EQ(producer.sent, 8) << "m6 and m7 fill the reader's queue";
    asio::co_spawn(io, take(reader, 3, seen_reader), asio::detached);
    run_ready(io);
    EXPECT_EQ(producer.sent, 9);
    EXPECT_EQ(producer.left_behind, 2u) << "nobody is left behind twice";
    EXPECT_EQ(seen_reader.back(), "m8");
    asio::co_spawn(io, take(stuck, 3, seen_stuck), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen_stuck, (std::vector<std::string>{"lagged 7", "m7", "m8"}));
}

// Whether a receiver has stopped is told by its own takes, not by how long the producer has
// waited: one that took nothing for the patience before the producer found it full is not waited
// for at all, and one that keeps taking is waited for however long that adds up to.
TEST(Broadcast, AReceiverIsLeftBehindByItsOwnSilenceNotByTheProducersWait) {
    asio::io_context io;
    constexpr auto kPatience = std::chrono::milliseconds(40);
    BroadcastSender tx(2);
    BroadcastReceiver silent = tx.subscribe();
    tx.send("m0");
    tx.send("m1");
    std::this_thread::sleep_for(kPatience + std::chrono::milliseconds(5));
    Producer producer{tx};
    producer.run(io, 2, 3, kPatience);
    run_ready(io);  // no time passes here: a producer that still waited would not have sent
    EXPECT_EQ(producer.sent, 1) << "silent for longer than the patience already";
    EXPECT_EQ(producer.left_behind, 1u);

    // A slow reader: one message every fifth of a patience, while the producer wants to send 20
    // through a queue of two, waiting four patiences in all.
    constexpr auto kLongPatience = std::chrono::milliseconds(200);
    BroadcastSender tx2(2);
    BroadcastReceiver slow = tx2.subscribe();
    Producer steady{tx2};
    steady.run(io, 0, 20, kLongPatience);
    std::vector<std::string> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (int i = 0; i < 20; ++i) {
                pause.expires_after(kLongPatience / 5);
                co_await pause.async_wait(asio::use_awaitable);
                auto item = co_await slow.recv();
                if (auto* text = std::get_if<std::string>(&item))
                    seen.push_back(*text);
                else
                    seen.push_back("lost");
            }
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(seen, numbered(0, 20)) << "taking slowly is not having stopped";
    EXPECT_EQ(steady.left_behind, 0u);
}

// For producers that send under a lock of their own: the wait sends nothing, and room for one
// message is not room for two.
TEST(Broadcast, WaitForRoomWaitsForRoomForAllItsMessagesAndSendsNothing) {
    asio::io_context io;
    BroadcastSender tx(4);
    std::optional<std::size_t> left_behind;
    auto wait = [&](std::size_t messages) {
        left_behind.reset();
        asio::co_spawn(
            io,
            [&tx, &left_behind, messages]() -> asio::awaitable<void> {
                left_behind = co_await tx.wait_for_room(messages, std::chrono::hours(1));
            },
            asio::detached);
        run_ready(io);
    };
    wait(2);
    EXPECT_EQ(left_behind, 0u) << "nobody listens: nothing to wait for";

    auto rx = tx.subscribe();
    for (const char* m : {"m0", "m1", "m2"}) tx.send(m);
    wait(1);
    EXPECT_EQ(left_behind, 0u) << "one place left";
    wait(2);
    EXPECT_FALSE(left_behind) << "one place is not room for two";
    std::vector<std::string> seen;
    asio::co_spawn(io, take(rx, 1, seen), asio::detached);
    run_ready(io);
    EXPECT_EQ(left_behind, 0u) << "a message taken made the room";
    tx.send("m3");
    tx.send("m4");
    asio::co_spawn(io, take(rx, 4, seen), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen, numbered(0, 5)) << "the waits sent nothing and nothing was lost";
}

TEST(Broadcast, AQueueBoundedInBytesHoldsWhatFitsAndAnOversizeMessageAlone) {
    asio::io_context io;
    constexpr std::size_t kCost = 10 + BroadcastSender::kMessageOverhead;  // of "m100000000" and the like
    BroadcastSender tx = BroadcastSender::bounded_in_bytes(3 * kCost);
    auto rx = tx.subscribe();
    auto message = [](int i) { return "m" + std::to_string(100'000'000 + i); };
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) (void)tx.send(message(i));
    asio::co_spawn(io, take(rx, 4, seen), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 1", message(1), message(2), message(3)}));

    const std::string big(4 * kCost, 'x');
    (void)tx.send(message(4));
    (void)tx.send(big);
    seen.clear();
    asio::co_spawn(io, take(rx, 2, seen), asio::detached);
    run_ready(io);
    EXPECT_EQ(seen, (std::vector<std::string>{"lagged 1", big})) << "larger than the bound, it still comes";

    // A producer that waits for room counts in bytes too.
    Producer producer{tx};
    producer.run(io, 0, 4, std::chrono::hours(1));
    run_ready(io);
    EXPECT_EQ(producer.sent, 3);
    seen.clear();
    asio::co_spawn(io, take(rx, 4, seen), asio::detached);
    run_ready(io);
    EXPECT_EQ(producer.sent, 4);
    EXPECT_EQ(seen, numbered(0, 4));
    EXPECT_EQ(producer.left_behind, 0u);
}

TEST(Broadcast, ClosesWhenTheLastSenderCopyGoes) {
    asio::io_context io;
    std::optional<BroadcastReceiver> rx;
    std::vector<std::string> seen;
    {
        BroadcastSender tx(4);
        BroadcastSender copy = tx;
        rx.emplace(tx.subscribe());
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto item = co_await rx->recv();
                    if (auto* s = std::get_if<std::string>(&item))
                        seen.push_back(*s);
                    else
                        break;
                }
                seen.push_back("closed");
            },
            asio::detached);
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
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await handle.abort_and_wait();
            order.push_back(cancelled ? "stopped after the task ended" : "stopped too early");
            co_await handle.wait();
            order.push_back("late waiter");
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(handle.finished());
    EXPECT_EQ(order, (std::vector<std::string>{"stopped after the task ended", "late waiter"}));
}

}  // namespace
}  // namespace tavik::async
