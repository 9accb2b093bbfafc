/*
 * Turns an intent into a new cloud app and runs it here, reporting the stages on one event stream.
 * run_new_app_steps is a straight sequence in which each stage needs the one before: the created
 * id opens the generation stream, a completed generation allows the detail to be fetched, and its
 * content is synced into an entry that is registered and launched. A send that yields false ends
 * the steps quietly, since nobody reads any more. do_sse_create_run wraps the sequence with the
 * default options, while other streams can call it with their own.
 */
#include "tavik/api/do_endpoint/sse_create_run.hpp"

#include <memory>
#include <variant>

#include "tavik/api/do_endpoint/generate_stream.hpp"
#include "tavik/api/do_endpoint/run_helper.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/seed/app_calls.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

std::optional<std::string> created_app_id(const json::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("id");
    // Presence decides, not usability: {"id": 42} gives "42", {"appId": "a1"} gives "a1", but
    // {"id": "", "appId": "a1"} gives nothing, because "appId" is looked up only when there is no
    // "id" member.
    if (it == reply.end()) it = reply.find("appId");
    if (it == reply.end()) return std::nullopt;
    auto id = records::string_or_integer_id(*it);
    if (!id || id->empty()) return std::nullopt;
    return id;
}

// `out` is borrowed for the whole sequence, also by the two lambdas inside, so the caller must
// keep the sink alive until this coroutine has finished.
asio::awaitable<void> run_new_app_steps(const IntentSink& out, ApiContext ctx, seed::SeedRestClient client,
                                        NewAppRequest request, NewAppOptions options) {
    // Refers into `request` and is read up to the last step, so later moves may take the input but
    // must leave the name alone.
    const std::string& name = request.name;
    // Sends the stream-level failure; the stream ends with it.
    auto give_up = [&out](std::string message) { return out.send(failed_event(std::move(message))); };

    if (options.creating_event) {
        auto announcing = out.send(progress_event({{"name", name}, {"phase", "creating"}}));
        if (!co_await std::move(announcing)) co_return;
    }

    const json::Value create_body = {{"name", name}, {"regenerateName", true}, {"type", "PYTHON"}};
    auto creating = seed::create_app(client, create_body);
    seed::SeedResult<json::Value> created = co_await std::move(creating);
    if (!created) {
        const std::string error = created.error().display();
        if (options.log_failures) TLOG_WARN(kCreateRunLog, "do create app failed", {"error", error});
        // Whether this send succeeds makes no difference, as the steps end right after it; the
        // same holds for the other failure exits.
        auto failing = give_up("create app failed: " + error);
        (void)co_await std::move(failing);
        co_return;
    }
    // A successful reply can still lack a usable id, and all later steps depend on one.
    const std::optional<std::string> found_id = created_app_id(*created);
    if (!found_id) {
        auto failing = give_up("create app returned no id");
        (void)co_await std::move(failing);
        co_return;
    }
    const std::string& app_id = *found_id;

    auto generating_event = out.send(progress_event({{"appId", app_id}, {"phase", "generating"}}));
    if (!co_await std::move(generating_event)) co_return;

    const json::Value gen_body = generation_request(app_id, request.prompt, request.model);
    auto opening = seed::open_generate_stream(client, gen_body);
    seed::SeedResult<std::unique_ptr<net::HttpStream>> opened = co_await std::move(opening);
    if (!opened) {
        const std::string error = opened.error().display();
        if (options.log_failures)
            TLOG_WARN(kCreateRunLog, "do generate stream failed", {"error", error}, {"app_id", app_id});
        auto failing = give_up("generate stream failed: " + error);
        (void)co_await std::move(failing);
        co_return;
    }
    // Set by the completion item alone. The steps after the loop fetch and install the generated
    // code, so they must not run before the generation has reported its end.
    bool completed = false;
    {
        // The inner block destroys the generation stream before the detail is requested, so it is
        // not held through the install and the run.
        GenerateStream generation(std::move(*opened));
        // A completion does not leave the loop; reading goes on until the stream has no more
        // items. Each item lives for one pass only, so its event or text can be moved out.
        while (true) {
            auto reading = generation.next();
            std::optional<GenItem> item = co_await std::move(reading);
            if (!item) break;
            if (auto* delta = std::get_if<GenDelta>(&*item)) {
                auto sending = out.send(std::move(delta->event));
                if (!co_await std::move(sending)) co_return;
            } else if (auto* done = std::get_if<GenCompleted>(&*item)) {
                completed = true;
                auto sending = out.send({std::string("gen_completed"), std::move(done->text)});
                if (!co_await std::move(sending)) co_return;
            } else {
                // With the other two kinds ruled out this must be a failure; std::get would throw
                // if a further kind were added without its own branch.
                auto failing = give_up(std::move(std::get<GenFailed>(*item).message));
                (void)co_await std::move(failing);
                co_return;
            }
        }
    }
    if (!completed) co_return;

    auto fetching = seed::get_app_detail(client, app_id);
    seed::SeedResult<json::Value> detail = co_await std::move(fetching);
    if (!detail) {
        const std::string error = detail.error().display();
        if (options.log_failures)
            TLOG_WARN(kCreateRunLog, "do get app detail failed", {"error", error}, {"app_id", app_id});
        auto failing = give_up("get app detail failed: " + error);
        (void)co_await std::move(failing);
        co_return;
    }
    // Missing content or a missing version id does not stop the steps here: an empty string is
    // passed on, and the result of the sync decides.
    std::string source = records::app_content(*detail, records::ContentLookup::CurrentContent).value_or("");
    std::string version_id = records::app_version_id(*detail, options.version).value_or("");

    auto installing_event = out.send(progress_event({{"appId", app_id}, {"name", name}, {"phase", "installing"}}));
    if (!co_await std::move(installing_event)) co_return;

    Result<registry::PyAppEntry> synced;
    {
        // The app's lock covers the sync alone and is released before the entry is registered and
        // launched. `synced` is declared outside the block so that the result outlives the guard.
        auto locking = pyapp::lock_app(app_id);
        pyapp::AppLockGuard app_lock = co_await std::move(locking);
        auto syncing = pyapp::sync_from_content(app_id, name, std::move(version_id), std::move(source));
        synced = co_await std::move(syncing);
    }
    if (!synced) {
        if (options.log_failures)
            TLOG_WARN(kCreateRunLog, "do sync failed", {"error", synced.error()}, {"app_id", app_id});
        auto failing = give_up("sync failed: " + synced.error().message());
        (void)co_await std::move(failing);
        co_return;
    }
    // A copy is registered, because the launch below moves the original. Registering comes first,
    // so the app is in the registry by the time it runs, and it stays there if the start fails.
    ctx.state->pyapp_registry().with([&](registry::PyAppRegistry& reg) { reg.insert(*synced); });

    // Captures locals by reference, which works because this coroutine stays suspended in the
    // launch while the hook is used. As the hook comes before the spawn, a reader can see
    // "running" followed by "failed".
    pyapp::BeforeSpawn announce = [&out, &app_id, &name](const std::string&) -> asio::awaitable<void> {
        auto sending = out.send(progress_event({{"appId", app_id}, {"name", name}, {"phase", "running"}}));
        (void)co_await std::move(sending);  // a reader that left stops the stream at its next wait
    };
    auto starting = launch_headless_run(ctx, std::move(*synced), std::move(request.input), std::move(announce));
    Result<HeadlessRun> started = co_await std::move(starting);
    if (!started) {
        if (options.log_failures)
            TLOG_WARN(kCreateRunLog, "do run start failed", {"error", started.error()}, {"app_id", app_id});
        auto failing = give_up("run start failed: " + started.error().message());
        (void)co_await std::move(failing);
        co_return;
    }
    // Nothing is awaited here: the sink takes over the subscription and the steps are done.
    out.follow_run(ctx.runs, started->run_id, std::move(started->subscription));
}

SseSource do_sse_create_run(ApiContext ctx, seed::SeedRestClient client, NewAppRequest request) {
    // Shared ownership lets the const lambda below move the request out without a copy, so the
    // producer is good for one call.
    auto shared = std::make_shared<NewAppRequest>(std::move(request));
    IntentProducer producer = [ctx, client, shared](IntentSink out) -> asio::awaitable<void> {
        // `out` is a parameter of this coroutine and lives in its frame, which keeps the borrowed
        // sink valid until the steps have been awaited.
        auto steps = run_new_app_steps(out, ctx, client, std::move(*shared), NewAppOptions{});
        co_await std::move(steps);
    };
    return intent_source(std::move(producer), kCreateRunLog);
}

}  // namespace tavik::api::do_endpoint
