/*
 * Drives the lazy connect and the receive loop against a WebSocket peer, on the test's own thread.
 * The link's coroutines advance only while run() or pump_until() turns io_, so a test can hold a
 * caller at a chosen point. SetUp fills the client slot and installs the inbound router, the tests
 * then call ensure_seed_online, and TearDown takes the link down before the members go.
 */
#include "tavik/link/online.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tavik/link/inbound.hpp"
#include "tavik/link/lifecycle.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/ws_peer.hpp"

namespace tavik::link {
namespace online_tests {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using test_support::WsPeer;
using test_support::WsPeerFrame;
using test_support::WsPeerScript;
using OnlineClock = std::chrono::steady_clock;

// A signed-in state whose idle link client points at the test's peer, with the socket's
// durations scaled down; no heartbeat runs.
class LinkOnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        auto device = std::make_shared<seed::DeviceContext>();
        device->client_type = "CLI";
        auto created = seed::SeedClient::create(io_.get_executor(), peer_.url(), "http://127.0.0.1:1", "tok", device);
        ASSERT_TRUE(created);
        std::shared_ptr<seed::SeedClient> client = std::move(*created);
        client->durations = {milliseconds(2000), milliseconds(20), milliseconds(200), milliseconds(500),
                             milliseconds(500)};
        client->set_state(seed::LinkState::Idle);
        // The coroutine reaches its captures through this temporary closure, which works because
        // run() finishes it before the full expression ends.
        run([&]() -> asio::awaitable<void> {
            auto slot = co_await state_->seed_client()->lock();
            *slot = client;
        }());
        // Without a handler ensure_seed_online would still connect, but start no receive loop.
        link_->seed_handler().set(std::make_shared<SeedHandler>(std::nullopt, state_->events(), state_, link_));
    }
    void TearDown() override { run(disconnect_seed(state_, link_)); }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Other coroutines already spawned on io_ move on too while this one is awaited. The
        // restart is needed because a context that ran out of work stays stopped, and get()
        // rethrows what the task threw.
        auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
        io_.restart();
        while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io_.run_one_for(milliseconds(10));
        return done.get();
    }
    // The condition is checked between handlers, never inside one, so it may itself call run(), as
    // link_becomes does. False means 20 seconds went by.
    bool pump_until(const std::function<bool()>& ready) {
        io_.restart();
        const auto give_up = OnlineClock::now() + std::chrono::seconds(20);
        while (!ready()) {
            if (OnlineClock::now() > give_up) return false;
            io_.run_one_for(milliseconds(10));
        }
        return true;
    }
    // The result can be dropped: the condition comes true by itself, as long as the span stays
    // below pump_until's 20 seconds.
    void pump_for(milliseconds span) {
        const auto until = OnlineClock::now() + span;
        pump_until([&] { return OnlineClock::now() >= until; });
    }
    // The link state, once the client is free to look at (the receive loop holds it for a slice).
    std::optional<seed::LinkState> link_state() {
        return run([&]() -> asio::awaitable<std::optional<seed::LinkState>> {
            auto client = co_await state_->seed_client()->lock();
            if (!*client) co_return std::nullopt;
            co_return (*client)->state();
        }());
    }
    bool link_becomes(seed::LinkState wanted) {
        return pump_until([&] { return link_state() == wanted; });
    }
    std::size_t texts_of(const std::string& text) {
        std::size_t n = 0;
        for (const auto& f : peer_.frames()) n += f.kind == WsPeerFrame::Kind::Text && f.text == text;
        return n;
    }

    test_support::PrivateHome home_;
    WsPeer peer_;
    // Declared before state_ and link_, so destroyed after them: the client held by the state was
    // created on this context's executor.
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<LinkState> link_ = std::make_shared<LinkState>();
};

