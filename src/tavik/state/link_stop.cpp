// Stopping the cloud link: the tasks first (so none of them can refill a slot afterwards), then
// the link client, the inbound router and the REST clients.

#include <cassert>

#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::state {

namespace asio = boost::asio;

asio::awaitable<void> AppState::disconnect_seed() {
    auto guard = co_await link_lock_.lock();
    co_await disconnect_seed_locked(guard);
}

asio::awaitable<void> AppState::disconnect_seed_locked(const async::AsyncMutexGuard& link_guard) {
    assert(link_guard.owns_lock());
    (void)link_guard;
    // The receive loop goes first, so it cannot switch the link to idle while the rest stops.
    // (Handles are named: g++ 12 destroys temporaries that live across a co_await twice.)
    const async::TaskHandle receive_loop = ws_task_.take();
    co_await receive_loop.abort_and_wait();
    const async::TaskHandle heartbeat = heartbeat_task_.take();
    co_await heartbeat.abort_and_wait();
    if (const async::TaskHandle link = take_seed_task()) {
        co_await link.abort_and_wait();
        TLOG_INFO("tavik::state", "seed background task aborted");
    }
    {
        auto client = co_await seed_client_->lock();
        // Dropping the client closes its socket; cached frames go with it.
        client->reset();
        seed_handler_.set(nullptr);
        clear_rest_clients();
    }
}

}  // namespace tavik::state
