#include "tavik/async/loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The loops that next_loop hands out, once `want` of them run (or the time is up).
std::set<asio::io_context*> loops_seen(Loop& home, std::size_t want) {
    std::set<asio::io_context*> seen;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (seen.size() < want && std::chrono::steady_clock::now() < limit) {
        seen.insert(&next_loop(home));
        if (seen.size() < want) std::this_thread::sleep_for(1ms);
    }
    return seen;
}

std::thread::id thread_of(asio::io_context& loop) {
    std::promise<std::thread::id> id;
    asio::post(loop, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

// start() starts the first thread only, and each starts the next; every loop is then handed out
// in turn and runs on a thread of its own, none of them the home loop's runner. A second start()
// adds nothing.
TEST(LoopThreads, EveryLoopRunsOnItsOwnThreadAndTakesItsTurn) {
    constexpr unsigned kOthers = 3;
    Loop home(1);
    LoopThreads loops(home, kOthers);
    EXPECT_EQ(&next_loop(home), &home) << "only the home loop before the start";
    loops.start();
    loops.start();
    const auto seen = loops_seen(home, kOthers + 1);
    ASSERT_EQ(seen.size(), kOthers + 1);
    std::set<asio::io_context*> later;
    for (unsigned i = 0; i < 8 * (kOthers + 1); ++i) later.insert(&next_loop(home));
    EXPECT_EQ(later, seen) << "a second start added a loop";

    std::set<std::thread::id> threads;
    for (asio::io_context* loop : seen)
        if (loop != &home) {
            const auto id = thread_of(*loop);
            EXPECT_EQ(thread_of(*loop), id) << "a loop moved between threads";
            threads.insert(id);
        }
    EXPECT_EQ(threads.size(), kOthers);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    std::map<asio::io_context*, int> turns;
    for (unsigned i = 0; i < 4 * (kOthers + 1); ++i) ++turns[&next_loop(home)];
    for (const auto& [loop, n] : turns) EXPECT_EQ(n, 4);
}

// What is one per program lives on the home loop, whichever loop asks; a context that is no
// runtime's loop is its own home. A loop is known through a strand of it as well.
TEST(LoopThreads, EveryLoopKnowsItsHomeAndItself) {
    Loop home(1);
    LoopThreads loops(home, 2);
    loops.start();
    for (asio::io_context* loop : loops_seen(home, 3)) {
        const asio::any_io_executor strand = asio::make_strand(loop->get_executor());
        EXPECT_EQ(&home_context(loop->get_executor()), &home);
        EXPECT_EQ(&home_context(strand), &home);
        EXPECT_EQ(loop_of(loop->get_executor()), loop);
        EXPECT_EQ(loop_of(strand), loop);
    }
    asio::io_context alone;
    EXPECT_EQ(&home_context(alone.get_executor()), &alone);
    EXPECT_EQ(&next_loop(alone), &alone);
    EXPECT_EQ(loop_of(alone.get_executor()), &alone);
    asio::thread_pool pool(1);
    EXPECT_EQ(loop_of(pool.get_executor()), nullptr);
}

// Once stopped (or joined before the start) no thread starts: a runtime that has ended keeps no
// thread behind.
TEST(LoopThreads, NoThreadStartsOnceStopped) {
    Loop home(1);
    LoopThreads loops(home, 2);
    loops.stop();
    loops.start();
    loops.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(&next_loop(home), &home);
}

// Work still pending when the runtime ends may own objects of other loops (a connection's
// coroutine holds a timer of the home loop, the home loop a timer of a connection's loop): every
// loop's pending work goes before any loop's services do.
TEST(LoopThreads, PendingWorkThatHoldsObjectsOfOtherLoopsIsDestroyedSafely) {
    auto home = std::make_unique<Loop>(1);
    auto loops = std::make_unique<LoopThreads>(*home, 2);
    loops->start();
    const auto seen = loops_seen(*home, 3);
    ASSERT_EQ(seen.size(), 3u);
    std::vector<asio::io_context*> all(seen.begin(), seen.end());
    std::atomic<int> parked{0};
    for (std::size_t i = 0; i < all.size(); ++i) {
        asio::io_context& here = *all[i];
        asio::io_context& there = *all[(i + 1) % all.size()];
        asio::post(here, [&here, &there, &parked] {
            auto timer = std::make_shared<asio::steady_timer>(there, std::chrono::hours(1));
            // Pending on `here`'s loop, waiting on `there`'s timer: destroyed only at shutdown.
            timer->async_wait(asio::bind_executor(here, [timer](boost::system::error_code) {}));
            ++parked;
        });
    }
    std::thread runner([&] { home->run_for(200ms); });
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (parked < 3 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    runner.join();
    EXPECT_EQ(parked, 3);
    loops.reset();  // stops, joins and destroys the pending waits; ASan would see a stale service
    home.reset();
}

}  // namespace
}  // namespace tavik::async
