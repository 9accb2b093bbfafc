#pragma once
// Bringing up the cloud link for a sign-in token, and restarting it for a new one.
//
// start_seed_link fills the cloud REST client slots of the state (the local API's cloud calls
// work from then on), empties the model cache and reads the relay key. It contacts no server
// and never fails; it runs as the state's seed task, which disconnect_seed aborts.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavik::state {
class AppState;
}

namespace tavik::seed {

class DeviceContext;

boost::asio::awaitable<void> start_seed_link(std::shared_ptr<state::AppState> state, std::string token,
                                             std::shared_ptr<const DeviceContext> device);

// Stops the running link (awaited), then starts start_seed_link for `token` as the new seed
// task with the state's own device description. The new link comes up in the background.
boost::asio::awaitable<void> restart_seed_connection(std::shared_ptr<state::AppState> state, std::string token);

}  // namespace tavik::seed
