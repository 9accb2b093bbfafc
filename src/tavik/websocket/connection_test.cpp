#include "tavik/websocket/connection.hpp"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/task.hpp"
#include "tavik/gateway/agent_gateway.hpp"
#include "tavik/json/value.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::websocket {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
constexpr auto conn_tuple = asio::as_tuple(asio::use_awaitable);

// A client as the connection sees it. Writes are taken at once until `hold_after` of them have
// been taken; later ones wait for `open_gate()` (a client that stopped reading, whose buffers are
// full) or for `let_through()` (one that reads when the test says), or end when cut short or shut.
class FakeClient final : public http::WebSocket {
public:
    explicit FakeClient(asio::io_context& io) : ex_(asio::make_strand(io)), incoming_(ex_, 64), gate_(ex_) {
        gate_.expires_at(asio::steady_timer::time_point::max());
    }

    std::optional<std::size_t> hold_after;
    bool answer_close = true;  // echoes a close frame, as a client that reads does
    std::vector<std::string> written;
    std::vector<std::uint16_t> close_codes;
    std::vector<std::string> close_reasons;
    bool was_shut = false;
    std::size_t held = 0;              // writes that had to wait at the gate
    std::function<void()> on_written;  // after each write taken

    void push_text(std::string text) { push({http::WsIncoming::Kind::Text, std::move(text), std::nullopt}); }
    void push(http::WsIncoming in) { (void)incoming_.try_send(error_code{}, std::move(in)); }
    void open_gate() {
        gate_open_ = true;
        release();
    }
    void let_through(std::size_t writes) {
        *hold_after += writes;
        release();
    }

    asio::any_io_executor executor() const override { return ex_; }
    void on_control(std::function<void(http::WsControl)>) override {}

    asio::awaitable<http::WsIncoming> read() override {
        auto [ec, in] = co_await incoming_.async_receive(conn_tuple);
        if (ec) co_return http::WsIncoming{};
        co_return std::move(in);
    }

    asio::awaitable<bool> write_text(std::string text, asio::cancellation_slot cancel) override {
        if (was_shut) co_return false;
        if (hold_after && written.size() >= *hold_after && !gate_open_) ++held;
        while (hold_after && written.size() >= *hold_after && !gate_open_) {
            const std::uint64_t releases = releases_;
            (void)co_await gate_.async_wait(asio::bind_cancellation_slot(cancel, conn_tuple));
            if (releases_ == releases || was_shut) co_return false;  // cut short, or shut
        }
        written.push_back(std::move(text));
        if (on_written) on_written();
        co_return true;
    }

    asio::awaitable<bool> close(std::uint16_t code, std::string reason, asio::cancellation_slot cancel) override {
        close_codes.push_back(code);
        close_reasons.push_back(std::move(reason));
        if (answer_close) {
            push({http::WsIncoming::Kind::Close, {}, code});
            co_return true;
        }
        (void)co_await gate_.async_wait(asio::bind_cancellation_slot(cancel, conn_tuple));
        co_return false;
    }

    void shut() override {
        was_shut = true;
        gate_.cancel();
        incoming_.close();
    }

private:
    void release() {
        ++releases_;
        gate_.cancel();
    }

    asio::any_io_executor ex_;
    asio::experimental::channel<void(error_code, http::WsIncoming)> incoming_;
    asio::steady_timer gate_;
    bool gate_open_ = false;
    std::uint64_t releases_ = 0;
};

// An agent that prints `lines` lines of about 1 KiB as fast as the event queue takes them, after
// taking `accept_delay` to accept the task (while the gateway lock is held).
class BurstBackend final : public gateway::AgentBackend {
public:
    BurstBackend(std::size_t lines, std::chrono::milliseconds accept_delay)
        : lines_(lines), accept_delay_(accept_delay) {}

