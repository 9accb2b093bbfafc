#include "tavik/link/lifecycle.hpp"

#include <optional>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/blocking.hpp"
#include "tavik/link/heartbeat.hpp"
#include "tavik/link/inbound.hpp"
#include "tavik/link/link_loop.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/log.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/seed/relay_crypto.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTokenKey = "auth_token";

// The relay key when one is stored and usable. A missing key or an unreadable store is quiet.
asio::awaitable<std::optional<seed::RelayEncryptor>> read_relay_key(const secret::SecretStore& store) {
    auto stored = co_await store.async_retrieve("encryption_key");
    if (!stored || !*stored) co_return std::nullopt;
    auto encryptor = seed::RelayEncryptor::create(**stored);
    if (!encryptor) {
        TLOG_WARN("tavik::server", "Invalid encryption key, using plaintext", {"error", encryptor.error()});
        co_return std::nullopt;
    }
    TLOG_INFO("tavik::server", "Relay encryption enabled");
    co_return std::move(*encryptor);
}

// Puts `handle` into `slot`; a task whose handle it replaces is stopped, never left running.
asio::awaitable<void> replace_task(state::Guarded<async::TaskHandle>& slot, async::TaskHandle handle) {
    const async::TaskHandle replaced = slot.with(
        [&](async::TaskHandle& h) { return std::exchange(h, std::move(handle)); });
    co_await replaced.abort_and_wait();
}

// The stop, for a caller that holds the lifecycle lock.
asio::awaitable<void> disconnect_locked(state::AppState& state, LinkState& link) {
    // The receive loop goes first, so it cannot switch the link to idle while the rest stops.
    // (Handles are named: HACKING.md, coroutine rule 1.)
    const async::TaskHandle receive_loop = link.ws_task().take();
    co_await receive_loop.abort_and_wait();
    const async::TaskHandle heartbeat = link.heartbeat_task().take();
    co_await heartbeat.abort_and_wait();
    if (const async::TaskHandle link_task = link.seed_task().take()) {
        co_await link_task.abort_and_wait();
        TLOG_INFO("tavik::state", "seed background task aborted");
    }
    // A link start caught between its steps may have started a heartbeat after the first take.
    const async::TaskHandle late_heartbeat = link.heartbeat_task().take();
    co_await late_heartbeat.abort_and_wait();

    auto client = co_await state.seed_client()->lock();
    if (*client) {
        co_await (*client)->disconnect();
        client->reset();  // its pending cache goes with it
    }
    link.seed_handler().set(nullptr);
    state.clear_rest_clients();
}

asio::awaitable<void> restart_locked(const std::shared_ptr<state::AppState>& state,
                                     const std::shared_ptr<LinkState>& link, std::string token,
                                     const LinkTimings& timings) {
    co_await disconnect_locked(*state, *link);
    auto ex = co_await asio::this_coro::executor;
    async::TaskHandle task = async::spawn(ex, "tavik::server",
                                          start_seed_link(state, link, std::move(token), state->device(), timings));
    co_await replace_task(link->seed_task(), std::move(task));
    TLOG_INFO("tavik::server", "seed connection restarted with new token");
}

}  // namespace

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> start_seed_link(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                      std::string token, std::shared_ptr<const seed::DeviceContext> device,
                                      LinkTimings timings) {
    auto store = secret::SecretStore::open();
    const config::SeedConfig cfg = state->config().seed;

    auto ex = co_await asio::this_coro::executor;
    seed::SeedRestClient rest(cfg.rest_url, token, device, seed::SeedRestClient::make_http_client(ex, cfg));
    state->install_rest_clients(rest);
    TLOG_INFO("tavik::state", "Seed REST clients initialized");

    std::optional<seed::RelayEncryptor> relay = co_await read_relay_key(store);

    // The heartbeat and its HTTP client run on the link's idle loop, when there is one.
    const asio::any_io_executor idle_ex = link->idle_executor(ex);
    auto created = seed::SeedClient::create(idle_ex, cfg.ws_url, cfg.rest_url, std::move(token), std::move(device),
                                            timings.heartbeat_timeout);
    if (!created) {
        TLOG_ERROR("tavik::server", "seed link start failed", {"error", created.error()});
        co_return;
    }
    std::shared_ptr<seed::SeedClient> client = std::move(*created);
    // The lazy connect and the receive loop read the socket's durations from the client.
    client->durations = {timings.connect_limit, timings.receive_slice, timings.ping_after, timings.idle_after,
                         timings.close_bound};
    co_await client->enter_idle();
    {
        auto slot = co_await state->seed_client()->lock();
        *slot = std::move(client);
    }

    auto handler = std::make_shared<SeedHandler>(std::move(relay), state->events(), state, link);
    link->seed_handler().set(handler);

    if (const LinkState::StartHook hook = link->start_hook().copy()) {
        auto hooked = hook(state, link);
        co_await std::move(hooked);
    }

    async::TaskHandle heartbeat = async::spawn(idle_ex, "tavik::state", heartbeat_loop(state, handler, timings));
    co_await replace_task(link->heartbeat_task(), std::move(heartbeat));
    TLOG_INFO("tavik::server",
              "seed initialized in IDLE mode (HTTP heartbeat); WS will be lazily started on agent task",
              {"ws_url", cfg.ws_url});
}
#pragma GCC diagnostic pop

