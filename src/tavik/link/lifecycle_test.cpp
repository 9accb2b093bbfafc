#include "tavik/link/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/link/link_loop.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::link {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// A private HOME without a session bus (the secret store answers from its files at once), and
// the cloud pointed at a peer of the test's own that refuses every heartbeat, so a link's loop
// ends after its first beat.
class LinkLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        state_->with_config([&](state::ConfigSlot& slot) {
            slot.config.seed.rest_url = cloud_.url("");
            slot.config.seed.ws_url = "ws://127.0.0.1:1";
        });
    }

    // Runs the loop until `done` holds (checked after every handler).
    void run_until(const std::function<bool()>& done) {
        io_.restart();
        while (!done()) io_.run_one();
    }
    void run(asio::awaitable<void> task) {
        bool finished = false;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr) { finished = true; });
        run_until([&] { return finished && link_->seed_task().copy().finished(); });
    }

    // The token of every REST client slot, in fill order; "" for an empty slot.
    std::vector<std::string> slot_tokens() {
        auto token = [](const auto& client) { return client ? client->token() : std::string(); };
        auto& s = *state_;
        return {token(s.app_store_client().get()), token(s.intent_client().get()), token(s.model_client().get()),
                s.chat_extras().get() ? s.chat_extras().get()->rest().token() : std::string()};
    }
    bool link_gone() {
        auto client = state_->seed_client()->try_lock();
        return slot_tokens() == std::vector<std::string>(4) && client && !**client && !link_->seed_handler().copy() &&
               !link_->heartbeat_task().copy() && !link_->seed_task().copy();
    }
    std::optional<std::string> stored_token() {
        std::optional<std::string> out;
        run([&]() -> asio::awaitable<void> {
            auto got = co_await store_.async_retrieve("auth_token");
            if (got) out = *got;
        }());
        return out;
    }

    test_support::PrivateHome home_;
    // Before the state: the link client's HTTP client may live on it.
    LinkLoop own_loop_;
    test_support::Peer cloud_{[](const test_support::Seen&) { return test_support::Reply{401, {}, ""}; }};
    secret::SecretStore store_ = secret::SecretStore::open();
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<LinkState> link_ = std::make_shared<LinkState>();
};

TEST_F(LinkLifecycleTest, RestartFillsEverySlotAndStopEmptiesThem) {
    EXPECT_FALSE(link_->seed_handler().copy());
    // Two sign-ins at once: they take turns, and the later token is the one that stays.
    asio::co_spawn(io_, restart_seed_connection(state_, link_, "tok-a"), asio::detached);
    run(restart_seed_connection(state_, link_, "tok-b"));
    EXPECT_EQ(slot_tokens(), std::vector<std::string>(4, "tok-b"));
    {
        auto client = state_->seed_client()->try_lock();
        ASSERT_TRUE(client && **client);
        EXPECT_EQ((**client)->token(), "tok-b");
        EXPECT_EQ((**client)->state(), seed::LinkState::Idle);
        EXPECT_FALSE((**client)->has_socket());
    }
    EXPECT_TRUE(link_->seed_handler().copy());
    EXPECT_TRUE(link_->heartbeat_task().copy());

    run(disconnect_seed(state_, link_));
    EXPECT_TRUE(link_gone());
}

TEST_F(LinkLifecycleTest, StopRightAfterRestartLeavesNothingBehind) {
    // The stop may catch the new link task before it has filled anything, or between its
    // steps; nothing may be filled, and no heartbeat may run, after the stop.
    for (int yields = 0; yields < 40; ++yields) {
        asio::co_spawn(io_, restart_seed_connection(state_, link_, "tok-c"), asio::detached);
        io_.restart();
        for (int i = 0; i < yields; ++i) io_.poll_one();
        run(disconnect_seed(state_, link_));
        ASSERT_TRUE(link_gone()) << "after " << yields << " steps";
    }
}