    const std::string& id() const override { return id_; }
    gateway::AgentCapabilities capabilities() const override { return {}; }
    asio::awaitable<Result<void>> start() override {
        running_ = true;
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> stop() override {
        running_ = false;
        co_return Result<void>{};
    }
    bool is_running() const override { return running_; }
    asio::awaitable<Result<gateway::EventReceiver>> submit_task(gateway::AgentTask) override {
        auto ex = co_await asio::this_coro::executor;
        if (accept_delay_ > 0ms) {
            asio::steady_timer wait(ex, accept_delay_);
            co_await wait.async_wait(conn_tuple);
        }
        auto [tx, rx] = async::make_queue<records::AgentEvent>(ex, 100);
        async::spawn(ex, "tavik::test", produce(std::move(tx), lines_));
        co_return std::move(rx);
    }
    asio::awaitable<Result<void>> cancel_task(memory::Uuid) override { co_return Result<void>{}; }

private:
    // Outside the coroutine (HACKING.md, coroutine rule 4).
    static std::string line(std::size_t i) { return fmt::format("{:05} {}", i, std::string(1000, 'x')); }

    static asio::awaitable<void> produce(gateway::EventSender tx, std::size_t lines) {
        for (std::size_t i = 0; i < lines; ++i) {
            auto event = records::AgentEvent::text_delta(line(i));
            if (!co_await tx.send(std::move(event))) co_return;
        }
        auto done = records::AgentEvent::of(records::AgentEventKind::TaskCompleted, json::Value{{"exit_code", 0}});
        (void)co_await tx.send(std::move(done));
    }

    std::string id_ = "burst";
    std::size_t lines_;
    std::chrono::milliseconds accept_delay_;
    bool running_ = false;
};

// Polls `done` until it holds or a generous limit has passed.
template <class F>
asio::awaitable<bool> eventually(F done) {
    asio::steady_timer step(co_await asio::this_coro::executor);
    for (int i = 0; i < 6000 && !done(); ++i) {
        step.expires_after(5ms);
        co_await step.async_wait(conn_tuple);
    }
    co_return done();
}

class WsConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_)); }

    void add_burst_backend(std::size_t lines, std::chrono::milliseconds accept_delay = 0ms) {
        auto gw = std::make_shared<gateway::AgentGateway>();
        gw->register_backend(std::make_unique<BurstBackend>(lines, accept_delay));
        auto started = test_support::run_task(io_, gw->start_agent("burst"));
        ASSERT_TRUE(started);
        *state_->gateway().try_lock().value() = gw;
    }

    // Runs the connection of `client`; `done` is set once it has returned.
    void connect(const std::shared_ptr<FakeClient>& client, bool& done, ConnectionOptions options) {
        asio::co_spawn(
            client->executor(),
            run_ws_connection(client, state_->events(), state_->events().subscribe(), state_, link_, options),
            [&done](std::exception_ptr) { done = true; });
    }

    asio::awaitable<bool> subscribed(std::size_t n) {
        co_return co_await eventually([&] { return state_->events().receiver_count() == n; });
    }

    test_support::PrivateHome home_;
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<link::LinkState> link_ = std::make_shared<link::LinkState>();
};

// Which text_delta lines a client got, in the order it got them.
std::vector<int> delta_lines(const std::vector<std::string>& frames) {
    std::vector<int> lines;
    for (const auto& f : frames) {
        auto v = json::parse_value(f);
        if (!v || !(*v)["event"].is_object() || (*v)["event"]["event"] != "text_delta") continue;
        lines.push_back(std::stoi((*v)["event"]["data"].get<std::string>().substr(0, 5)));
    }
    return lines;
}

