#include "tavik/server/run_server.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/build_info.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/core/process.hpp"
#include "tavik/http/api/api_router.hpp"
#include "tavik/http/api/log_inbound.hpp"
#include "tavik/http/cors.hpp"
#include "tavik/io/file.hpp"
#include "tavik/http/loopback_guard.hpp"
#include "tavik/http/router.hpp"
#include "tavik/http/server.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/port_probe.hpp"
#include "tavik/pyapp/restore.hpp"
#include "tavik/server/health.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/seed/link_start.hpp"
#include "tavik/server/restore_signin.hpp"
#include "tavik/server/lock_file.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tavik::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// A live daemon on its recorded port stops the start; a stale record is removed.
asio::awaitable<Result<void>> check_existing_daemon(const fs::path& lock_path) {
    auto text = io::read_file(lock_path);
    if (!text) co_return Result<void>{};
    auto lock = parse_daemon_lock(*text);
    if (!lock) co_return Result<void>{};  // step 7's write replaces it
    std::error_code ignored;
    if (!core::is_process_alive(lock->pid)) {
        TLOG_WARN(kTarget, "Found stale lock file, removing", {"pid", lock->pid});
        fs::remove(lock_path, ignored);
        co_return Result<void>{};
    }
    if (co_await net::loopback_port_answers(lock->port, std::chrono::seconds(1)))
        co_return failf("Daemon already running on port {} (PID {})", lock->port, lock->pid);
    TLOG_WARN(kTarget, "Lock file exists but port not reachable, removing", {"pid", lock->pid}, {"port", lock->port});
    fs::remove(lock_path, ignored);
    co_return Result<void>{};
}

const char* env_value(const char* name) { return std::getenv(name); }

struct StartupToken {
    std::string token;
    std::shared_ptr<const seed::DeviceContext> device;
};

// The token the cloud link starts with: SEED_TOKEN in container mode (the link then describes
// the container), else the stored sign-in. Without one the daemon serves until a sign-in.
asio::awaitable<std::optional<StartupToken>> startup_token(const state::AppState& state) {
    if (const char* seed_token = env_value("SEED_TOKEN")) {
        const char* workspace = env_value("WORKSPACE_ID");
        auto device = seed::DeviceContext::with_cloud(*state.device(), workspace ? workspace : "unknown");
        TLOG_INFO(kTarget, "Running in SEED container mode", {"device_id", device->device_id});
        co_return StartupToken{seed_token, std::move(device)};
    }
    const auto store = secret::SecretStore::open();
    auto token = co_await store.async_retrieve("auth_token");
    if (!token) {
        TLOG_ERROR(kTarget, "Failed to read auth token from keyring", {"error", token.error().message()});
        co_return std::nullopt;
    }
    if (!*token) {
        TLOG_WARN(kTarget, "No auth token in keyring. Seed connection disabled until login.");
        TLOG_WARN(kTarget, "Run 'tavik login' (CLI) or sign in via kelm-ui (DESKTOP) to enable.");
        co_return std::nullopt;
    }
    co_return StartupToken{std::move(**token), state.device()};
}

http::Handler build_router(const std::shared_ptr<state::AppState>& state) {
    http::Router router;
    router.get("/health", health);
    router.merge(http::api::build_api_router(state));
    http::Handler app = router.handler();
    app = http::wrap(http::api::log_inbound_http, std::move(app));
    app = http::wrap(http::cors_layer, std::move(app));
    return http::wrap(http::loopback_guard, std::move(app));
}

// Installs the SIGINT/SIGTERM watcher (CTRL+C and `kill` both mean a graceful stop). It is in
// place before the daemon announces itself, so a signal sent right after the ready line is
// never handled by the default action.
std::shared_ptr<asio::signal_set> install_shutdown_signals(const asio::any_io_executor& ex) {
    auto signals = std::make_shared<asio::signal_set>(ex);
    boost::system::error_code ec;
    signals->add(SIGINT, ec);
    if (!ec) signals->add(SIGTERM, ec);
    if (ec) {
        TLOG_ERROR(kTarget, "Failed to install CTRL+C handler", {"error", Error::from_error_code(ec)});
        return nullptr;
    }
    return signals;
}

asio::awaitable<void> shutdown_signal(std::shared_ptr<asio::signal_set> signals) {
    if (!signals) co_return;  // no watcher: serving ends as after CTRL+C
    auto [ec, sig] = co_await signals->async_wait(use_tuple);
    if (ec) co_return;
    if (sig == SIGINT) TLOG_INFO(kTarget, "Received CTRL+C, shutting down");
    else TLOG_INFO(kTarget, "Received SIGTERM, shutting down");
}

}  // namespace

asio::awaitable<Result<void>> run_server(std::string host, std::uint16_t port) {
    CO_TRY_LET(fs::path data, config::data_dir());
    const fs::path lock_path = data / "daemon.lock";
    CO_TRY_VOID(co_await check_existing_daemon(lock_path));

    CO_TRY_LET(auto state, state::AppState::create());

    const std::size_t recovered = co_await pyapp::restore_pyapp_registry(state);
    if (recovered > 0) TLOG_INFO("tavik::pyapp", "PyApp registry restored from disk", {"recovered", recovered});

    CO_TRY_LET(auto server, co_await http::Server::bind(host, port));
    const std::uint16_t bound = server->port();
    TLOG_INFO(kTarget, "Bound to port", {"port", bound});
    if (!server->listens_on_loopback())
        TLOG_WARN(kTarget, "Listening on a non-loopback address; connections from other machines are refused",
                  {"host", host});

    state->set_daemon_base_url(fmt::format("http://127.0.0.1:{}", bound));

    CO_TRY_VOID(write_lock_file(lock_path, bound));
    TLOG_INFO(kTarget, "Lock file written", {"path", lock_path.string()}, {"port", bound});

    http::Handler app = build_router(state);
    auto ex = co_await asio::this_coro::executor;
    // A surviving sign-in brings the cloud link up, and the local clients learn who is signed in.
    if (auto start = co_await startup_token(*state)) {
        state->set_seed_task(async::spawn(ex, seed::start_seed_link(state, std::move(start->token), start->device)));
        async::spawn(ex, restore_signin_profile_task(state));
    }

    auto signals = install_shutdown_signals(ex);
    TLOG_INFO(kTarget, "TavikAI daemon ready", {"addr", fmt::format("{}:{}", host, bound)},
              {"profile", build::kProfile});

    asio::co_spawn(
        ex, [server, signals]() -> asio::awaitable<void> {
            co_await shutdown_signal(signals);
            server->shutdown();
        },
        asio::detached);
    Result<void> served = co_await server->serve(std::move(app));

    remove_lock_file(lock_path);
    TLOG_INFO(kTarget, "Daemon shutdown complete");
    co_return served;
}

}  // namespace tavik::server