asio::awaitable<void> start_link(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                 std::string token, std::shared_ptr<const seed::DeviceContext> device,
                                 LinkTimings timings) {
    auto guard = co_await link->lifecycle().lock.lock();
    auto ex = co_await asio::this_coro::executor;
    async::TaskHandle task = async::spawn(ex, "tavik::server",
                                          start_seed_link(state, link, std::move(token), std::move(device), timings));
    co_await replace_task(link->seed_task(), std::move(task));
}

asio::awaitable<void> restart_seed_connection(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                              std::string token, LinkTimings timings) {
    auto guard = co_await link->lifecycle().lock.lock();
    co_await restart_locked(state, link, std::move(token), timings);
}

asio::awaitable<void> disconnect_seed(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link) {
    auto guard = co_await link->lifecycle().lock.lock();
    co_await disconnect_locked(*state, *link);
}

asio::awaitable<void> stop_idle_loop(std::shared_ptr<LinkState> link) {
    auto guard = co_await link->lifecycle().lock.lock();
    // A link start still on its way would start a heartbeat after the take below.
    const async::TaskHandle link_task = link->seed_task().take();
    co_await link_task.abort_and_wait();
    const async::TaskHandle heartbeat = link->heartbeat_task().take();
    co_await heartbeat.abort_and_wait();
    if (LinkLoop* const loop = link->idle_loop()) {
        link->set_idle_loop(nullptr);
        // Waits for the handler the loop's thread runs, if any: off this loop.
        auto stopping = async::run_blocking<bool>([loop] {
            loop->stop();
            return true;
        });
        (void)co_await std::move(stopping);
    }
}

asio::awaitable<Result<SignInTicket>> store_sign_in_token(std::shared_ptr<LinkState> link,
                                                          const secret::SecretStore& store, std::string token) {
    auto guard = co_await link->lifecycle().lock.lock();
    CO_TRY_VOID(co_await store.async_store(std::string(kTokenKey), std::move(token)));
    co_return SignInTicket{++link->lifecycle().generation};
}

asio::awaitable<bool> restart_if_current(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                         SignInTicket ticket, std::string token, LinkTimings timings) {
    auto guard = co_await link->lifecycle().lock.lock();
    if (link->lifecycle().generation != ticket.generation) co_return false;
    co_await restart_locked(state, link, std::move(token), timings);
    co_return true;
}

asio::awaitable<Result<void>> sign_out(std::shared_ptr<state::AppState> state, std::shared_ptr<LinkState> link,
                                       const secret::SecretStore& store) {
    auto guard = co_await link->lifecycle().lock.lock();
    ++link->lifecycle().generation;
    Result<void> removed = co_await store.async_remove(std::string(kTokenKey));
    co_await disconnect_locked(*state, *link);
    co_return removed;
}

}  // namespace tavik::link