TEST_F(WsConnectionTest, ClientThatStopsReadingIsCutWhileReaderGetsEveryLine) {
    constexpr std::size_t kLines = 20'000;
    ASSERT_NO_FATAL_FAILURE(add_burst_backend(kLines));
    test_support::LogCapture log;
    auto reader = std::make_shared<FakeClient>(io_);
    auto stuck = std::make_shared<FakeClient>(io_);
    stuck->hold_after = 4;  // a few frames fit its buffers, then it takes nothing more
    stuck->answer_close = false;
    bool reader_done = false, stuck_done = false;
    const ConnectionOptions options{200ms, 100ms};
    connect(reader, reader_done, options);
    connect(stuck, stuck_done, options);

    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(2));
        reader->push_text(R"({"type":"task","agent":"burst","content":"x"})");
        // task_submitted, every line, task_completed
        EXPECT_TRUE(co_await eventually([&] { return reader->written.size() >= kLines + 2; }));
        EXPECT_TRUE(co_await eventually([&] { return stuck_done; }));
        reader->push({http::WsIncoming::Kind::Close, {}, 1000});
        EXPECT_TRUE(co_await eventually([&] { return reader_done && state_->events().receiver_count() == 0; }));
    };
    test_support::run_task(io_, scenario());

    std::vector<int> expected(kLines);
    for (std::size_t i = 0; i < kLines; ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(delta_lines(reader->written), expected);
    EXPECT_EQ(stuck->written.size(), 4u);
    EXPECT_EQ(stuck->close_codes, std::vector<std::uint16_t>{1008});
    EXPECT_EQ(stuck->close_reasons, std::vector<std::string>{std::string(kWriteLimitReason)});
    EXPECT_TRUE(stuck->was_shut);
    const std::string out = log.finish();
    EXPECT_NE(out.find("ws client took no frame within the write limit, closing"), std::string::npos) << out;
    const auto sender = out.find("client sender completed");
    ASSERT_NE(sender, std::string::npos) << out;
    EXPECT_NE(out.find("client disconnected", sender), std::string::npos);
    EXPECT_NE(out.find("client receiver completed"), std::string::npos);
}

// The client that stops reading keeps its connection for as long as the write limit allows; the
// reader does not wait for it.
TEST_F(WsConnectionTest, ReaderIsNotHeldBackByAClientThatStopsReading) {
    constexpr std::size_t kLines = 20'000;  // more than its queue holds
    ASSERT_NO_FATAL_FAILURE(add_burst_backend(kLines));
    test_support::LogCapture log;
    auto reader = std::make_shared<FakeClient>(io_);
    auto stuck = std::make_shared<FakeClient>(io_);
    stuck->hold_after = 4;
    bool reader_done = false, stuck_done = false;
    connect(reader, reader_done, ConnectionOptions{60s, 100ms});
    connect(stuck, stuck_done, ConnectionOptions{60s, 100ms});

    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(2));
        reader->push_text(R"({"type":"task","agent":"burst","content":"x"})");
        EXPECT_TRUE(co_await eventually([&] { return reader->written.size() >= kLines + 2; }));
        EXPECT_FALSE(stuck_done);
        EXPECT_EQ(stuck->written.size(), 4u);
        // It reads again: what its queue still holds follows, the task's end included.
        stuck->open_gate();
        EXPECT_TRUE(co_await eventually([&] {
            return !stuck->written.empty() && stuck->written.back().find("task_completed") != std::string::npos;
        }));
        for (const auto& client : {reader, stuck}) client->push({http::WsIncoming::Kind::Close, {}, 1000});
        EXPECT_TRUE(co_await eventually([&] { return reader_done && stuck_done; }));
    };
    test_support::run_task(io_, scenario());

    std::vector<int> expected(kLines);
    for (std::size_t i = 0; i < kLines; ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(delta_lines(reader->written), expected);
    const std::vector<int> got = delta_lines(stuck->written);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0);
    EXPECT_EQ(got.back(), static_cast<int>(kLines) - 1);
    EXPECT_LT(got.size(), kLines) << "it lost the frames its queue could not hold";
    std::size_t largest = 0;
    for (const auto& frame : reader->written) largest = std::max(largest, frame.size());
    EXPECT_GE(got.size(), state::AppState::kEventQueueBytes / (largest + async::BroadcastSender::kMessageOverhead))
        << "but not what it could";
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end())
        << "what it got came once each, in order";
    const std::string out = log.finish();
    EXPECT_NE(out.find("ws clients left behind by a task's events"), std::string::npos) << out;
    EXPECT_NE(out.find("ws client fell behind the event broadcast, frames lost"), std::string::npos) << out;
    EXPECT_EQ(out.find("write limit"), std::string::npos) << out;
}

