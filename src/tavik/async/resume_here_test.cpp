#include "tavik/async/resume_here.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace tavik::async {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Channel = asio::experimental::concurrent_channel<void(error_code, int)>;

// A waiter on a strand, woken by sends from loop threads and from a thread outside the loop:
// every value arrives in order, and each resumption runs inside the waiter's strand, never
// beside another handler of it.
TEST(ResumeHere, WaitersStayOnTheirStrandWhoeverWakesThem) {
    constexpr int kValues = 400;
    asio::io_context io(4);
    auto strand = asio::make_strand(io);
    Channel channel(io, 1);
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};

    auto waiter = [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (static_cast<int>(got.size()) < kValues) {
            auto [ec, v] = co_await channel.async_receive(co_await resume_here());
            if (ec) break;
            if (!strand.running_in_this_thread() || inside.exchange(true)) ++overlaps;
            got.push_back(v);
            // Another handler of the strand, queued while this one runs, must wait for it.
            asio::post(strand, [&] {
                if (inside.load()) ++overlaps;
            });
            inside = false;
        }
        co_return got;
    };
    auto result = asio::co_spawn(strand, waiter(), asio::use_future);

    auto sender = [&](int from, int step) -> asio::awaitable<void> {
        for (int v = from; v < kValues; v += step) {
            auto [ec] = co_await channel.async_send(error_code{}, v, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    };
    // Even values from a task of the loop, odd ones from a plain thread: one sender each, so the
    // values of each come in order.
    asio::co_spawn(io, sender(0, 2), asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    std::thread outside([&] {
        for (int v = 1; v < kValues; v += 2) {
            std::promise<void> sent;
            channel.async_send(error_code{}, v, [&](error_code) { sent.set_value(); });
            sent.get_future().wait();
        }
    });
    auto got = result.get();
    outside.join();
    io.stop();
    for (auto& t : threads) t.join();

    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
    int even = -2, odd = -1;
    for (int v : got) {
        int& last = v % 2 ? odd : even;
        EXPECT_EQ(v, last + 2) << "out of order";
        last = v;
    }
    EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace tavik::async
