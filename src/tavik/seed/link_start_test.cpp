#include "tavik/seed/link_start.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/state/app_state.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::seed {
namespace {

namespace asio = boost::asio;

// A private HOME without a session bus: the secret store answers from (absent) files at once.
class LinkStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto st = state::AppState::create();
        ASSERT_TRUE(st) << st.error().report();
        state_ = *st;
    }
    std::optional<std::string> slot_token() {
        auto client = state_->model_client().get();
        return client ? std::optional<std::string>(client->token()) : std::nullopt;
    }
    bool all_slots_empty() {
        for (std::size_t i = 0; i < state::AppState::kRestClientSlots; ++i)
            if (state_->rest_client(i).get()) return false;
        return !state_->model_client().get() && !state_->chat_extras().get() && !state_->app_client().get();
    }

    test_support::PrivateHome home_;
    std::shared_ptr<state::AppState> state_;
};

TEST_F(LinkStartTest, RestartFillsEverySlotAndStopEmptiesThem) {
    asio::io_context io;
    // Two sign-ins at once: they take turns, and the later token is the one that stays.
    asio::co_spawn(io, restart_seed_connection(state_, "tok-a"), asio::detached);
    asio::co_spawn(io, restart_seed_connection(state_, "tok-b"), asio::detached);
    io.run();
    EXPECT_EQ(slot_token(), "tok-b");
    for (std::size_t i = 0; i < state::AppState::kRestClientSlots; ++i)
        EXPECT_EQ(state_->rest_client(i).get()->token(), "tok-b");
    EXPECT_EQ(state_->chat_extras().get()->rest().token(), "tok-b");
    EXPECT_EQ(state_->app_client().get()->token(), "tok-b");

    io.restart();
    asio::co_spawn(io, state_->disconnect_seed(), asio::detached);
    io.run();
    EXPECT_TRUE(all_slots_empty());
    EXPECT_FALSE(state_->take_seed_task());
}

TEST_F(LinkStartTest, StopRightAfterRestartLeavesNothingBehind) {
    asio::io_context io;
    // The stop may catch the new link task before it has filled anything; nothing may be filled
    // after the stop either.
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
        co_await restart_seed_connection(state_, "tok-c");
        co_await state_->disconnect_seed();
    }, asio::detached);
    io.run();
    EXPECT_TRUE(all_slots_empty());
}

}  // namespace
}  // namespace tavik::seed
