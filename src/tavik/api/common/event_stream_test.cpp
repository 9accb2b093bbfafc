#include "tavik/api/common/event_stream.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/api/common/reply_builders.hpp"
#include "tavik/test_support/api_request.hpp"

namespace tavik::api {
namespace {

namespace asio = boost::asio;

TEST(ApiEventStream, Framing) {
    EXPECT_EQ(format_sse({"COMPLETED", "{\"a\":1}"}), "event: COMPLETED\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(format_sse({std::nullopt, "x"}), "data: x\n\n");
    EXPECT_EQ(format_sse({"e", "one\ntwo\r\nthree\rfour"}),
              "event: e\ndata: one\ndata: two\ndata: three\ndata: four\n\n");
    EXPECT_EQ(format_sse({"e", ""}), "event: e\ndata: \n\n");
}

// Collects every chunk of a stream body until it ends.
asio::awaitable<std::vector<std::string>> drain(std::shared_ptr<http::StreamBody> body) {
    std::vector<std::string> out;
    while (auto chunk = co_await body->next()) out.push_back(std::move(*chunk));
    co_return out;
}

std::string joined(const std::vector<std::string>& chunks) {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
}

TEST(ApiEventStream, KeepAliveFillsSilenceAndEndsWithTheSource) {
    int step = 0;
    SseSource source = [&step]() -> asio::awaitable<std::optional<SseEvent>> {
        ++step;
        if (step == 1) co_return SseEvent{"first", "1"};
        if (step == 2) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await t.async_wait(asio::use_awaitable);
            co_return SseEvent{"second", "2"};
        }
        co_return std::nullopt;
    };
    http::Response res = event_stream(source, std::chrono::milliseconds(20));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    EXPECT_EQ(res.header("cache-control"), "no-cache");
    // Handed over, so the stream (and its pump task) ends while its loop still exists.
    auto chunks = test_support::run(drain(std::move(res.stream)));
    ASSERT_GE(chunks.size(), 4u);
    EXPECT_EQ(chunks.front(), "event: first\ndata: 1\n\n");
    EXPECT_EQ(chunks.back(), "event: second\ndata: 2\n\n");
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], ":\n\n");
}

