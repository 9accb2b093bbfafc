#include "tavik/link/receive_loop.hpp"

#include <chrono>
#include <optional>

#include "tavik/link/inbound.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoopTarget = "tavik::state";
using LoopClock = std::chrono::steady_clock;

}  // namespace

asio::awaitable<void> receive_loop(std::shared_ptr<state::AppState> state, std::shared_ptr<SeedHandler> handler) {
    TLOG_INFO(kLoopTarget, "seed WS recv loop started");
    auto last_ping = LoopClock::now();
    auto& slot = *state->seed_client();
    for (;;) {
        std::optional<seed::WsOutboundMessage> message;
        {
            auto client = co_await slot.lock();
            if (!*client || (*client)->state() != seed::LinkState::Online) {
                TLOG_INFO(kLoopTarget, "seed WS recv loop: client not connected, exiting");
                co_return;
            }
            seed::SeedClient& c = **client;
            const seed::LinkDurations d = c.durations;
            seed::Received got = co_await c.recv(LoopClock::now() + d.receive_slice);
            // Whatever follows from a slice is done in the same hold of the client: released in
            // between, a connect could put a new socket in place that a stale decision then closed.
            switch (got.kind) {
                case seed::Received::Kind::Message:
                    message = std::move(got.message);
                    break;
                case seed::Received::Kind::Error:
                    TLOG_WARN(kLoopTarget, "seed WS recv error, switching to IDLE", {"error", got.error->display()});
                    co_await c.enter_idle();
                    co_return;
                case seed::Received::Kind::Closed:
                    TLOG_WARN(kLoopTarget, "seed WS connection closed, switching to IDLE");
                    co_await c.enter_idle();
                    co_return;
                case seed::Received::Kind::Quiet: {
                    const auto now = LoopClock::now();
                    if (now - state->last_ws_activity().copy() >= d.idle_after) {
                        TLOG_INFO(kLoopTarget, "seed WS idle 30s, entering IDLE mode");
                        co_await c.enter_idle();
                        co_return;
                    }
                    if (now - last_ping >= d.ping_after) {
                        auto pinged = co_await c.send_ping();
                        if (pinged)
                            TLOG_DEBUG(kLoopTarget, "seed keepalive ping sent");
                        else
                            TLOG_WARN(kLoopTarget, "seed keepalive ping failed", {"error", pinged.error().display()});
                        last_ping = LoopClock::now();
                    }
                    break;
                }
            }
        }
        if (!message) continue;
        state->last_ws_activity().set(LoopClock::now());
        // Handled outside the client's lock: the router may send on the link itself.
        co_await handler->handle_message(std::move(*message));
    }
}

}  // namespace tavik::link
