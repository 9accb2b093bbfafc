/*
 * Starts apps without a GUI and passes their events to an HTTP stream. start_headless_run looks
 * the app up by id through the registry, while launch_headless_run is given the entry; both build
 * their start with headless_start and end in follow_run, which spawns the exit waiter and
 * subscribes to the run. run_headless wraps the first of them in a reply: a refusal becomes a
 * status with a code, a successful start becomes an event stream. Taking the run out of the table
 * belongs to the exit waiter, so it does not depend on a client still reading.
 */
#include "tavik/api/do_endpoint/run_helper.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/do_endpoint/intent_events.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Waits for the run's end (closing its input at once), then takes it out of the run table.
// Nobody waits for this task, so it reports its own failure.
asio::awaitable<void> intent_exit_waiter(RunsRef runs, std::shared_ptr<pyapp::PyAppRun> run) {
    // The try block covers the wait alone, so the removal below is still reached after a failed
    // wait; otherwise the run would stay in the table.
    try {
        auto waiting = pyapp::wait_child_exit(run);
        (void)co_await std::move(waiting);  // the exit code is recorded as the run's `closed` event
    } catch (const std::exception& e) {
        TLOG_WARN(kRunHelperLog, "intent run exit wait failed", {"error", e.what()}, {"run_id", run->run_id});
    }
    (void)runs->remove_run(run->run_id);
}

// The run just registered gets its exit waiter, and its events a subscriber. The record is the
// one the start holds; looking it up again would add nothing.
asio::awaitable<HeadlessRun> follow_run(RunsRef runs, pyapp::StartedRun started) {
    // The waiter is spawned on the caller's own executor and gets a copy of the run pointer. It
    // must not be moved there, because the subscription below still goes through it. Events
    // recorded before that subscription are not lost, since it replays them first.
    auto ex = co_await asio::this_coro::executor;
    (void)async::spawn(ex, kRunHelperLog, intent_exit_waiter(std::move(runs), started.run));
    co_return HeadlessRun{started.run_id, started.run->subscribe()};
}

// Both ways of starting share these settings, so a headless run looks the same whether its app was
// looked up or has just been installed.
pyapp::RunStart headless_start(const ApiContext& ctx, std::string app_id, json::Value input,
                               pyapp::BeforeSpawn before_spawn) {
    pyapp::RunStart start;
    start.app_id = std::move(app_id);
    start.headless = true;
    start.daemon_base = ctx.state->daemon_base_url();
    start.ctx = headless_ctx(*ctx.state, std::move(input));
    start.before_spawn = std::move(before_spawn);
    return start;
}

}  // namespace

records::CtxSnapshot headless_ctx(const state::AppState& state, json::Value input) {
    // The error_code overloads keep an unreadable directory from throwing and ending the run; its
    // path is just left empty. The second call resets `ec`, so a failed working directory does not
    // clear the temporary one.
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
    ctx.task.trigger = "do";
    ctx.task.input = std::move(input);
    return ctx;
}

asio::awaitable<std::expected<HeadlessRun, pyapp::RunStartError>> start_headless_run(ApiContext ctx, std::string app_id,
                                                                                     json::Value input,
                                                                                     pyapp::BeforeSpawn before_spawn) {
    // `app_id` is copied, not moved, because the warning below still reads it.
    pyapp::RunStart start = headless_start(ctx, app_id, std::move(input), std::move(before_spawn));
    auto starting = pyapp::start_run(ctx.state->pyapp_registry(), *ctx.runs, std::move(start));
    std::expected<pyapp::StartedRun, pyapp::RunStartError> started = co_await std::move(starting);
    if (!started) {
        // Only a failed environment install is logged at this point. The other refusals go back
        // unlogged, so a caller that wants them in the log has to write them itself. `cause` is
        // dereferenced only for the step that was checked.
        if (started.error().step == pyapp::RunStartStep::EnsureFailed)
            TLOG_WARN(kRunHelperLog, "venv ensure failed", {"error", *started.error().cause}, {"app_id", app_id});
        co_return std::unexpected(std::move(started.error()));
    }
    auto following = follow_run(ctx.runs, std::move(*started));
    co_return co_await std::move(following);
}

