/*
 * Runs an app through the daemon, from choosing it to the exit status of the process. It compares
 * the server's version id with the local one, syncs the app unless they are equal, starts the run
 * and then reads its output stream while racing it against SIGINT and SIGTERM. Meanwhile a
 * detached coroutine posts typed lines to the script; the two sides share only a ForwarderStop.
 * When the race is over, the signals are released, the forwarder is stopped and the run is closed,
 * in that order.
 */
#include "tavik/dispatch/app_run.hpp"

#include <csignal>
#include <memory>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_run_cmd.hpp"
#include "tavik/dispatch/app_run_stream.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/exit_status.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/records/cloud_app_detail.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/term/out.hpp"
#include "tavik/term/stdin.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string query(std::string path, const std::string& id) {
    return daemon_client::with_query(std::move(path), {{"id", id}});
}

Error run_failed(const Error& why) { return Error(i18n::localize("cli.app.run_failed", {{"message", why.message()}})); }

// The server's current version; nothing for a 404 or an unusable value.
asio::awaitable<Result<std::optional<std::string>>> remote_version(std::uint16_t port, const std::string& app_id) {
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, query("/api/apps/version/current", app_id)));
    // Tested before ok(), which would turn it into an error. Having no version is an acceptable
    // answer here: the caller goes on to sync, and the detail request then decides whether the app
    // exists.
    if (reply.status == 404) co_return std::optional<std::string>();
    const json::Value body = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(body, reply.status, "version check failed"));
    const json::Value* snapshot = find_member(body, "snapshot");
    if (!snapshot) co_return std::optional<std::string>();
    co_return records::app_version_id(*snapshot, records::kSnapshotVersion);
}

// The version recorded locally. An id that is not one safe path component has no local
// copy we would read; the sync (and the daemon's own check) decides about it.
asio::awaitable<std::optional<std::string>> local_version(const std::string& app_id) {
    if (!pyapp::is_single_path_component(app_id)) co_return std::nullopt;
    auto meta = co_await pyapp::read_script_meta(app_id);
    // The read can fail, or succeed without finding a record. Both count as no local version,
    // which makes the caller sync.
    if (!meta || !*meta) co_return std::nullopt;
    co_return (*meta)->current_version_id;
}

// For display only, when no sync has supplied a name. The app id stands in if the directory or the
// name cannot be had.
std::string local_name(const std::string& app_id) {
    auto dir = pyapp::pyapp_scripts_dir(app_id);
    if (!dir) return app_id;
    std::string name = pyapp::read_script_meta_from_dir(*dir);
    return name.empty() ? app_id : name;
}

// What the sync request needs besides the app id. sync_plan fills in all three fields or returns
// an error, so a plan is never partial.
struct SyncPlan {
    std::string name;
    std::string version_id;
    std::string content;
};

// An "errorCode" that is present hides "code", even if it is not a text. A 400 with
// {"errorCode":"x","code":"not_found"} therefore does not count as deleted, while a 404 does
// whatever the body says.
bool counts_as_deleted(int status, const json::Value& body) {
    std::optional<std::string> code;
    if (find_member(body, "errorCode"))
        code = string_member(body, "errorCode");
    else
        code = string_member(body, "code");
    return status == 404 || code == "not_found" || code == "entity_not_found" ||
           string_member(body, "message") == "entity_not_found";
}

// What to sync.
asio::awaitable<Result<SyncPlan>> sync_plan(std::uint16_t port, const std::string& app_id) {
    CO_TRY_LET(auto reply, co_await daemon_client::get(port, query("/api/apps/detail", app_id)));
    const json::Value body = reply.json_or_null();
    if (!reply.ok()) {
        if (counts_as_deleted(reply.status, body)) {
            (void)co_await uninstall_request(port, app_id);  // best effort: the error below is the answer
            co_return fail(i18n::localize("cli.app.not_found_remote", {{"app_id", app_id}}));
        }
        co_return std::unexpected(json_message_error(body, reply.status, "detail failed"));
    }
    const json::Value& app = unwrap_reply(body, "app");
    SyncPlan plan;
    plan.name = string_member(app, "name").value_or(app_id);
    std::optional<std::string> version = records::app_version_id(app, records::kSyncVersion);
    if (!version) co_return fail(fmt::format("app `{}` has no current version; run `tavik app save` first", app_id));
    plan.version_id = std::move(*version);

    // The detail may already contain the content; only if it does not is the version itself
    // requested.
    std::optional<std::string> content = records::app_content(app, records::ContentLookup::ContentOrCurrentVersion);
    if (!content) {
        CO_TRY_LET(auto v, co_await daemon_client::get(port, query("/api/apps/version/detail", plan.version_id)));
        // A bad status leaves the content empty and ends in the common error below, while a
        // transport error has already returned.
        if (v.ok()) content = string_member(unwrap_reply(v.json_or_null(), "version"), "content");
    }
    if (!content) co_return fail(fmt::format("failed to fetch version content for app `{}`", app_id));
    plan.content = std::move(*content);
    co_return plan;
}

