/*
 * Syncs apps into the registry while streaming the progress, then decides what to do with the
 * intent. The sync runs as its own task and reports through a queue that preflight_steps drains
 * into events. Routing reads the registry which that task fills, so it must not begin before the
 * task has ended. The policy's outcome then leads to one of three ends: a "no_match" event, a
 * headless run of an installed app, or the shared steps that create a new one.
 */
#include "tavik/api/do_endpoint/sse_preflight.hpp"

#include <exception>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tavik/api/do_endpoint/intent_events.hpp"
#include "tavik/api/do_endpoint/run_helper.hpp"
#include "tavik/api/do_endpoint/sse_create_run.hpp"
#include "tavik/async/queue.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/preflight.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

namespace {

// There is one overload for each kind of message, so a new kind without one fails to compile
// instead of going out unnamed. A syncing message with index 2, name "notes" and total 5 becomes
// {"index":2,"name":"notes","phase":"preflight_syncing","total":5}.
json::Value preflight_progress_json(const pyapp::PreflightProgress& progress) {
    struct Build {
        json::Value operator()(const pyapp::PreflightChecking& p) const {
            return {{"phase", "preflight_checking"}, {"total", p.total}};
        }
        json::Value operator()(const pyapp::PreflightSyncing& p) const {
            return {{"index", p.index}, {"name", p.name}, {"phase", "preflight_syncing"}, {"total", p.total}};
        }
        json::Value operator()(const pyapp::PreflightSyncedOne& p) const {
            return {{"appId", p.app_id}, {"name", p.name}, {"phase", "preflight_synced_one"}};
        }
        json::Value operator()(const pyapp::PreflightFailedOne& p) const {
            return {{"appId", p.app_id}, {"phase", "preflight_failed_one"}, {"reason", p.reason}};
        }
        json::Value operator()(const pyapp::PreflightDone& p) const {
            return {{"failed", p.failed}, {"phase", "preflight_done"}, {"skipped", p.skipped}, {"synced", p.synced}};
        }
    };
    return std::visit(Build{}, progress);
}

// The sync task: nobody waits for it and nothing aborts it, so it reports its own failure. It
// holds the state, whose registry the sync fills.
asio::awaitable<void> preflight_sync_task(seed::SeedRestClient client, std::shared_ptr<state::AppState> state,
                                          async::QueueSender<pyapp::PreflightProgress> tx) {
    // The sender is moved on into the sync, so this task keeps no copy that could hold the queue
    // open after the sync is done with it.
    try {
        auto syncing = pyapp::preflight_sync_apps(std::move(client), state->pyapp_registry(), std::move(tx));
        (void)co_await std::move(syncing);  // its counts went out as the last progress message
    } catch (const std::exception& e) {
        // The failure goes to the log and not to the stream: the waiting steps carry on and route
        // over whatever the registry holds by then.
        TLOG_WARN(kPreflightLog, "preflight sync task failed", {"error", e.what()});
    }
}

// Runs the app the policy chose and ends in exactly one way: a "failed" event when it cannot
// start, else its events handed to the sink. `out` is borrowed and must outlive the call.
asio::awaitable<void> run_installed_app(const IntentSink& out, ApiContext ctx, pyapp::DoRun run) {
    TLOG_INFO("tavik::http", "POST /api/do → Run (post-preflight)", {"app_id", run.app_id}, {"name", run.app_name});
    // The hook refers to `run` in this frame, which stays put while the start is awaited. It reads
    // only the id and the name, so moving the input out below does not disturb it.
    pyapp::BeforeSpawn announce = [&out, &run](const std::string& run_id) -> asio::awaitable<void> {
        json::Value running = {{"appId", run.app_id}, {"name", run.app_name}, {"phase", "running"}, {"runId", run_id}};
        auto sending = out.send(progress_event(running));
        (void)co_await std::move(sending);  // a reader that left stops the stream at its next wait
    };
    auto starting = start_headless_run(ctx, run.app_id, std::move(run.input), std::move(announce));
    std::expected<HeadlessRun, pyapp::RunStartError> started = co_await std::move(starting);
    if (!started) {
        const pyapp::RunStartError& error = started.error();
        // The default stands for the steps not named below, such as a failed environment install,
        // which start_headless_run has already logged. Only a failed spawn is logged here, and
        // only there is `cause` dereferenced.
        std::string message = "venv not installed";
        if (error.step == pyapp::RunStartStep::NotFound) {
            message = "app " + run.app_id + " not found in registry";
        } else if (error.step == pyapp::RunStartStep::NotRunnable) {
            message = "not runnable: " + std::string(registry::entry_check_text(error.entry_check));
        } else if (error.step == pyapp::RunStartStep::SpawnFailed) {
            TLOG_WARN(kPreflightLog, "do run start failed (preflight path)", {"error", *error.cause},
                      {"app_id", run.app_id});
            message = "run start failed: " + error.cause->message();
        }
        auto failing = out.send(failed_event(std::move(message)));
        (void)co_await std::move(failing);
        co_return;
    }
    out.follow_run(ctx.runs, started->run_id, std::move(started->subscription));
}

// The sink is taken by value, so this frame owns it and the helpers awaited below can borrow it.
asio::awaitable<void> preflight_steps(IntentSink out, ApiContext ctx, seed::SeedRestClient client,
                                      PreflightRequest request) {
    // Sent before the sync starts, so the reader hears something at once. It has no "total"; the
    // sync's own checking message repeats the phase with that number.
    auto checking = out.send(progress_event({{"phase", "preflight_checking"}}));
    if (!co_await std::move(checking)) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<pyapp::PreflightProgress>(ex, kPreflightQueue);
    // The only sender moves into the task. If one stayed in this frame, the loop below could wait
    // for ever on a queue that still has a sender. The client is copied because the new-app branch
    // needs it later.
    async::TaskHandle sync = async::spawn(ex, kPreflightLog, preflight_sync_task(client, ctx.state, std::move(tx)));
    while (true) {
        auto receiving = rx.recv();
        std::optional<pyapp::PreflightProgress> progress = co_await std::move(receiving);
        if (!progress) break;
        auto sending = out.send(progress_event(preflight_progress_json(*progress)));
        // A reader that left ends these steps but not the sync, which holds its own client and
        // state and goes on filling the registry.
        if (!co_await std::move(sending)) co_return;
    }
    // The queue can run dry before the task has returned, so its end is awaited separately;
    // routing earlier could miss its last changes.
    auto finishing = sync.wait();
    co_await std::move(finishing);

    const pyapp::RouteLogNames names{kPreflightLog, "Router result (post-preflight)"};
    // The intent is not moved here, because the policy context below reads it again.
    auto routing = pyapp::route_intent(ctx.state->pyapp_registry(), request.intent, names);
    const pyapp::RouteResult routed = co_await std::move(routing);
    const pyapp::DoContext do_ctx{request.intent, request.no_create};
    // The id and the name can steer the choice among strong matches, and the name is also handed
    // on when nothing matched.
    std::optional<pyapp::DoOutcome> outcome = pyapp::ask_do_policy(routed, do_ctx, request.app_id, request.name);
    if (!outcome) {
        auto sending = out.send(json_event("no_match", {{"message", i18n::localize("cli.do.no_create")}}));
        (void)co_await std::move(sending);
        co_return;
    }
    // The pointer refers into `outcome`, so the run is moved out of it into the helper, whose end
    // is also the end of these steps.
    if (auto* run = std::get_if<pyapp::DoRun>(&*outcome)) {
        auto running = run_installed_app(out, ctx, std::move(*run));
        co_await std::move(running);
        co_return;
    }
    // Only two kinds of outcome are expected; std::get would throw for a third that had no branch
    // above.
    auto& create = std::get<pyapp::DoCreateAndRun>(*outcome);
    // The policy's request text becomes the prompt the app is generated from, while the model
    // comes straight from the caller's request.
    NewAppRequest new_app{std::move(create.name), std::move(create.request_text), std::move(create.input),
                          std::move(request.model)};
    // Without the creating event, the reader's next news after the sync is "generating" or a
    // failure. With logging off, the failed steps of the shared sequence show up as stream events
    // and not as its warnings.
    const NewAppOptions options{
        .creating_event = false, .log_failures = false, .version = records::kNewAppCurrentVersion};
    // The context and the client are moved, this being their last use, but `out` is only lent and
    // has to stay whole until the steps are awaited.
    auto steps = run_new_app_steps(out, std::move(ctx), std::move(client), std::move(new_app), options);
    co_await std::move(steps);
}

}  // namespace

SseSource do_sse_preflight(ApiContext ctx, seed::SeedRestClient client, PreflightRequest request) {
    // The request is moved out of this shared holder on the first call, which a const capture held
    // by value would not allow; a second call would find it emptied.
    auto shared = std::make_shared<PreflightRequest>(std::move(request));
    IntentProducer producer = [ctx, client, shared](IntentSink out) -> asio::awaitable<void> {
        auto steps = preflight_steps(std::move(out), ctx, client, std::move(*shared));
        co_await std::move(steps);
    };
    return intent_source(std::move(producer), kPreflightLog);
}

}  // namespace tavik::api::do_endpoint