TEST_F(LinkOnlineTest, CallersAtTheSameMomentShareOneConnect) {
    test_support::CapturedLog log;
    auto first = asio::co_spawn(io_, ensure_seed_online(state_, link_), asio::use_future);
    // The first call is only queued until this run() turns io_, so both are under way together;
    // whichever gets the connect lock second finds the link online.
    auto second = run(ensure_seed_online(state_, link_));
    ASSERT_TRUE(pump_until([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second);
    EXPECT_EQ(peer_.connections(), 1u);
    EXPECT_EQ(link_state(), seed::LinkState::Online);
    EXPECT_TRUE(link_->ws_task().copy());
    EXPECT_TRUE(run(ensure_seed_online(state_, link_)));  // online: nothing more happens

    run(disconnect_seed(state_, link_));  // the loop goes first, then the socket with a close frame
    // The peer may record the close frame only after disconnect_seed has returned, hence the wait.
    ASSERT_TRUE(pump_until([&] {
        auto frames = peer_.frames();
        return !frames.empty() && frames.back().kind == WsPeerFrame::Kind::Close;
    }));
    const std::string text = log.take();
    std::size_t online_lines = 0;
    for (std::size_t at = text.find("seed WS online (lazy connect succeeded)"); at != std::string::npos;
         at = text.find("seed WS online (lazy connect succeeded)", at + 1))
        ++online_lines;
    // Three calls succeeded, but only the one that connected logs this line.
    EXPECT_EQ(online_lines, 1u);
    EXPECT_THAT(text, ::testing::HasSubstr("seed WS recv loop started"));
    EXPECT_THAT(text, ::testing::HasSubstr("disconnected from seed server"));
}

TEST_F(LinkOnlineTest, AStopBetweenTheChecksAnswersNotSignedIn) {
    // The caller passes the first check and waits for the connect lock; the stop runs meanwhile.
    auto held = link_->connect_lock().try_lock();
    ASSERT_TRUE(held);
    auto waiting = asio::co_spawn(io_, ensure_seed_online(state_, link_), asio::use_future);
    io_.restart();
    // poll() runs what is ready without waiting, which takes the caller as far as the held connect
    // lock.
    io_.poll();
    run(disconnect_seed(state_, link_));
    // Released only now that the client slot is empty, so the caller's second check fails before
    // any connect.
    held->unlock();
    ASSERT_TRUE(pump_until([&] { return waiting.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "seed client not initialized (not logged in)");
    EXPECT_FALSE(link_->ws_task().copy());
    EXPECT_EQ(peer_.connections(), 0u);
}

TEST_F(LinkOnlineTest, QuietLinkPingsAndGoesIdleUnlessAnswered) {
    struct Case {
        bool answer_pings;
    };
    // Silent first: it leaves the link idle, and the next case connects it again.
    for (const Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.answer_pings ? "answered" : "silent");
        peer_.set_script({WsPeerScript::Mode::Accept, 0, c.answer_pings});
        const std::size_t pings_before = texts_of(R"({"type":"PING"})");
        ASSERT_TRUE(run(ensure_seed_online(state_, link_)));
        if (c.answer_pings) {
            // Three idle limits: each PONG counts as a message, so the link stays up.
            pump_for(milliseconds(1500));
            EXPECT_EQ(link_state(), seed::LinkState::Online);
            // The loop times its pings from the last ping, not the last message, so PONGs do not
            // put off the next one.
            EXPECT_GE(texts_of(R"({"type":"PING"})") - pings_before, 3u);
            continue;
        }
        // Sending a PING does not refresh the activity time, only a received message does, so
        // silence reaches the idle limit.
        ASSERT_TRUE(link_becomes(seed::LinkState::Idle));
        EXPECT_GE(texts_of(R"({"type":"PING"})") - pings_before, 1u);
        // The loop must have finished before the next case connects: ensure_seed_online starts no
        // new one while the old task still runs.
        ASSERT_TRUE(pump_until([&] { return link_->ws_task().copy().finished(); }));
        ASSERT_TRUE(pump_until([&] {
            auto frames = peer_.frames();
            return !frames.empty() && frames.back().kind == WsPeerFrame::Kind::Close;
        }));
        EXPECT_FALSE(peer_.frames().back().close_code.has_value());
    }
}

}  // namespace online_tests
}  // namespace tavik::link
