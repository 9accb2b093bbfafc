#include "tavik/server/run_server.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/api/log_inbound.hpp"
#include "tavik/api/routes.hpp"
#include "tavik/async/blocking.hpp"
#include "tavik/async/handover.hpp"
#include "tavik/async/loop_growth.hpp"
#include "tavik/async/task.hpp"
#include "tavik/build_info.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/daemon_client/identity.hpp"
#include "tavik/http/cors.hpp"
#include "tavik/http/loopback_guard.hpp"
#include "tavik/http/router.hpp"
#include "tavik/http/server.hpp"
#include "tavik/io/file.hpp"
#include "tavik/link/lifecycle.hpp"
#include "tavik/link/link_loop.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/socket_table.hpp"
#include "tavik/proc/descriptor_limit.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/proc/start_report.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/restore.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/pyapp/temp_script.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/server/agents.hpp"
#include "tavik/server/health.hpp"
#include "tavik/server/instance_lock.hpp"
#include "tavik/server/lock_file.hpp"
#include "tavik/server/restore_signin.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/tools/builtin.hpp"
#include "tavik/update/install.hpp"
#include "tavik/websocket/upgrade.hpp"

namespace tavik::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tavik::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The lock's daemon when its pid holds its port (the command line's rule); nothing otherwise.
std::optional<DaemonLock> live_lock(const fs::path& lock_path) {
    auto text = io::read_file(lock_path);
    if (!text) return std::nullopt;
    auto lock = parse_daemon_lock(*text);
    if (!lock || !daemon_client::daemon_holds_port(lock->pid, lock->port)) return std::nullopt;
    return std::move(*lock);
}

Error already_running(const DaemonLock& lock) {
    return Error(fmt::format("Daemon already running on port {} (PID {})", lock.port, lock.pid));
}

// A live daemon named by the lock stops the start; a stale record is removed. A lock counts
// only while its pid holds its port: a pid reused by another program, or a port taken over by
// one, leaves the record stale.
asio::awaitable<Result<void>> check_existing_daemon(const fs::path& lock_path) {
    auto text = io::read_file(lock_path);
    if (!text) co_return Result<void>{};
    auto lock = parse_daemon_lock(*text);
    if (!lock) co_return Result<void>{};  // the lock written at start-up replaces it
    std::error_code ignored;
    if (!proc::is_process_alive(lock->pid)) {
        TLOG_WARN(kTarget, "Found stale lock file, removing", {"pid", lock->pid});
        fs::remove(lock_path, ignored);
        co_return Result<void>{};
    }
    if (daemon_client::daemon_holds_port(lock->pid, lock->port)) co_return std::unexpected(already_running(*lock));
    // The port may well answer, only not from the lock's process: the line says which it is.
    if (net::find_tcp_listener(lock->port))
        TLOG_WARN(kTarget, "Lock file exists but its port is held by another process, removing", {"pid", lock->pid},
                  {"port", lock->port});
    else
        TLOG_WARN(kTarget, "Lock file exists but port not reachable, removing", {"pid", lock->pid},
                  {"port", lock->port});
    fs::remove(lock_path, ignored);
    co_return Result<void>{};
}

// Takes the home's instance lock, or reports the daemon that holds it. For a moment the lock is
// tried again: the holder may be on its way to the bind (its lock file then names its port), or
// on its way out (a stopped daemon's last threads still hold their descriptors when `stop` or
// `restart` already see the process gone).
asio::awaitable<Result<InstanceLock>> claim_home(const fs::path& data, const fs::path& lock_path) {
    const fs::path path = instance_lock_path(data);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < 20; ++attempt) {
        CO_TRY_LET(auto held, InstanceLock::try_acquire(path));
        if (held) co_return std::move(*held);
        if (auto lock = live_lock(lock_path)) co_return std::unexpected(already_running(*lock));
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(use_tuple);
    }
    if (auto pid = InstanceLock::holder_pid(path)) co_return failf("Daemon already running (PID {})", *pid);
    co_return fail("Daemon already running");
}

