#pragma once
// What the cloud link keeps while the daemon runs: its three tasks (link start, heartbeat,
// receive loop), the inbound router, the lazy connect's lock, the time of the last WebSocket
// message, the turn-taking of starts and stops, the hook link start runs, the loop the idle
// link runs on, and the two tables through which the link's answers reach the tasks waiting
// for them. The server start makes it once and hands it to what starts, stops or uses the
// link; the link client itself stays in the shared state, where the status route and the local
// chat read it too.
//
// Each field has its own lock, held only to copy, replace or take; the tasks hold the link
// state only while they run.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/async/mutex.hpp"
#include "tavik/async/task.hpp"
#include "tavik/state/guarded.hpp"
#include "tavik/state/link_tables.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class SeedHandler;  // inbound.hpp
class LinkLoop;     // link_loop.hpp

// Starting, restarting and stopping the cloud link take turns under `lock`; `generation` counts
// the sign-ins and sign-outs, so that a sign-in can tell whether another came in after it.
struct LinkLifecycle {
    async::AsyncMutex lock;
    std::uint64_t generation = 0;  // only touched while `lock` is held
};

class LinkState {
public:
    // What link start runs once its client is in place. The server start installs it (the
    // product agent's registration), so the link's own code never reaches for the gateway.
    using StartHook =
        std::function<boost::asio::awaitable<void>(std::shared_ptr<state::AppState>, std::shared_ptr<LinkState>)>;

    LinkState();

    state::SharedGuarded<std::shared_ptr<SeedHandler>>& seed_handler() { return seed_handler_; }
    async::AsyncMutex& connect_lock() { return connect_lock_; }
    state::Guarded<async::TaskHandle>& ws_task() { return ws_task_; }
    state::Guarded<async::TaskHandle>& heartbeat_task() { return heartbeat_task_; }
    // The task that runs link start.
    state::Guarded<async::TaskHandle>& seed_task() { return seed_task_; }
    state::Guarded<std::chrono::steady_clock::time_point>& last_ws_activity() { return last_ws_activity_; }
    LinkLifecycle& lifecycle() { return lifecycle_; }
    state::Guarded<StartHook>& start_hook() { return start_hook_; }

    // The loop the heartbeat and its HTTP client run on (link_loop.hpp). The server start sets
    // it; without one they run on the executor link start hands in.
    void set_idle_loop(LinkLoop* loop) { idle_loop_.set(loop); }
    LinkLoop* idle_loop() const { return idle_loop_.copy(); }
    boost::asio::any_io_executor idle_executor(const boost::asio::any_io_executor& otherwise);

    // request id -> the queue of a cloud agent task's responses
    state::EventSubscribers& event_subscribers() { return event_subscribers_; }
    // approval id -> the one-shot reply of a tool approval waiting for its answer
    state::PendingApprovals& pending_approvals() { return pending_approvals_; }

private:
    state::SharedGuarded<std::shared_ptr<SeedHandler>> seed_handler_;
    async::AsyncMutex connect_lock_;
    state::Guarded<async::TaskHandle> ws_task_;
    state::Guarded<async::TaskHandle> heartbeat_task_;
    state::Guarded<async::TaskHandle> seed_task_;
    state::Guarded<std::chrono::steady_clock::time_point> last_ws_activity_;
    LinkLifecycle lifecycle_;
    state::Guarded<StartHook> start_hook_;
    state::Guarded<LinkLoop*> idle_loop_;
    state::EventSubscribers event_subscribers_;
    state::PendingApprovals pending_approvals_;
};

}  // namespace tavik::link
