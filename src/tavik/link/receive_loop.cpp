#include "tavik/link/receive_loop.hpp"

#include <chrono>
#include <optional>

#include "tavik/link/inbound.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLoopTarget = "tavik::state";
using LoopClock = std::chrono::steady_clock;

// Whether the loop goes on: the link is online. The end is logged.
bool still_online(const seed::SeedClient* client) {
    if (client && client->state() == seed::LinkState::Online) return true;
    TLOG_INFO(kLoopTarget, "seed WS recv loop: client not connected, exiting");
    return false;
}

}  // namespace

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> receive_loop(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                   std::shared_ptr<SeedHandler> handler) {
    TLOG_INFO(kLoopTarget, "seed WS recv loop started");
    auto last_ping = LoopClock::now();
    auto& slot = *state->seed_client();
    for (;;) {
        std::optional<seed::WsOutboundMessage> message;
        std::shared_ptr<seed::LinkSocket> socket;
        seed::LinkDurations d;
        {
            auto client = co_await slot.lock();
            if (!still_online(client->get())) co_return;
            socket = (*client)->socket();
            d = (*client)->durations;
        }
        // The wait holds no lock, so senders are never held up by a quiet slice (a chat turn
        // takes the client several times).
        std::optional<seed::SocketItem> item;
        if (socket) item = co_await socket->receive(LoopClock::now() + d.receive_slice);
        {
            auto client = co_await slot.lock();
            if (!still_online(client->get())) co_return;
            // A connect in between put a new socket in place: what the old one gave is stale, and
            // acting on it could close the new one.
            if ((*client)->socket() != socket) continue;
            seed::SeedClient& c = **client;
            seed::Received got = socket ? c.take(std::move(item)) : seed::Received{};
            // Whatever follows from a slice is decided under this hold, with the socket checked.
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
                if (now - link->last_ws_activity().copy() >= d.idle_after) {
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
        link->last_ws_activity().set(LoopClock::now());
        // Handled outside the client's lock: the router may send on the link itself.
        co_await handler->handle_message(std::move(*message));
    }
}
#pragma GCC diagnostic pop

}  // namespace tavik::link
