/*
 * Builds one REST client on the calling coroutine's executor, from a copy of the state's settings
 * and its device description, and hands it to the state.
 */
#include "tavik/seed/session_start.hpp"

#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "tavik/seed/rest_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

asio::awaitable<void> install_session_clients(std::shared_ptr<state::AppState> state, std::string token,
                                              bool container_mode) {
    auto ex = co_await asio::this_coro::executor;
    config::SeedConfig cfg = state->config().seed;
    std::shared_ptr<const DeviceContext> device = state->device();
    // Only the local pointer changes: the state's own description stays without the cloud details.
    if (container_mode) {
        const char* ws = std::getenv("WORKSPACE_ID");
        device = DeviceContext::with_cloud(*device, ws ? ws : "unknown");
    }
    SeedRestClient client(cfg.rest_url, std::move(token), device, SeedRestClient::make_http_client(ex, cfg));
    state->install_rest_clients(client);
}

}  // namespace tavik::seed