// Runs `work` on a blocking worker and hands its value over the moment it is there, where
// waiting for the task's end would take several turns of the loop. A work that throws hands over
// nothing (and its task logs what escaped).
template <class T, class F>
asio::awaitable<void> hand_over(F work, std::shared_ptr<async::Handover<T>> out) {
    auto running = async::run_blocking<bool>([work = std::move(work), out]() mutable {
        const struct Unsettled {
            async::Handover<T>& handover;
            ~Unsettled() { handover.drop(); }  // after a put, nothing
        } unsettled{*out};
        out->put(work());
        return true;
    });
    (void)co_await std::move(running);
}

// The data directory and the secrets folder are the owner's alone, whatever an older build or
// the umask left them with; atomic writes that a killed process never finished are removed, and
// so are the scratch folders of killed updates, and the temporary scripts a killed daemon left in
// $TMPDIR (those of a daemon of another home are held open by it and stay). Blocking: the walk
// covers the app tree, but not the environments and the runtime that pip and the runtime's
// archive fill (a single environment is more than a thousand files, which the ready line waited
// for).
struct Removed {
    std::size_t temp_files = 0, update_dirs = 0, temp_scripts = 0;
};

Removed tidy_data_dir(const fs::path& data) {
    for (const fs::path& dir : {data, data / "secrets"})
        if (auto r = io::tighten_private_dir(dir); !r)
            TLOG_WARN(kTarget, "Failed to tighten folder permissions", {"path", dir.string()}, {"error", r.error()});
    const auto others = [&data](const fs::path& p) { return pyapp::filled_by_others(p.lexically_relative(data)); };
    // The app tree and the configuration likewise, loosened by hand or not: the trees pip and the
    // runtime's archive fill are closed by their own folder's mode, without a walk through them.
    for (const fs::path& path : {data / "pyapp", data / "config.toml"})
        if (auto r = io::make_tree_private(path, others); !r)
            TLOG_WARN(kTarget, "Failed to tighten folder permissions", {"path", path.string()}, {"error", r.error()});
    Removed removed{io::remove_orphaned_temp_files(data, others), update::remove_stale_update_work_dirs(), 0};
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) removed.temp_scripts = pyapp::sweep_stale_temp_scripts(tmp);
    return removed;
}

void log_removed(const Removed& removed) {
    if (removed.temp_files > 0) TLOG_INFO(kTarget, "Removed unfinished temporary files", {"count", removed.temp_files});
    if (removed.update_dirs > 0)
        TLOG_INFO(kTarget, "Removed folders of interrupted updates", {"count", removed.update_dirs});
    if (removed.temp_scripts > 0)
        TLOG_INFO(kTarget, "Removed leftover temporary scripts", {"count", removed.temp_scripts});
}

const char* env_value(const char* name) { return std::getenv(name); }

// What the start reads from disk beside the state's set-up: the installed apps, and the stored
// sign-in unless a container hands the token in (SEED_TOKEN). Blocking; what it found is logged
// where the restore and the link start stand in the start.
struct StartReads {
    pyapp::InstalledApps apps;
    std::optional<Result<std::optional<std::string>>> stored_token;  // none in container mode
};

StartReads read_at_start(bool container) {
    StartReads reads{pyapp::read_installed_apps(), std::nullopt};
    if (!container) {
        const auto store = secret::SecretStore::open();
        reads.stored_token = store.retrieve("auth_token");
    }
    return reads;
}

struct StartupToken {
    std::string token;
    std::shared_ptr<const seed::DeviceContext> device;
};

// The token the cloud link starts with: SEED_TOKEN in container mode (the link then describes
// the container), else the stored sign-in. Without one the daemon serves until a sign-in.
std::optional<StartupToken> startup_token(const state::AppState& state,
                                          std::optional<Result<std::optional<std::string>>> stored) {
    if (const char* seed_token = env_value("SEED_TOKEN")) {
        const char* workspace = env_value("WORKSPACE_ID");
        auto device = seed::DeviceContext::with_cloud(*state.device(), workspace ? workspace : "unknown");
        TLOG_INFO(kTarget, "Running in SEED container mode", {"device_id", device->device_id});
        return StartupToken{seed_token, std::move(device)};
    }
    // Read at the start outside container mode; missing only when that read failed outright.
    auto token = stored ? std::move(*stored) : fail("the credential store was not read");
    if (!token) {
        TLOG_ERROR(kTarget, "Failed to read auth token from keyring", log::Field::with_causes("error", token.error()));
        return std::nullopt;
    }
    if (!*token) {
        TLOG_WARN(kTarget, "No auth token in keyring. Seed connection disabled until login.");
        TLOG_WARN(kTarget, "Run 'tavik login' (CLI) or sign in via kelm-ui (DESKTOP) to enable.");
        return std::nullopt;
    }
    return StartupToken{std::move(**token), state.device()};
}