asio::awaitable<Result<HeadlessRun>> launch_headless_run(ApiContext ctx, registry::PyAppEntry entry, json::Value input,
                                                         pyapp::BeforeSpawn before_spawn) {
    // The start takes its own copy of the id here, before the next statement moves the whole entry
    // away; swapping the two would read a moved-from string.
    pyapp::RunStart start = headless_start(ctx, entry.app_id, std::move(input), std::move(before_spawn));
    auto launching = pyapp::launch_run(*ctx.runs, std::move(entry), std::move(start));
    CO_TRY_LET(pyapp::StartedRun started, co_await std::move(launching));
    auto following = follow_run(ctx.runs, std::move(started));
    co_return co_await std::move(following);
}

asio::awaitable<http::Response> run_headless(ApiContext ctx, std::string app_id, std::string name, json::Value input,
                                             std::chrono::milliseconds keep_alive) {
    // The id is copied into the start since the error replies and the log lines below need it.
    auto starting = start_headless_run(ctx, app_id, std::move(input));
    std::expected<HeadlessRun, pyapp::RunStartError> started = co_await std::move(starting);
    if (!started) {
        const pyapp::RunStartError& error = started.error();
        // The first three cases reply on their own; the remaining steps break out and share the
        // "install not ready" reply. An unknown app gives 404, an entry that cannot run gives 400,
        // and the rest give 500.
        switch (error.step) {
        case pyapp::RunStartStep::NotFound:
            co_return error_reply(404, "do.app_not_found",
                                  i18n::localize("pyapp.http.app_not_found", {{"app_id", app_id}}));
        case pyapp::RunStartStep::NotRunnable:
            co_return error_reply(400, "do.not_runnable", std::string(registry::entry_check_text(error.entry_check)));
        case pyapp::RunStartStep::SpawnFailed: {
            TLOG_WARN(kRunHelperLog, "PyApp run start failed", {"error", *error.cause}, {"app_id", app_id});
            // The status stays 500 whatever the cause; only the code and the message come from the
            // split.
            auto [code, message] = split_error_code(*error.cause, "do.runner_failed");
            co_return error_reply(500, code, std::move(message));
        }
        case pyapp::RunStartStep::EnsureFailed:
        case pyapp::RunStartStep::NotInstalled:
        case pyapp::RunStartStep::Refused:  // nothing here refuses
            break;
        }
        co_return error_reply(500, "do.install_not_ready",
                              i18n::localize("pyapp.http.install_not_ready", {{"app_id", app_id}}));
    }
    TLOG_INFO("tavik::http", "POST /api/do → Run started (headless)", {"app_id", app_id}, {"run_id", started->run_id});

    // Captures of a non-mutable lambda are const, but what a captured shared_ptr points to is not,
    // so the producer can move the subscription out. It can do so once: a second call would find
    // it already moved from.
    auto run = std::make_shared<HeadlessRun>(std::move(*started));
    RunsRef runs = ctx.runs;
    // The coroutine reads its captures through the lambda object, so the producer has to stay
    // alive until the coroutine ends.
    IntentProducer producer = [runs, run, name = std::move(name)](IntentSink out) -> asio::awaitable<void> {
        json::Value running = {{"name", name}, {"phase", "running"}, {"runId", run->run_id}};
        auto announcing = out.send(progress_event(running));
        // When the reader is already gone the events are not followed, but the run itself is left
        // to its exit waiter.
        if (!co_await std::move(announcing)) co_return;
        out.follow_run(runs, run->run_id, std::move(run->subscription));
    };
    co_return event_stream(intent_source(std::move(producer), "tavik::http::do_endpoint::sse_running"), keep_alive);
}

}  // namespace tavik::api::do_endpoint
