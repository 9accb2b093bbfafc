/*
 * Runs an app headless for a request: finds its registry entry, makes sure its environment is
 * installed, spawns the driver and streams the run's events. Problems found before the stream
 * opens become HTTP error replies. ensure_installed comes before start_headless_run, which leaves
 * behind a task that takes the run out of the shared state once it has ended.
 */
#include "tavik/http/api/do_endpoint/run_helper.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/http/api/do_endpoint/intent_events.hpp"
#include "tavik/http/api/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/uuid.hpp"

namespace tavik::http::api::do_endpoint {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

bool is_installed(const registry::InstallStatus& status) {
    return std::holds_alternative<registry::InstallInstalled>(status);
}

// Waits for the run's end (closing its input at once), then takes it out of the state. Nobody
// waits for this task, so it reports its own failure.
asio::awaitable<void> intent_exit_waiter(std::shared_ptr<state::AppState> state, std::shared_ptr<pyapp::PyAppRun> run) {
    // A throwing wait must not skip remove_run below, or the run would stay in the state; the
    // catch lets both outcomes reach it.
    try {
        auto waiting = pyapp::wait_child_exit(run);
        (void)co_await std::move(waiting);  // the exit code is recorded as the run's `closed` event
    } catch (const std::exception& e) {
        TLOG_WARN(kRunHelperLog, "intent run exit wait failed", {"error", e.what()}, {"run_id", run->run_id});
    }
    (void)state->remove_run(run->run_id);
}

}  // namespace

records::CtxSnapshot headless_ctx(const state::AppState& state, const std::string& run_id, const std::string& app_id,
                                  json::Value input) {
    // The error_code overloads keep a deleted working directory or a missing temp directory from
    // throwing; the field is then an empty string and the run goes ahead.
    std::error_code ec;
    fs::path workdir = fs::current_path(ec);
    if (ec) workdir.clear();
    fs::path tempdir = fs::temp_directory_path(ec);
    if (ec) tempdir.clear();
    records::CtxSnapshot ctx;
    ctx.user.workdir = workdir.string();
    ctx.user.tempdir = tempdir.string();
    ctx.user.locale = state.config().lang.value_or("en");
    ctx.user.timezone = "UTC";
    ctx.host.kind = "headless";
    ctx.host.has_gui = false;
    ctx.host.deployment = "local";
    ctx.task.run_id = run_id;
    ctx.task.app_id = app_id;
    ctx.task.trigger = "do";
    ctx.task.input = std::move(input);
    return ctx;
}

// A failed install is not returned as an error: the entry comes back with its old status, so a
// caller must check that status before starting a run. An entry already installed comes back at
// once, without taking the lock.
asio::awaitable<registry::PyAppEntry> ensure_installed(std::shared_ptr<state::AppState> state,
                                                       registry::PyAppEntry entry) {
    if (is_installed(entry.status)) co_return entry;
    auto locking = pyapp::lock_app(entry.app_id);
    // The guard lives until the coroutine returns, so both the install and the registry update
    // below happen under this app's lock.
    pyapp::AppLockGuard app_lock = co_await std::move(locking);
    auto installing = pyapp::ensure_venv(entry.app_id, entry.env_path.parent_path(), entry.manifest.dependencies);
    Result<registry::InstallStatus> status = co_await std::move(installing);
    if (!status) {
        TLOG_WARN(kRunHelperLog, "venv ensure failed", {"error", status.error()}, {"app_id", entry.app_id});
        co_return entry;
    }
    // The returned entry carries the new status even when the registry turns the update down
    // because the app's version has changed meanwhile.
    entry.status = std::move(*status);
    state->pyapp_registry().with([&](registry::PyAppRegistry& reg) {
        (void)reg.set_status_if_version(entry.app_id, entry.current_version_id, entry.status);  // a newer sync wins
    });
    co_return entry;
}

