/*
 * Answers a request with one event stream that first syncs the apps and only then decides what to
 * do. A side task does the sync and feeds a queue; the stream forwards that progress, waits for
 * the task and then routes the intent. The outcome is a no_match event, a run of an app already in
 * the registry, or the steps that create a new one.
 */
#include "tavik/http/api/do_endpoint/sse_preflight.hpp"

#include <exception>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/queue.hpp"
#include "tavik/async/task.hpp"
#include "tavik/http/api/do_endpoint/intent_events.hpp"
#include "tavik/http/api/do_endpoint/routing.hpp"
#include "tavik/http/api/do_endpoint/run_helper.hpp"
#include "tavik/http/api/do_endpoint/sse_create_run.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/preflight.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::http::api::do_endpoint {

namespace asio = boost::asio;

namespace {

json::Value preflight_progress_json(const pyapp::PreflightProgress& progress) {
    // std::visit needs an overload for each alternative, so a new progress kind without one fails
    // to compile. A PreflightSyncing with index 2, total 5 and name "notes" becomes
    // {"index":2,"name":"notes","phase":"preflight_syncing","total":5}.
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

// The sync task: nobody waits for it and nothing aborts it, so it reports its own failure.
asio::awaitable<void> preflight_sync_task(seed::SeedRestClient client, std::shared_ptr<state::AppState> state,
                                          async::QueueSender<pyapp::PreflightProgress> tx) {
    // Catching here keeps a failed sync from ending the request: preflight_steps still goes on to
    // routing, with whatever the registry holds by then.
    try {
        auto syncing = pyapp::preflight_sync_apps(std::move(client), std::move(state), std::move(tx));
        (void)co_await std::move(syncing);  // its counts went out as the last progress message
    } catch (const std::exception& e) {
        TLOG_WARN(kPreflightLog, "preflight sync task failed", {"error", e.what()});
    }
}

asio::awaitable<void> run_installed_app(const IntentSink& out, std::shared_ptr<state::AppState> state,
                                        pyapp::DoRun run) {
    TLOG_INFO("tavik::http", "POST /api/do → Run (post-preflight)", {"app_id", run.app_id}, {"name", run.app_name});
    // The stream is already open, so a failure can no longer be an HTTP status and goes out as an
    // event. The lambda only returns the send; its caller must await it.
    auto give_up = [&out](std::string message) { return out.send(failed_event(std::move(message))); };
    std::optional<registry::PyAppEntry> found = state::find_pyapp_entry(state->pyapp_registry(), run.app_id);
    if (!found) {
        auto failing = give_up("app " + run.app_id + " not found in registry");
        (void)co_await std::move(failing);
        co_return;
    }
    if (auto kind = registry::entry_kind(found->manifest); !kind) {
        auto failing = give_up("not runnable: " + std::string(registry::entry_check_text(kind.error())));
        (void)co_await std::move(failing);
        co_return;
    }
    auto installing = ensure_installed(state, std::move(*found));
    registry::PyAppEntry entry = co_await std::move(installing);
    if (!std::holds_alternative<registry::InstallInstalled>(entry.status)) {
        auto failing = give_up("venv not installed");
        (void)co_await std::move(failing);
        co_return;
    }
    // References are enough, because start_headless_run is awaited in this scope and so out and
    // run outlive the call. run.input has been moved away by the time this runs, so it may read
    // only the other fields.
    BeforeSpawn announce = [&out, &run](const std::string& run_id) -> asio::awaitable<void> {
        json::Value running = {{"appId", run.app_id}, {"name", run.app_name}, {"phase", "running"}, {"runId", run_id}};
        auto sending = out.send(progress_event(running));
        (void)co_await std::move(sending);  // a reader that left stops the stream at its next wait
    };
    auto starting = start_headless_run(state, std::move(entry), std::move(run.input), std::move(announce));
    Result<StartedRun> started = co_await std::move(starting);
    if (!started) {
        TLOG_WARN(kPreflightLog, "do run start failed (preflight path)", {"error", started.error()},
                  {"app_id", run.app_id});
        // The running event was sent before the spawn, so a reader can see "running" followed by a
        // failure for the same run.
        auto failing = give_up("run start failed: " + started.error().message());
        (void)co_await std::move(failing);
        co_return;
    }
    auto forwarding = forward_run_events(out, state, started->run_id, std::move(started->subscription));
    (void)co_await std::move(forwarding);
}

asio::awaitable<void> preflight_steps(IntentSink out, std::shared_ptr<state::AppState> state,
                                      seed::SeedRestClient client, PreflightRequest request) {
    // Sent before the sync is spawned, so no sync is started for a reader that has already left.
    auto checking = out.send(progress_event({{"phase", "preflight_checking"}}));
    if (!co_await std::move(checking)) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<pyapp::PreflightProgress>(ex, kPreflightQueue);
    // The client is copied because creating a new app needs it later. The sender is moved, so this
    // coroutine keeps none that could hold the queue open and leave the loop below waiting.
    async::TaskHandle sync = async::spawn(ex, kPreflightLog, preflight_sync_task(client, state, std::move(tx)));
    while (true) {
        auto receiving = rx.recv();
        std::optional<pyapp::PreflightProgress> progress = co_await std::move(receiving);
        if (!progress) break;
        auto sending = out.send(progress_event(preflight_progress_json(*progress)));
        // Leaving here does not stop the sync task, which runs on to its own end.
        if (!co_await std::move(sending)) co_return;
    }
    // Routing must see the registry as the sync leaves it, so the end of the task is awaited and
    // not just its last message.
    auto finishing = sync.wait();
    co_await std::move(finishing);

    auto routing = route_intent(state, request.intent, {kPreflightLog, "Router result (post-preflight)"});
    const pyapp::RouteResult routed = co_await std::move(routing);
    const pyapp::DoContext ctx{request.intent, request.no_create};
    // An empty outcome means that neither a run nor a creation follows; the reader gets no_match
    // for it, not a failure.
    std::optional<pyapp::DoOutcome> outcome = ask_do_policy(routed, ctx, request.app_id, request.name);
    if (!outcome) {
        auto sending = out.send(json_event("no_match", {{"message", i18n::localize("cli.do.no_create")}}));
        (void)co_await std::move(sending);
        co_return;
    }
    if (auto* run = std::get_if<pyapp::DoRun>(&*outcome)) {
        auto running = run_installed_app(out, state, std::move(*run));
        co_await std::move(running);
        co_return;
    }
    // With DoRun dealt with above, this must be the create case: std::get throws
    // std::bad_variant_access for any other alternative.
    auto& create = std::get<pyapp::DoCreateAndRun>(*outcome);
    NewAppRequest new_app{std::move(create.name), std::move(create.request_text), std::move(create.input),
                          std::move(request.model)};
    const NewAppOptions options{.creating_event = false, .log_failures = false, .version = records::kNewAppCurrentVersion};
    auto steps = run_new_app_steps(out, state, std::move(client), std::move(new_app), options);
    co_await std::move(steps);
}

}  // namespace

SseSource do_sse_preflight(std::shared_ptr<state::AppState> state, seed::SeedRestClient client,
                           PreflightRequest request) {
    // The non-mutable lambda sees its captures as const, so the request is kept behind a pointer,
    // from which it can still be moved. The producer is thus good for one call: a second would
    // find a moved-from request.
    auto shared = std::make_shared<PreflightRequest>(std::move(request));
    IntentProducer producer = [state, client, shared](IntentSink out) -> asio::awaitable<void> {
        auto steps = preflight_steps(std::move(out), state, client, std::move(*shared));
        co_await std::move(steps);
    };
    return intent_source(std::move(producer), kPreflightLog);
}

}  // namespace tavik::http::api::do_endpoint
