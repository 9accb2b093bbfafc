/*
 * Checks the link while signed out and after its states are gone, running each coroutine on one
 * io_context. The link holds only weak pointers, so the test's own shared pointers decide when it
 * loses its states.
 */
#include "tavik/link/agent_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tavik/link/link_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::link {
namespace {

namespace asio = boost::asio;

TEST(StateCloudLink, SignedOutItHasNoClientAndItsSubscriptionsAreTheStates) {
    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> state;
    // A fatal failure inside a helper returns only from that helper; this wrapper also stops the
    // test before it uses a null state.
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state));
    auto link_state = std::make_shared<LinkState>();
    asio::io_context io;
    StateCloudLink link(state, link_state);
    test_support::run_task(io, [&]() -> asio::awaitable<void> {
        const bool has_client = co_await link.has_client();
        // Checks inside this coroutine use EXPECT, since the plain return within ASSERT does not
        // compile in a coroutine.
        EXPECT_FALSE(has_client);
        auto sending = link.send(seed::CloudAgentCancelReq{"r1"});
        const std::optional<Result<void>> sent = co_await std::move(sending);
        EXPECT_FALSE(sent.has_value());
        const Result<void> online = co_await link.ensure_online();
        EXPECT_FALSE(online);
        if (!online) {
            EXPECT_EQ(online.error().message(), "seed client not initialized (not logged in)");
        }
    }());

    // A response routed by the link state's table reaches the subscriber; after the unsubscribe the
    // table has nothing under the id and the queue ends.
    auto responses = link.subscribe(io.get_executor(), "r1");
    auto subscriber = link_state->event_subscribers().find("r1");
    ASSERT_TRUE(subscriber);
    EXPECT_TRUE(test_support::run_task(io, subscriber->send(seed::ChatChunk{"r1", "x", std::nullopt})));
    // Gives up the test's own hold on the sender, so that the unsubscribe removes the last one and
    // the queue can end.
    subscriber.reset();
    link.unsubscribe("r1");
    EXPECT_FALSE(link_state->event_subscribers().find("r1"));
    // The chunk sent before the unsubscribe is still delivered; only the receive after it finds
    // the end.
    auto first = test_support::run_task(io, responses.recv());
    ASSERT_TRUE(first && std::holds_alternative<seed::ChatChunk>(*first));
    EXPECT_FALSE(test_support::run_task(io, responses.recv()));

    // Once the states are gone the link is one without a client.
    std::weak_ptr<state::AppState> gone = state;
    state.reset();
    link_state.reset();
    // Proves that nothing else keeps the state alive. Otherwise the last check could pass merely
    // because the state has no client.
    ASSERT_TRUE(gone.expired());
    auto orphan = link.subscribe(io.get_executor(), "r2");
    EXPECT_FALSE(test_support::run_task(io, orphan.recv()));
    EXPECT_FALSE(test_support::run_task(io, link.has_client()));
}

}  // namespace
}  // namespace tavik::link