// A refusal by the daemon is wrapped in the localized "run failed" text, since the user asked for
// a run and not for a sync. A transport error is returned unwrapped.
asio::awaitable<Result<void>> sync_app(std::uint16_t port, const std::string& app_id, const SyncPlan& plan) {
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["name"] = plan.name;
    body["versionId"] = plan.version_id;
    body["content"] = plan.content;
    CO_TRY_LET(auto reply, co_await daemon_client::post_json(port, "/api/py-app/sync", body));
    if (!reply.ok())
        co_return std::unexpected(run_failed(json_message_error(reply.json_or_null(), reply.status, "sync failed")));
    co_return Result<void>{};
}

// The returned id ties the later requests together: the stream, the typed input and the close all
// name the run by it.
asio::awaitable<Result<std::string>> start_run(std::uint16_t port, const std::string& app_id,
                                               const std::optional<std::string>& input) {
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["host"] = "desktop";
    body["mode"] = "desktop_foreground";
    if (auto value = run_input_value(input)) body["input"] = std::move(*value);
    CO_TRY_LET(auto reply, co_await daemon_client::post_json(port, "/api/py-app/run", body));
    const json::Value answer = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(run_failed(json_message_error(answer, reply.status, "run failed")));
    auto run_id = string_member(answer, "runId");
    // Without an id the run could be neither followed nor closed, so even a good status counts as
    // a failure.
    if (!run_id || run_id->empty()) co_return fail("run response missing runId");
    co_return std::move(*run_id);
}

// The run's stream, read to its end: the script's exit code.
asio::awaitable<Result<std::int32_t>> read_run_stream(std::uint16_t port, std::string run_id) {
    daemon_client::Request req;
    req.target = "/api/py-app/stream/" + seed::encode_path_segment(run_id);
    req.headers.push_back({"Accept", "text/event-stream"});
    CO_TRY_LET(auto stream, co_await daemon_client::open_stream(port, std::move(req)));
    if (!stream->ok()) {
        // Reading the error body can fail as well; the message then has the status alone.
        auto rest = co_await stream->read_rest();
        co_return fail(fmt::format("stream subscribe failed: {} {}", stream->status_text(), rest ? *rest : ""));
    }
    // The interrupt wins the race by cancelling this read: closing the connection ends a read
    // that would not notice the cancellation by itself.
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    // The cancel handler below holds a raw pointer to the stream. The guard is declared after the
    // stream and so destroyed before it, which removes the handler while the pointer is still
    // valid. Without it, a later cancellation could close a destroyed stream.
    struct SlotGuard {
        asio::cancellation_slot slot;
        ~SlotGuard() {
            if (slot.is_connected()) slot.clear();
        }
    } guard{cancel.slot()};
    // The slot is connected only when the caller can cancel this coroutine; an unconnected slot
    // must not be assigned a handler.
    if (guard.slot.is_connected()) guard.slot.assign([s = stream.get()](asio::cancellation_type) { s->close(); });
    term::StreamSink out(term::Stream::Out);
    term::StreamSink err(term::Stream::Err);
    RunStreamReader reader(out, err);
    while (true) {
        CO_TRY_LET(auto chunk, co_await stream->next_chunk());
        // A stream that ends without having given an exit code counts as code 0.
        if (!chunk) co_return 0;
        CO_TRY_LET(auto code, reader.feed(*chunk));
        if (code) {
            // The code is the answer, so the connection is closed at once and the rest of the
            // stream is not awaited.
            stream->close();
            co_return *code;
        }
    }
}

// Keeps the signal number, from which run_app_run derives the exit code.
struct Interrupted {
    int signal;
};

// The stream raced against the interrupt key.
asio::awaitable<std::variant<Result<std::int32_t>, Interrupted>> await_run_end(std::uint16_t port,
                                                                               const std::string& run_id,
                                                                               asio::signal_set& signals) {
    // The || operator cancels the loser and waits for it to finish, so the stream read must react
    // to cancellation or the interrupt would hang. An error held in the Result is a normal
    // completion, so a broken stream also ends the race, with index 0.
    auto raced = co_await (read_run_stream(port, run_id) || signals.async_wait(asio::use_awaitable));
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return Interrupted{std::get<1>(raced)};
}

// The forwarder stops at the next await once this is set, even where an operation does not
// notice the cancellation itself.
struct ForwarderStop {
    asio::cancellation_signal signal;
    bool stopped = false;
};

