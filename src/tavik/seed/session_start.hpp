#pragma once
// The REST side of bringing up the signed-in session: with the start-up token (or a new sign-in)
// the cloud REST client slots of the state are filled. In container mode (SEED_TOKEN) the
// clients describe the container (DeviceContext::with_cloud over WORKSPACE_ID). The link itself
// (heartbeat, WebSocket) is started by the link module on top of this.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tavik::state {
class AppState;
}

namespace tavik::seed {

// Builds the REST client for `token` from the state's [seed] configuration and device, and
// fills the state's REST client slots with it.
boost::asio::awaitable<void> install_session_clients(std::shared_ptr<state::AppState> state, std::string token,
                                                     bool container_mode);

}  // namespace tavik::seed