// The layers in the order a request passes them, each handing it on to the next, the last to
// `app`: the first layer sees the request first and the reply last.
http::Handler in_request_order(std::initializer_list<http::Middleware> layers, http::Handler app) {
    for (auto it = std::rbegin(layers); it != std::rend(layers); ++it) app = http::wrap(*it, std::move(app));
    return app;
}

http::Handler build_router(const api::ApiContext& ctx) {
    // Most routes are the API's: the others are added to its router rather than it being copied
    // into a new one.
    http::Router router = api::build_api_router(ctx);
    router.get("/health", health);
    router.merge(websocket::ws_routes(ctx.state->events(), ctx.state, ctx.link));
    return in_request_order(
        {
            // foreign hosts and pages get 403 before anything else
            http::loopback_guard(ctx.state->config().local_api.allowed_origins),
            http::cors_layer,       // preflights answered, CORS headers on allowed origins
            api::log_inbound_http,  // the exchanges that passed both, in the debug log
        },
        std::move(router).handler());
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
    if (sig == SIGINT)
        TLOG_INFO(kTarget, "Received CTRL+C, shutting down");
    else
        TLOG_INFO(kTarget, "Received SIGTERM, shutting down");
}

// The runs are closed while the connections drain, so that their streams see `closed` and end,
// and every app gets its on_close; the close's waits end before the drain limit.
asio::awaitable<void> stop_on_signal(std::shared_ptr<http::Server> server, std::shared_ptr<asio::signal_set> signals,
                                     std::shared_ptr<pyapp::RunTable> runs) {
    co_await shutdown_signal(std::move(signals));
    server->shutdown();
    auto closing = pyapp::close_all_runs(std::move(runs));
    co_await std::move(closing);
}

// Starts the other loop threads from a blocking worker: a thread start costs the thread that
// makes it tens of microseconds, and this one goes on to the first accept.
// The agents' tasks under way end with the daemon, as its runs and its link do.
asio::awaitable<void> stop_agent_tasks(std::shared_ptr<state::AppState> state) {
    auto agents = co_await state->gateway().lock();
    if (!*agents) co_return;
    auto stopping = (*agents)->stop_tasks();
    co_await std::move(stopping);
}

asio::awaitable<void> grow_loop_off_loop(asio::any_io_executor ex) {
    auto growing = async::run_blocking<bool>([ex] {
        async::grow_loop_threads(ex);
        return true;
    });
    (void)co_await std::move(growing);
}

// Collects the device description off the loop, so that the first request that reads it finds
// it ready (state::AppState::device collects it on first use).
asio::awaitable<void> collect_device(std::shared_ptr<const state::AppState> state) {
    auto collecting = async::run_blocking<bool>([state] { return state->device() != nullptr; });
    (void)co_await std::move(collecting);
}

// The built-in local tools; once the state holds the registry it is only read.
std::shared_ptr<const registry::ToolRegistry> build_tool_registry() {
    auto tools = std::make_shared<registry::ToolRegistry>();
    tools::register_builtin_tools(*tools);
    TLOG_INFO("tavik::state", "Tools registered", {"tools_count", tools->size()});
    return tools;
}