// Keep-alive frames fill waits that last the interval, not the time since the last of them: a
// stream whose frames come more often than the interval never carries one, however long it runs.
TEST(ApiEventStream, FramesComingMoreOftenThanTheIntervalGetNoKeepAlive) {
    int sent = 0;
    SseSource source = [&sent]() -> asio::awaitable<std::optional<SseEvent>> {
        if (sent == 60) co_return std::nullopt;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        co_return SseEvent{std::nullopt, std::to_string(sent++)};
    };
    auto chunks = test_support::run(drain(event_stream(source, std::chrono::milliseconds(200)).stream));
    std::string expected;
    for (int i = 0; i < 60; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    EXPECT_EQ(joined(chunks), expected);
}

// A frame source whose producer is a thread of its own: every frame arrives, in order, however
// the takes and the wake-ups interleave with the pushes.
class ThreadFrames final : public SseFrameSource {
public:
    explicit ThreadFrames(int count) : count_(count) {}
    ~ThreadFrames() override {
        if (producer_.joinable()) producer_.join();
    }

    void start(const asio::any_io_executor&, std::function<void()> ring) override {
        ring_ = std::move(ring);
        producer_ = std::thread([this] {
            for (int i = 0; i <= count_; ++i) {
                std::unique_lock lock(mu_);
                if (i == count_)
                    ended_ = true;
                else
                    frames_.push_back(format_sse({std::nullopt, std::to_string(i)}));
                const bool wake = std::exchange(waiting_, false);
                lock.unlock();
                if (wake) ring_();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    }

    Take take(std::string& out, std::size_t max_bytes) override {
        std::lock_guard lock(mu_);
        if (frames_.empty()) {
            if (ended_) return Take::Ended;
            waiting_ = true;
            return Take::None;
        }
        while (!frames_.empty() && out.size() < max_bytes) {
            out += frames_.front();
            frames_.pop_front();
        }
        return Take::Some;
    }

private:
    int count_;
    std::function<void()> ring_;
    std::thread producer_;
    std::mutex mu_;
    std::deque<std::string> frames_;
    bool ended_ = false;
    bool waiting_ = false;
};

TEST(ApiEventStream, FramesFromAnotherThreadAllArriveInOrder) {
    constexpr int kFrames = 20000;
    auto chunks = test_support::run(
        drain(event_stream(std::make_shared<ThreadFrames>(kFrames), std::chrono::milliseconds(50)).stream));
    std::string expected;
    for (int i = 0; i < kFrames; ++i) expected += "data: " + std::to_string(i) + "\n\n";
    std::string all;
    for (const auto& c : chunks)
        if (c != kSseKeepAliveFrame) all += c;
    EXPECT_EQ(all, expected);
}

// A producer beside the writer on its thread that hands over one frame per turn of the loop, as
// the chat relay does with its bounded queue. More makes the writer give it its turn and take
// again, so what it has ready leaves in one write, not one per hand-over; a producer that ends
// after a More still has the frames taken before go out, then the end.
class TurnFrames final : public SseFrameSource {
public:
    TurnFrames(int turns, bool last_turn_ends) : left_(turns), last_turn_ends_(last_turn_ends) {}
    void start(const asio::any_io_executor& ex, std::function<void()>) override { ex_ = ex; }
    Take take(std::string& out, std::size_t) override {
        if (ready_.empty()) return ended_ ? Take::Ended : Take::None;
        out += std::exchange(ready_, {});
        if (left_ == 0) return Take::Some;
        asio::post(ex_, [this] {
            if (--left_ == 0 && last_turn_ends_)
                ended_ = true;
            else
                ready_ = format_sse({std::nullopt, std::to_string(++sent_)});
            if (left_ == 0 && !last_turn_ends_) ended_ = true;
        });
        return Take::More;
    }

private:
    asio::any_io_executor ex_;
    int left_;
    const bool last_turn_ends_;
    int sent_ = 0;
    bool ended_ = false;
    std::string ready_ = format_sse({std::nullopt, "0"});
};

TEST(ApiEventStream, WhatAProducerHasReadyAfterMoreLeavesInOneWrite) {
    struct Case {
        bool last_turn_ends;
        std::string frames;
    };
    for (const Case& c : {Case{false, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\n"},
                          Case{true, "data: 0\n\ndata: 1\n\ndata: 2\n\n"}}) {
        auto chunks = test_support::run(
            drain(event_stream(std::make_shared<TurnFrames>(3, c.last_turn_ends), std::chrono::seconds(10)).stream));
        EXPECT_EQ(chunks, std::vector<std::string>{c.frames}) << "last turn ends: " << c.last_turn_ends;
    }
}

// A run's stream: the history first, then the live events; an event that cannot be written is
// passed over and the stream goes on.
TEST(ApiEventStream, RunStepsReplayTheHistoryThenTheLiveEvents) {
    std::deque<int> live = {10, 11};
    auto run_stream = run_sse_stream_next<int>(
        {1, 2},
        [&live]() -> asio::awaitable<std::optional<int>> {
            if (live.empty()) co_return std::nullopt;
            int v = live.front();
            live.pop_front();
            co_return v;
        },
        [](int v) -> Result<std::string> {
            if (v == 11) return fail("cannot write");
            return std::to_string(v);
        });
    auto chunks = test_support::run(drain(event_stream(run_stream, std::chrono::seconds(10)).stream));
    EXPECT_EQ(joined(chunks), "data: 1\n\ndata: 2\n\ndata: 10\n\n");
}

}  // namespace
}  // namespace tavik::api