asio::awaitable<Result<StartedRun>> start_headless_run(std::shared_ptr<state::AppState> state,
                                                       registry::PyAppEntry entry, json::Value input,
                                                       BeforeSpawn before_spawn) {
    pyapp::DriverSpawnRequest request;
    request.run_id = text::uuid_v4();
    request.run_token = text::uuid_v4();
    request.ctx = headless_ctx(*state, request.run_id, entry.app_id, std::move(input));
    request.daemon_base = state->daemon_base_url();
    request.headless = true;
    const std::string run_id = request.run_id;
    const std::string token = request.run_token;
    // The hook is awaited to its end before the spawn, so what it sends precedes anything the run
    // produces. It may therefore have announced a run id whose spawn then fails.
    if (before_spawn) {
        auto announcing = before_spawn(run_id);
        co_await std::move(announcing);
    }
    auto spawning = pyapp::spawn_driver(std::move(request), std::move(entry));
    CO_TRY_LET(std::shared_ptr<pyapp::PyAppRun> run, co_await std::move(spawning));
    // Registration has to come before the exit waiter starts: for a run that ends at once, the
    // removal could otherwise come first and the record would stay behind.
    state->register_run(run_id, token, run);
    // The record just registered is the one we hold; looking it up again would add nothing.
    auto ex = co_await asio::this_coro::executor;
    (void)async::spawn(ex, kRunHelperLog, intent_exit_waiter(state, run));
    co_return StartedRun{run_id, run->subscribe()};
}

asio::awaitable<Response> run_headless(std::shared_ptr<state::AppState> state, std::string app_id, std::string name,
                                       json::Value input, std::chrono::milliseconds keep_alive) {
    std::optional<registry::PyAppEntry> found = state::find_pyapp_entry(state->pyapp_registry(), app_id);
    if (!found)
        co_return error_reply(404, "do.app_not_found", i18n::localize("pyapp.http.app_not_found", {{"app_id", app_id}}));
    if (auto kind = registry::entry_kind(found->manifest); !kind)
        co_return error_reply(400, "do.not_runnable", std::string(registry::entry_check_text(kind.error())));
    auto installing = ensure_installed(state, std::move(*found));
    registry::PyAppEntry entry = co_await std::move(installing);
    if (!is_installed(entry.status))
        co_return error_reply(500, "do.install_not_ready",
                              i18n::localize("pyapp.http.install_not_ready", {{"app_id", app_id}}));

    // No hook is passed: the producer below sends the running message, so it goes out only after a
    // successful start, and a failed start can still answer with status 500.
    auto starting = start_headless_run(state, std::move(entry), std::move(input));
    Result<StartedRun> started = co_await std::move(starting);
    if (!started) {
        TLOG_WARN(kRunHelperLog, "PyApp run start failed", {"error", started.error()}, {"app_id", app_id});
        auto [code, message] = split_error_code(started.error(), "do.runner_failed");
        co_return error_reply(500, code, std::move(message));
    }
    TLOG_INFO("tavik::http", "POST /api/do → Run started (headless)", {"app_id", app_id}, {"run_id", started->run_id});

    // Held by a shared_ptr because the lambda is not mutable: its captures are const, yet the
    // subscription has to be moved out of the run. That move makes the producer good for one call.
    auto run = std::make_shared<StartedRun>(std::move(*started));
    IntentProducer producer = [state, run, name = std::move(name)](IntentSink out) -> asio::awaitable<void> {
        json::Value running = {{"name", name}, {"phase", "running"}, {"runId", run->run_id}};
        auto announcing = out.send(progress_event(running));
        // A refused send ends the stream but not the run; intent_exit_waiter holds its own pointer
        // and still removes the run at its end.
        if (!co_await std::move(announcing)) co_return;
        auto forwarding = forward_run_events(out, state, run->run_id, std::move(run->subscription));
        (void)co_await std::move(forwarding);  // either way the stream ends here
    };
    co_return event_stream(intent_source(std::move(producer), "tavik::http::do_endpoint::sse_running"), keep_alive);
}

}  // namespace tavik::http::api::do_endpoint