// Every connection, event stream and WebSocket holds a descriptor, and the usual soft limit of
// 1024 is soon reached: the daemon takes what the hard limit allows.
void raise_descriptor_limit() {
    auto raised = proc::raise_descriptor_limit();
    if (!raised)
        TLOG_WARN(kTarget, "Failed to raise the descriptor limit", {"error", raised.error()});
    else if (raised->now != raised->before)
        TLOG_DEBUG(kTarget, "Descriptor limit raised", {"from", raised->before}, {"to", raised->now});
}

}  // namespace

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> run_server(std::string host, std::uint16_t port) {
    raise_descriptor_limit();
    CO_TRY_LET(fs::path data, config::data_dir());
    CO_TRY_LET(const fs::path lock_path, config::daemon_lock_path());
    // Held until the process ends: the home's one daemon is this one from here on.
    CO_TRY_LET(InstanceLock instance, co_await claim_home(data, lock_path));
    CO_TRY_VOID(co_await check_existing_daemon(lock_path));
    // The data-dir tidy and the start's reads go to the blocking workers while the state is set
    // up (the tidy, the longer, first); the reads are taken up where the restore and the link
    // start stand, the tidy just before the ready line. (On one worker, one after the other, the
    // start waits for the second as long as the second thread's start would cost.) An atomic
    // write holds its temporary file locked and the sweep leaves a locked one alone, so the
    // start's own writes are safe from it. The yield lets both calls reach their workers before
    // the set-up takes the loop. (HACKING.md, coroutine rule 1)
    const auto ex = co_await asio::this_coro::executor;
    const auto tidied = std::make_shared<async::Handover<Removed>>();
    const auto read = std::make_shared<async::Handover<StartReads>>();
    async::spawn(ex, kTarget, hand_over([data] { return tidy_data_dir(data); }, tidied));
    async::spawn(
        ex, kTarget,
        hand_over([container = env_value("SEED_TOKEN") != nullptr] { return read_at_start(container); }, read));
    auto yield = asio::post(ex, asio::use_awaitable);
    co_await std::move(yield);

    CO_TRY_LET(auto state, state::AppState::create(build_tool_registry()));
    *state->gateway().try_lock().value() = build_gateway(ex);  // nobody else can hold it yet
    const auto link = std::make_shared<link::LinkState>();
    link->start_hook().set(register_product_agent);
    link->set_idle_loop(&link::LinkLoop::process());  // its thread starts at the first sign-in
    // The table of the app runs that the handlers start; the shutdown closes every run in it.
    const auto runs = std::make_shared<pyapp::RunTable>();
    // Built while the reads are under way; nothing in it is seen before serving begins.
    http::Handler app = build_router(api::ApiContext{state, runs, link});

    auto reading = read->take();
    StartReads reads = (co_await std::move(reading)).value_or(StartReads{});
    const std::size_t recovered = pyapp::put_installed_apps(state->pyapp_registry(), std::move(reads.apps));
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

    // A surviving sign-in brings the cloud link up, and the local clients learn who is signed in.
    if (auto start = startup_token(*state, std::move(reads.stored_token))) {
        co_await link::start_link(state, link, std::move(start->token), start->device);
        async::spawn(ex, kTarget, restore_signin_profile_task(state));
    }
    auto tidying = tidied->take();
    log_removed((co_await std::move(tidying)).value_or(Removed{}));

    auto signals = install_shutdown_signals(ex);
    TLOG_INFO(kTarget, "TavikAI daemon ready", {"addr", fmt::format("{}:{}", host, bound)},
              {"profile", build::kProfile});
    proc::close_start_report();
    // What the ready line need not wait for: the loop threads that serve requests side by side,
    // and the device description that status and the cloud calls read.
    async::spawn(ex, kTarget, grow_loop_off_loop(ex));
    async::spawn(ex, kTarget, collect_device(state));

    const async::TaskHandle stopping = async::spawn(ex, kTarget, stop_on_signal(server, std::move(signals), runs));
    Result<void> served = co_await server->serve(std::move(app));
    // Serving ends only after a shutdown: the runs are being closed; then those a request still
    // in progress started meanwhile.
    auto stopped = stopping.wait();
    co_await std::move(stopped);
    auto closing = pyapp::close_all_runs(runs);
    co_await std::move(closing);
    auto agents_stopped = stop_agent_tasks(state);
    co_await std::move(agents_stopped);
    auto link_stopped = link::stop_idle_loop(link);
    co_await std::move(link_stopped);

    remove_lock_file(lock_path);
    TLOG_INFO(kTarget, "Daemon shutdown complete");
    co_return served;
}
#pragma GCC diagnostic pop

}  // namespace tavik::server
