/*
 * Repeats one pass: pick a delay, wait, skip the request if the WebSocket is online, else send a
 * heartbeat and hand returned messages to the handler. The client lock is taken afresh for each
 * step, and the client is tested again each time because it may be cleared in between. The
 * back-off step is kept in the client, not in the loop.
 */
#include "tavik/link/heartbeat.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/link/inbound.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHeartbeatTarget = "tavik::state";

asio::awaitable<void> pause_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    // Cancelling the wait makes this throw, so an abort during a pause leaves the loop as an
    // exception and not through one of its returns.
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> heartbeat_loop(std::shared_ptr<state::AppState> state, std::shared_ptr<SeedHandler> handler,
                                     LinkTimings timings) {
    TLOG_INFO(kHeartbeatTarget, "seed HTTP heartbeat loop started");
    const auto& delays = timings.heartbeat_delays;
    // The table needs at least one entry, or the subtraction would wrap around.
    const auto last_step = static_cast<std::uint32_t>(delays.size() - 1);
    auto& slot = *state->seed_client();
    for (;;) {
        std::chrono::milliseconds delay{};
        {
            // The lock ends with this block, so others can use the client during the pause.
            auto client = co_await slot.lock();
            if (!*client) {
                TLOG_INFO(kHeartbeatTarget, "seed HTTP heartbeat: client cleared, exiting");
                co_return;
            }
            seed::SeedClient& c = **client;
            // The current step picks the delay before it rises: with three entries the passes use
            // 0, 1, 2 and then 2 again until a reset.
            delay = delays[std::min(c.heartbeat_step, last_step)];
            if (c.heartbeat_step < last_step) ++c.heartbeat_step;
            c.heartbeat_interval_ms = static_cast<std::uint64_t>(delay.count());
        }
        co_await pause_for(delay);

        {
            auto client = co_await slot.lock();
            if (!*client) co_return;
            if ((*client)->state() == seed::LinkState::Online) {
                TLOG_DEBUG(kHeartbeatTarget, "seed HTTP heartbeat skipped (WS ONLINE)");
                // The step has already risen in this pass, so time spent online also moves the
                // delay towards the last entry.
                continue;
            }
        }

        // Declared outside the block so that the reply outlives the lock.
        seed::LinkResult<seed::HeartbeatReply> beat;
        {
            // Held for the whole request (at most the heartbeat's time-out): the lazy connect and
            // the senders wait meanwhile, so they never see a client half-way through a beat.
            auto client = co_await slot.lock();
            if (!*client) co_return;
            beat = co_await (*client)->http_heartbeat();
        }
        // Link stop aborts the loop; a request it cut short is no failure of the cloud's.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;

        if (beat) {
            {
                auto client = co_await slot.lock();
                if (*client) {
                    (*client)->heartbeat_interval_ms = beat->next_interval;
                    // The reply's interval is not what the loop waits for: the next pass takes its
                    // delay from the table and overwrites the stored number. Only the exact value
                    // 1000 has an effect, by restarting the table.
                    if (beat->next_interval == 1000) (*client)->heartbeat_step = 0;
                }
            }
            if (beat->messages.empty()) continue;
            TLOG_DEBUG(kHeartbeatTarget, "seed HTTP heartbeat got pending messages", {"count", beat->messages.size()});
            {
                auto client = co_await slot.lock();
                if (*client) {
                    (*client)->heartbeat_step = 0;
                    (*client)->heartbeat_interval_ms = 1000;
                }
            }
            seed::WsOutboundMessage pong{seed::PongFrame{beat->next_interval, std::move(beat->messages)}};
            // Runs with no client lock held by this loop, so handling that takes the lock does not
            // block on it.
            co_await handler->handle_message(std::move(pong));
            continue;
        }

        const seed::SeedError& err = beat.error();
        switch (err.kind) {
        case seed::SeedError::Kind::RateLimit:
            TLOG_WARN(kHeartbeatTarget, "seed HTTP heartbeat rate limited, backoff 30s", {"error", err.display()});
            // Comes on top of the normal delay, which the next pass still waits for before sending
            // again.
            co_await pause_for(timings.rate_limit_pause);
            break;
        case seed::SeedError::Kind::AuthenticationFailed:
            TLOG_WARN(kHeartbeatTarget, "seed HTTP heartbeat auth failed, stopping loop", {"error", err.display()});
            co_return;
        default:
            // No extra pause is needed: the next pass tries again after the table's delay, which
            // the risen step has already chosen.
            TLOG_WARN(kHeartbeatTarget, "seed HTTP heartbeat failed", {"error", err.display()});
            break;
        }
    }
}

}  // namespace tavik::link
