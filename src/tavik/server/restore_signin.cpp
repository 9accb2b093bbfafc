/*
 * Reads the stored token, builds a client and asks for the profile, each step awaiting or checking
 * the one before. Once the request has been made, a broadcast follows whatever its outcome, so a
 * failed fetch still reports a sign-in.
 */
#include "tavik/server/restore_signin.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavik/log/log.hpp"
#include "tavik/lorva/client.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::server {

namespace asio = boost::asio;

asio::awaitable<void> restore_signin_profile_task(std::shared_ptr<state::AppState> state) {
    const auto store = secret::SecretStore::open();
    auto token = co_await store.async_retrieve("auth_token");
    // The outer test catches a failed read, the inner one a store that holds no token.
    if (!token || !*token) co_return;
    const config::LorvaConfig cfg = state->config().lorva;
    const auto ex = co_await asio::this_coro::executor;
    auto client = lorva::LorvaClient::build(ex, cfg);
    if (!client) co_return;
    // The token is moved into the request, so it cannot be used again after this line.
    auto profile = co_await client->get_profile(std::move(**token));
    if (profile) {
        TLOG_INFO("tavik::server", "auth: restored login state from keyring, profile fetched");
        state->broadcast_auth_changed(true, *profile);
    } else {
        TLOG_WARN("tavik::server",
                  "auth: restored token from keyring but get_profile failed, broadcasting without user",
                  {"error", profile.error().error});
        state->broadcast_auth_changed(true, json::Value());
    }
}

}  // namespace tavik::server