// The arguments are taken by value because the coroutine is spawned detached and can outlive its
// caller. `stop` may be null, in which case only the input itself ends the loop.
asio::awaitable<void> forward_lines(std::uint16_t port, std::string run_id, InputLines lines,
                                    std::shared_ptr<ForwarderStop> stop) {
    while (true) {
        auto line = co_await lines();
        // The flag is checked after the await because it may be set during the wait; a line that
        // arrives then is dropped and not posted to a run that is being closed.
        if (!line || !*line || (stop && stop->stopped)) co_return;
        // Typed bytes that are not UTF-8 are decoded lossily: the script still gets the line.
        std::string text = text::decode_utf8_lossy(**line);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        // Compared after the line ending is stripped, so ":quit\r\n" matches but " :quit" does
        // not. It ends the forwarding only; the run goes on.
        if (text == ":quit") co_return;
        json::Value body = json::Value::object();
        body["runId"] = run_id;
        body["text"] = std::move(text);
        (void)co_await daemon_client::post_json(port, "/api/py-app/input", body);
    }
}

}  // namespace

// Blank input counts as none. Otherwise JSON is tried first: `42` becomes a number and `{"a":1}`
// an object, while `hello` does not parse and is sent as a string. That string is the original
// input, with its surrounding spaces kept.
std::optional<json::Value> run_input_value(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    const std::string_view trimmed = text::trim_white_space(*input);
    if (trimmed.empty()) return std::nullopt;
    if (auto parsed = json::parse_value(trimmed)) return std::move(*parsed);
    return json::Value(*input);
}

// The returned function captures nothing, so it can be moved into a detached coroutine; each call
// asks the shared stdin pump for one line.
InputLines typed_input_lines() {
    return []() { return term::stdin_pump().read_line(); };
}

// Without a stop object the forwarding lasts until the input ends, a read fails or ":quit" is
// typed.
asio::awaitable<void> forward_run_input(std::uint16_t port, std::string run_id, InputLines lines) {
    return forward_lines(port, std::move(run_id), std::move(lines), nullptr);
}

asio::awaitable<Result<int>> run_app_run(cli::app_command::Run args, InputLines lines, RunCloseLimits limits) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(args.target));
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));

    CO_TRY_LET(auto remote, co_await remote_version(port, app_id));
    const auto local = co_await local_version(app_id);
    std::string name;
    // Both ids must be known and equal to skip the sync; if either is missing, the app is synced
    // again.
    if (remote && local && *remote == *local) {
        name = local_name(app_id);
        print_line(i18n::localize("cli.app.already_up_to_date", {{"name", text::terminal_safe(name)}}));
    } else {
        CO_TRY_LET(SyncPlan plan, co_await sync_plan(port, app_id));
        name = plan.name;
        print_line(i18n::localize("cli.app.installing", {{"name", text::terminal_safe(name)}}));
        CO_TRY_VOID(co_await sync_app(port, app_id, plan));
    }
    CO_TRY_LET(std::string run_id, co_await start_run(port, app_id, args.input));
    auto ex = co_await asio::this_coro::executor;
    // The signals are caught for the stream wait only. They are taken from the moment the run is
    // announced: an interrupt that arrives before the wait has begun is kept for it, so a key
    // pressed once "started" shows always closes the run.
    auto signals = std::make_unique<asio::signal_set>(ex, SIGINT, SIGTERM);
    print_line(i18n::localize("cli.app.run_started",
                              {{"name", text::terminal_safe(name)}, {"run_id", text::terminal_safe(run_id)}}));

    // Shared because the forwarder may still be waiting for a line when this function returns, for
    // example after a broken stream. The cancellation slot bound below belongs to the signal
    // inside this object.
    auto stop = std::make_shared<ForwarderStop>();
    asio::co_spawn(ex, forward_lines(port, run_id, std::move(lines), stop),
                   asio::bind_cancellation_slot(stop->signal.slot(), asio::detached));

    auto ended = co_await await_run_end(port, run_id, *signals);
    signals.reset();  // from here on the interrupt key ends the process again
    std::int32_t code = 0;
    std::chrono::milliseconds limit = limits.after_exit;
    if (auto* result = std::get_if<0>(&ended)) {
        // A broken stream leaves the forwarder to the process end and the run to the daemon.
        if (!*result) co_return std::unexpected(std::move(result->error()));
        code = **result;
    } else {
        // The shell convention of 128 plus the signal number: SIGTERM is 15 and gives 143, SIGINT
        // is 2 and gives 130.
        code = std::get<1>(ended).signal == SIGTERM ? 143 : 130;
        limit = limits.after_interrupt;
    }

    // Set before the signal is emitted, so a forwarder woken by the cancellation already finds the
    // flag and posts nothing more.
    stop->stopped = true;
    stop->signal.emit(asio::cancellation_type::terminal);
    // The close is best effort: its reply is ignored and the time limit keeps a slow daemon from
    // holding up the exit.
    json::Value body = json::Value::object();
    body["runId"] = run_id;
    (void)co_await daemon_client::post_json(port, "/api/py-app/close", body, limit);
    print_line(i18n::localize("cli.app.run_closed", {{"code", std::to_string(code)}}));
    // The message above shows the raw code; what the process returns is that code mapped by
    // exit_status_for_code.
    co_return exit_status_for_code(code);
}

}  // namespace tavik::dispatch
