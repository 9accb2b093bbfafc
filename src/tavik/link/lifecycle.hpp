#pragma once
// The cloud link's life: start for a sign-in token, restart for a new one, stop at sign-out.
// Every start, restart and stop takes turns under the link state's one lifecycle lock, and the
// token in the secret store changes only under it too, so the link always runs on the stored
// token:
//
//     auto ticket = co_await link::store_sign_in_token(link, store, token);  // stored under the lock
//     ... fetch the profile (outside the lock) ...
//     if (co_await link::restart_if_current(state, link, *ticket, token)) announce();  // none came in between
//
//     auto removed = co_await link::sign_out(state, link, store);   // delete and stop as one step
//
// Link start contacts nobody: it fills the REST client slots, empties the model cache, reads the
// relay key, puts an idle link client and the inbound router in place, runs the link state's
// start hook (the product agent's registration) and starts the heartbeat, whose first request
// follows a second later.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/link/timings.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::secret {
class SecretStore;
}
namespace tavik::seed {
struct DeviceContext;
}

namespace tavik::link {

class LinkState;

// Link start itself; runs as the link state's seed task, which the stop aborts. Never fails:
// what it could not do is logged.
boost::asio::awaitable<void> start_seed_link(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                             std::string token, std::shared_ptr<const seed::DeviceContext> device,
                                             LinkTimings timings = {});

// Server start with a surviving sign-in: starts link start as the seed task.
boost::asio::awaitable<void> start_link(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                        std::string token, std::shared_ptr<const seed::DeviceContext> device,
                                        LinkTimings timings = {});

// Stops the running link (awaited), then starts link start for `token` with the state's own
// device description. The new link comes up in the background.
boost::asio::awaitable<void> restart_seed_connection(std::shared_ptr<state::AppState> state,
                                                     std::shared_ptr<LinkState> link, std::string token,
                                                     LinkTimings timings = {});

// Stops the link: its tasks first (each awaited), then the link client, the router, every REST
// client slot and the model cache. With nothing started it changes nothing and logs nothing.
boost::asio::awaitable<void> disconnect_seed(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link);

// The daemon's end: the heartbeat stops (awaited, and as quietly as at a stop), then the link
// state's idle loop, so that nothing of the link runs on there while the process winds down.
// The link client stays in place; a link start after this runs its heartbeat on the caller's
// executor.
boost::asio::awaitable<void> stop_idle_loop(std::shared_ptr<LinkState> link);

// A sign-in's place in the order of sign-ins and sign-outs.
struct SignInTicket {
    std::uint64_t generation = 0;
};
boost::asio::awaitable<Result<SignInTicket>> store_sign_in_token(std::shared_ptr<LinkState> link,
                                                                 const secret::SecretStore& store, std::string token);
// Restarts the link for `token` when no sign-in or sign-out came after `ticket`; false (and
// nothing done) for a superseded one.
boost::asio::awaitable<bool> restart_if_current(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                                SignInTicket ticket, std::string token, LinkTimings timings = {});
// Deletes the stored token and stops the link, as one step; the delete's outcome is returned
// (the link stops either way).
boost::asio::awaitable<Result<void>> sign_out(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                              const secret::SecretStore& store);

}  // namespace tavik::link