TEST_F(LinkLifecycleTest, OnlyTheLatestSignInRestartsTheLink) {
    std::optional<Result<SignInTicket>> first, second;
    run([&]() -> asio::awaitable<void> {
        first = co_await store_sign_in_token(link_, store_, "tok-1");
        second = co_await store_sign_in_token(link_, store_, "tok-2");
    }());
    ASSERT_TRUE(*first && *second);

    bool restarted_first = true, restarted_second = false;
    run([&]() -> asio::awaitable<void> {
        restarted_first = co_await restart_if_current(state_, link_, **first, "tok-1");
    }());
    run([&]() -> asio::awaitable<void> {
        restarted_second = co_await restart_if_current(state_, link_, **second, "tok-2");
    }());
    EXPECT_FALSE(restarted_first);
    EXPECT_TRUE(restarted_second);
    EXPECT_EQ(slot_tokens(), std::vector<std::string>(4, "tok-2"));
    EXPECT_EQ(stored_token(), "tok-2");

    // A sign-out in between overtakes a sign-in: no link comes up for the deleted token.
    std::optional<Result<SignInTicket>> third;
    run([&]() -> asio::awaitable<void> { third = co_await store_sign_in_token(link_, store_, "tok-3"); }());
    ASSERT_TRUE(*third);
    std::optional<Result<void>> out;
    run([&]() -> asio::awaitable<void> { out = co_await sign_out(state_, link_, store_); }());
    ASSERT_TRUE(*out);
    bool restarted_third = true;
    run([&]() -> asio::awaitable<void> {
        restarted_third = co_await restart_if_current(state_, link_, **third, "tok-3");
    }());
    EXPECT_FALSE(restarted_third);
    EXPECT_TRUE(link_gone());
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(LinkLifecycleTest, EveryLinkStartRunsTheStateHookWithItsClientInPlace) {
    std::vector<std::string> seen;  // the token of the client each run found
    link_->start_hook().set(
        [&seen](std::shared_ptr<state::AppState> st, std::shared_ptr<LinkState>) -> asio::awaitable<void> {
            auto client = co_await st->seed_client()->lock();
            seen.push_back(*client ? (*client)->token() : std::string("none"));
        });
    run(restart_seed_connection(state_, link_, "tok-1"));
    run(restart_seed_connection(state_, link_, "tok-2"));
    EXPECT_EQ(seen, (std::vector<std::string>{"tok-1", "tok-2"}));
    run(disconnect_seed(state_, link_));
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(LinkLifecycleTest, RelayKeyIsReadAtLinkStart) {
    struct Case {
        std::optional<std::string> key;
        std::string expected;  // empty: neither line
    };
    const Case cases[] = {
        {std::nullopt, ""},
        {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", "Relay encryption enabled"},
        {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n", "Relay encryption enabled"},
        {"MDEyMzQ1Njc4OWFiY2RlZg==",
         "Invalid encryption key, using plaintext error=AES-256 key must be 32 bytes, got 16"},
        {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY",
         "Invalid encryption key, using plaintext error=Invalid base64 length"},
    };
    for (const auto& c : cases) {
        run([&]() -> asio::awaitable<void> {
            Result<void> put = c.key ? co_await store_.async_store("encryption_key", *c.key)
                                     : co_await store_.async_remove("encryption_key");
            EXPECT_TRUE(put);
        }());
        std::string out;
        {
            test_support::CapturedLog log;
            run(restart_seed_connection(state_, link_, "tok"));
            out = log.take();
        }
        EXPECT_THAT(out, HasSubstr("Seed REST clients initialized"));
        EXPECT_THAT(out, HasSubstr("seed initialized in IDLE mode (HTTP heartbeat)"));
        if (c.expected.empty()) {
            EXPECT_THAT(out, Not(HasSubstr("Relay encryption enabled")));
            EXPECT_THAT(out, Not(HasSubstr("Invalid encryption key")));
        } else {
            EXPECT_THAT(out, HasSubstr(c.expected)) << c.key.value_or("");
        }
        run(disconnect_seed(state_, link_));
    }
}

// The link state holds the link; the link holds the states only while its tasks run. So
// signing in and out builds nothing up, and a state still signed in is freed once its caller
// and the loop's pending work let go of it, as at the daemon's exit.
TEST_F(LinkLifecycleTest, TheLinkKeepsNoHoldOnTheState) {
    LinkTimings quick;
    quick.heartbeat_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    for (int round = 0; round < 100; ++round) {
        run(restart_seed_connection(state_, link_, "tok-" + std::to_string(round), quick));
        const std::weak_ptr<SeedHandler> handler = link_->seed_handler().copy();
        ASSERT_FALSE(handler.expired());
        run(disconnect_seed(state_, link_));
        ASSERT_TRUE(handler.expired()) << "round " << round;
        ASSERT_EQ(state_.use_count(), 1) << "round " << round;
        ASSERT_EQ(link_.use_count(), 1) << "round " << round;
    }
    run(restart_seed_connection(state_, link_, "tok-last", quick));
    // The refused heartbeat ends the loop: nothing of the link runs any more.
    run_until([&] { return link_->heartbeat_task().copy().finished(); });
    ASSERT_TRUE(link_->seed_handler().copy());
    const std::weak_ptr<state::AppState> weak = state_;
    state_.reset();
    EXPECT_TRUE(weak.expired());
}

// Given a loop of its own, the link runs its heartbeat there: beats reach the cloud and a held
// message reaches the router while the caller's loop stands still. A stop from the caller's loop
// ends it and lets go of the state; the daemon's end stops the loop and leaves the client.
TEST_F(LinkLifecycleTest, TheHeartbeatRunsOnTheLinkStatesOwnLoop) {
    const std::string held =
        R"({"type":"SYSTEM","payload":{"event":"session_updated","sessionId":7,"syncVersion":2,"updatedBy":"u"},"createdAt":1})";
    std::atomic<int> beats{0};
    test_support::Peer cloud([&](const test_support::Seen&) {
        const bool first = beats.fetch_add(1) == 0;
        return test_support::Reply{200, {}, first ? R"({"nextInterval":1000,"messages":[)" + held + "]}" : "{}"};
    });
    state_->with_config([&](state::ConfigSlot& slot) { slot.config.seed.rest_url = cloud.url(""); });
    LinkTimings quick;
    quick.heartbeat_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    // Only this thread's loop is run here, and only for the calls themselves.
    auto beats_reach = [&](int n) {
        for (int i = 0; i < 2000 && beats.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return beats.load() >= n;
    };
    link_->set_idle_loop(&own_loop_);

    std::string out;
    {
        test_support::CapturedLog log;
        run(restart_seed_connection(state_, link_, "tok", quick));
        ASSERT_TRUE(beats_reach(3));
        run(disconnect_seed(state_, link_));
        out = log.take();
    }
    EXPECT_THAT(out, HasSubstr("Session updated notification (UI only) session_id=7"));
    EXPECT_THAT(out, Not(HasSubstr("WARN")));
    EXPECT_TRUE(link_gone());
    EXPECT_EQ(state_.use_count(), 1);

    run(restart_seed_connection(state_, link_, "tok", quick));
    const int before = beats.load();
    ASSERT_TRUE(beats_reach(before + 2));
    run(stop_idle_loop(link_));
    EXPECT_FALSE(link_->heartbeat_task().copy());
    EXPECT_EQ(link_->idle_loop(), nullptr);
    {
        auto client = state_->seed_client()->try_lock();
        ASSERT_TRUE(client && **client);
    }
    const int stopped_at = beats.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_LE(beats.load(), stopped_at + 1);  // a request already on its way may still arrive

    // A start after that beats on the caller's loop.
    run(restart_seed_connection(state_, link_, "tok", quick));
    run_until([&] { return beats.load() >= stopped_at + 2; });
    run(disconnect_seed(state_, link_));
    EXPECT_TRUE(link_gone());
}

}  // namespace
}  // namespace tavik::link
