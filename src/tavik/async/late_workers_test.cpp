#include "tavik/async/late_workers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every worker ends up in the loop, although start() itself starts only the first: each handler
// below holds its thread until all of them hold one, which only the full set can do. start()
// returns before the set is up; a second start() adds nothing.
TEST(LateWorkers, StartReturnsAndEveryWorkerJoinsTheLoop) {
    constexpr unsigned kCount = 4;
    asio::io_context ioc(static_cast<int>(kCount));
    auto work = asio::make_work_guard(ioc);
    std::latch all_in(kCount);
    std::mutex mu;
    std::set<std::thread::id> seen;
    for (unsigned i = 0; i < kCount; ++i)
        asio::post(ioc, [&] {
            {
                std::lock_guard lock(mu);
                seen.insert(std::this_thread::get_id());
            }
            all_in.arrive_and_wait();
        });
    {
        LateWorkers workers(ioc, kCount);
        workers.start();
        workers.start();
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!all_in.try_wait() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(all_in.try_wait()) << "fewer than " << kCount << " workers ran";
        work.reset();
    }  // stops the loop and joins
    EXPECT_EQ(seen.size(), kCount);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

// Once joined, a start starts nothing: a runtime that has ended keeps no thread behind.
TEST(LateWorkers, NoThreadStartsAfterTheJoin) {
    asio::io_context ioc(2);
    bool ran = false;
    asio::post(ioc, [&] { ran = true; });
    LateWorkers workers(ioc, 2);
    workers.join();
    workers.start();
    workers.join();
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tavik::async