// A client that keeps taking frames, but far fewer than another, does not set the task's pace:
// the fast one has every line while the slow one is still near the start, and as its queue held
// the whole task, the slow one loses nothing either.
TEST_F(WsConnectionTest, ASlowReaderHoldsBackOnlyItself) {
    constexpr std::size_t kLines = 2'000;
    ASSERT_NO_FATAL_FAILURE(add_burst_backend(kLines));
    test_support::LogCapture log;
    auto fast = std::make_shared<FakeClient>(io_);
    auto slow = std::make_shared<FakeClient>(io_);
    slow->hold_after = 0;
    fast->on_written = [&] {  // one frame for the slow client per hundred for the fast one
        if (fast->written.size() % 100 == 0) slow->let_through(1);
    };
    bool fast_done = false, slow_done = false;
    connect(fast, fast_done, ConnectionOptions{60s, 100ms});
    connect(slow, slow_done, ConnectionOptions{60s, 100ms});

    std::size_t slow_when_fast_completed = 0;
    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(2));
        fast->push_text(R"({"type":"task","agent":"burst","content":"x"})");
        EXPECT_TRUE(co_await eventually([&] {
            return !fast->written.empty() && fast->written.back().find("task_completed") != std::string::npos;
        }));
        slow_when_fast_completed = slow->written.size();
        slow->open_gate();
        EXPECT_TRUE(co_await eventually([&] { return slow->written.size() == fast->written.size(); }));
        for (const auto& client : {fast, slow}) client->push({http::WsIncoming::Kind::Close, {}, 1000});
        EXPECT_TRUE(co_await eventually([&] { return fast_done && slow_done; }));
    };
    test_support::run_task(io_, scenario());

    std::vector<int> expected(kLines);
    for (std::size_t i = 0; i < kLines; ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(delta_lines(fast->written), expected);
    EXPECT_LE(slow_when_fast_completed, fast->written.size() / 100);
    EXPECT_EQ(slow->written, fast->written);
    const std::string out = log.finish();
    EXPECT_EQ(out.find("left behind"), std::string::npos) << out;
    EXPECT_EQ(out.find("fell behind"), std::string::npos) << out;
}

TEST_F(WsConnectionTest, ClientThatFallsBehindTheBroadcastLosesItsOldestFrames) {
    test_support::LogCapture log;
    auto slow = std::make_shared<FakeClient>(io_);
    slow->hold_after = 0;  // the first write waits until more than the broadcast holds was sent
    bool done = false;
    connect(slow, done, ConnectionOptions{60s, 100ms});

    // Frames that each cost 1 KiB of the queue, so that it holds a whole number of them.
    constexpr std::size_t kFrameCost = 1024;
    constexpr std::size_t kFits = state::AppState::kEventQueueBytes / kFrameCost;
    auto frame = [](std::size_t n) {
        const std::string head = R"({"n":)" + std::to_string(n) + R"(,"pad":")";
        return head + std::string(kFrameCost - async::BroadcastSender::kMessageOverhead - head.size() - 2, 'x') + "\"}";
    };
    std::vector<std::string> expected{frame(0)};
    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(1));
        (void)state_->events().send(frame(0));
        EXPECT_TRUE(co_await eventually([&] { return slow->held == 1; }));
        // While that write waits, one more than its queue holds goes past the client.
        // The client is told of its loss before the first frame after it.
        expected.push_back(R"({"missed":1,"type":"frames_missed"})");
        for (std::size_t i = 1; i <= kFits + 1; ++i) {
            if (i > 1) expected.push_back(frame(i));
            (void)state_->events().send(frame(i));
        }
        slow->open_gate();
        EXPECT_TRUE(co_await eventually([&] { return slow->written.size() == expected.size(); }));
        EXPECT_FALSE(done) << "the connection stays";
        slow->push({http::WsIncoming::Kind::Close, {}, 1000});
        EXPECT_TRUE(co_await eventually([&] { return done; }));
    };
    test_support::run_task(io_, scenario());

    ASSERT_EQ(frame(1).size() + async::BroadcastSender::kMessageOverhead, kFrameCost);
    EXPECT_EQ(slow->written, expected);
    const std::string out = log.finish();
    EXPECT_NE(out.find("ws client fell behind the event broadcast, frames lost"), std::string::npos) << out;
    EXPECT_NE(out.find("missed=1"), std::string::npos) << out;
    EXPECT_NE(out.find("client receiver completed"), std::string::npos) << out;
}

