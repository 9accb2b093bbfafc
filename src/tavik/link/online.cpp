#include "tavik/link/online.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "tavik/link/inbound.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/link/receive_loop.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kOnlineTarget = "tavik::state";
constexpr std::string_view kNotSignedIn = "seed client not initialized (not logged in)";

}  // namespace

asio::awaitable<Result<bool>> is_seed_online(const state::AppState& state) {
    auto client = co_await state.seed_client()->lock();
    if (!*client) co_return fail(std::string(kNotSignedIn));
    co_return (*client)->state() == seed::LinkState::Online;
}

asio::awaitable<Result<void>> ensure_seed_online(const std::shared_ptr<state::AppState>& state,
                                                 const std::shared_ptr<LinkState>& link) {
    CO_TRY_LET(const bool online, co_await is_seed_online(*state));
    if (online) co_return Result<void>{};

    // One connect at a time; whoever waited here finds the link online at the second check.
    auto connecting = co_await link->connect_lock().lock();
    {
        // The second check and the connect share one hold of the client, so a stop cannot come
        // in between: once the slot is empty there is nothing to connect and no loop to start.
        auto client = co_await state->seed_client()->lock();
        if (!*client) co_return fail(std::string(kNotSignedIn));
        seed::SeedClient& c = **client;
        if (c.state() == seed::LinkState::Online) co_return Result<void>{};
        auto connected = co_await c.connect(std::chrono::steady_clock::now() + c.durations.connect_limit);
        if (!connected) {
            if (connected.error().kind == seed::SeedError::Kind::RequestTimeout)
                TLOG_WARN(kOnlineTarget, "seed connect timeout (10s)");
            co_return fail("seed connect failed: " + connected.error().display());
        }
    }
    link->last_ws_activity().set(std::chrono::steady_clock::now());

    if (std::shared_ptr<SeedHandler> handler = link->seed_handler().copy()) {
        auto ex = co_await asio::this_coro::executor;
        link->ws_task().with([&](async::TaskHandle& task) {
            // A loop still running (its socket closed less than a slice ago) reads the new one.
            if (task && !task.finished()) return;
            task = async::spawn(ex, kOnlineTarget, receive_loop(state, link, std::move(handler)));
        });
    } else {
        TLOG_WARN(kOnlineTarget, "seed handler not initialized, WS recv loop not started");
    }
    TLOG_INFO(kOnlineTarget, "seed WS online (lazy connect succeeded)");
    co_return Result<void>{};
}

}  // namespace tavik::link
