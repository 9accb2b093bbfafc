#include "tavik/seed/link_start.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "tavik/log/log.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/seed/relay_key.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {

// The relay key when one is stored and usable. A missing key or an unreadable store is quiet:
// relayed payloads that are marked encrypted then fail to decrypt where they arrive.
asio::awaitable<std::optional<RelayEncryptor>> read_relay_key(const secret::SecretStore& store) {
    auto stored = co_await store.async_retrieve("encryption_key");
    if (!stored || !*stored) co_return std::nullopt;
    auto encryptor = RelayEncryptor::create(**stored);
    if (!encryptor) {
        TLOG_WARN("tavik::server", "Invalid encryption key, using plaintext", {"error", encryptor.error()});
        co_return std::nullopt;
    }
    TLOG_INFO("tavik::server", "Relay encryption enabled");
    co_return std::move(*encryptor);
}

}  // namespace

asio::awaitable<void> start_seed_link(std::shared_ptr<state::AppState> state, std::string token,
                                      std::shared_ptr<const DeviceContext> device) {
    auto store = secret::SecretStore::open();
    const config::SeedConfig cfg = state->config().seed;

    auto ex = co_await asio::this_coro::executor;
    SeedRestClient client(cfg.rest_url, std::move(token), std::move(device), SeedRestClient::make_http_client(ex, cfg));
    state->install_rest_clients(client);
    TLOG_INFO("tavik::state", "Seed REST clients initialized");

    // Kept for the inbound router of the WebSocket link, which decrypts relayed payloads.
    std::optional<RelayEncryptor> relay = co_await read_relay_key(store);
    (void)relay;
}

asio::awaitable<void> restart_seed_connection(std::shared_ptr<state::AppState> state, std::string token) {
    auto guard = co_await state->link_lock().lock();
    co_await state->disconnect_seed_locked(guard);
    auto ex = co_await asio::this_coro::executor;
    state->set_seed_task(async::spawn(ex, "tavik::server", start_seed_link(state, std::move(token), state->device())));
    TLOG_INFO("tavik::server", "seed connection restarted with new token");
}

}  // namespace tavik::seed