// The write limit is each write's own: a client that takes every frame a while after it was
// written, but well within the limit, keeps its connection for far longer than the limit.
TEST_F(WsConnectionTest, TheWriteLimitIsEachWritesOwn) {
    test_support::LogCapture log;
    auto client = std::make_shared<FakeClient>(io_);
    client->hold_after = 0;  // each write waits until the test lets it through
    bool done = false;
    connect(client, done, ConnectionOptions{400ms, 100ms});
    constexpr std::size_t kFrames = 15;  // each held 40 ms: the last goes well past the limit
    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(1));
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::size_t i = 0; i < kFrames; ++i) {
            (void)state_->events().send("frame " + std::to_string(i));
            EXPECT_TRUE(co_await eventually([&] { return client->held == i + 1; }));
            pause.expires_after(40ms);
            (void)co_await pause.async_wait(conn_tuple);
            client->let_through(1);
            EXPECT_TRUE(co_await eventually([&] { return client->written.size() == i + 1; }));
        }
        EXPECT_FALSE(done) << "the connection stays";
        client->push({http::WsIncoming::Kind::Close, {}, 1000});
        EXPECT_TRUE(co_await eventually([&] { return done; }));
    };
    test_support::run_task(io_, scenario());

    EXPECT_EQ(client->written.size(), kFrames);
    const std::string out = log.finish();
    EXPECT_EQ(out.find("write limit"), std::string::npos) << out;
}

TEST_F(WsConnectionTest, MessagesOfOneClientAreHandledInArrivalOrder) {
    // The task takes a while to be accepted; the message behind it waits for it.
    ASSERT_NO_FATAL_FAILURE(add_burst_backend(1, 150ms));
    auto client = std::make_shared<FakeClient>(io_);
    bool done = false;
    connect(client, done, ConnectionOptions{});

    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(1));
        client->push_text(R"({"type":"task","agent":"burst","content":"x"})");
        client->push_text("not json");
        EXPECT_TRUE(co_await eventually([&] { return client->written.size() >= 4; }));
        client->push({http::WsIncoming::Kind::End, {}, std::nullopt});
        EXPECT_TRUE(co_await eventually([&] { return done; }));
    };
    test_support::run_task(io_, scenario());

    // The agent's own events may come at any time; "task_submitted", the end of the first
    // message's handling, comes before the error frame of the second.
    ASSERT_EQ(client->written.size(), 4u);
    std::vector<std::string> ours;
    for (const auto& text : client->written) {
        auto frame = json::parse_value(text);
        ASSERT_TRUE(frame);
        if ((*frame)["type"] == "error")
            ours.push_back("error");
        else if ((*frame)["event"] == "task_submitted")
            ours.push_back("task_submitted");
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"task_submitted", "error"}));
}

TEST_F(WsConnectionTest, ClientCloseStopsTheForwarderAndReleasesItsSubscription) {
    auto client = std::make_shared<FakeClient>(io_);
    bool done = false;
    connect(client, done, ConnectionOptions{});
    auto scenario = [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await subscribed(1));
        client->push({http::WsIncoming::Kind::Close, {}, 1000});
        // Nothing is published: the forwarder must be stopped, not left for the next frame.
        EXPECT_TRUE(co_await eventually([&] { return done && state_->events().receiver_count() == 0; }));
    };
    test_support::run_task(io_, scenario());
    EXPECT_TRUE(client->was_shut);
}

TEST(WsFrameOp, TypeOfJsonObjectsOnly) {
    struct Case {
        std::string_view text;
        std::string_view op;
    };
    const Case cases[] = {
        {R"({"type":"task"})", "task"}, {R"({"type":5})", "<unknown>"}, {R"({"kind":"task"})", "<unknown>"},
        {R"(["task"])", "<unknown>"},   {"not json", "<unknown>"},      {R"({"type":""})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_op(c.text), c.op) << c.text;
}

}  // namespace
}  // namespace tavik::websocket
