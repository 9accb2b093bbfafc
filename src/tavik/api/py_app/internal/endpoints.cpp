/*
 * Answers the callbacks that running apps make. The audit, progress and log handlers first take
 * the run id from the request's extensions, where the guard has put it, and answer unauthorized
 * when it is absent. Audit entries are appended to the audit log and awaited, so a failed write
 * reaches the caller as a 500; progress and script messages only become log events. The planned
 * callbacks share one handler that answers 501.
 */
#include "tavik/api/py_app/internal/endpoints.hpp"

#include <chrono>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/py_app/internal/guard.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/format.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::api::py_app::internal {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kScriptTarget = "tavik::pyapp::script";

http::Response internal_ok() {
    json::Value reply = json::Value::object();
    reply["success"] = true;
    return json_reply(200, reply);
}

// The run id the guard attached; a route outside the guard has none and is refused like a
// caller without headers.
const std::string* guarded_run_id(const http::Request& req) {
    // The returned pointer refers into the request's extensions, so it is good only as long as the
    // request and that extension are.
    const RunIdExt* ext = req.extensions.get<RunIdExt>();
    return ext ? &ext->run_id : nullptr;
}

// Control characters as visible escapes, so that an app cannot start a forged line of our log.
std::string escaped_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    log::append_escaped(out, text);
    return out;
}

}  // namespace

log::Level script_log_level(std::optional<std::string_view> level) {
    // An absent level becomes "info". The match is on the whole word: "Warn" folds to "warn" and
    // matches, while "WARNING" does not and ends up as Info.
    std::string text(level.value_or("info"));
    for (char& c : text) c = text::ascii_lower(c);
    if (text == "trace") return log::Level::Trace;
    if (text == "debug") return log::Level::Debug;
    if (text == "warn") return log::Level::Warn;
    if (text == "error") return log::Level::Error;
    return log::Level::Info;
}

std::string_view audit_kind_log_name(pyapp::AuditKind kind) {
    switch (kind) {
    case pyapp::AuditKind::RunStarted:
        return "RunStarted";
    case pyapp::AuditKind::RunFinished:
        return "RunFinished";
    case pyapp::AuditKind::RunFailed:
        return "RunFailed";
    case pyapp::AuditKind::ApproveStandalone:
        return "ApproveStandalone";
    }
    // Reached only by a value outside the listed enumerators. The switch has no default, so a
    // compiler can warn when a new kind lacks a case.
    return "RunStarted";
}

// `req` is a reference and `run_id` points into it, also after the append has been awaited, so the
// caller must keep the request alive until the coroutine ends.
asio::awaitable<http::Response> internal_audit(RunsRef runs, http::Request& req, AuditBody body,
                                               pyapp::AuditClock clock) {
    const std::string* run_id = guarded_run_id(req);
    if (!run_id) co_return internal_unauthorized();
    std::optional<pyapp::AuditKind> kind = pyapp::parse_audit_kind(body.kind);
    if (!kind)
        co_return error_reply(400, "pyapp.audit_invalid_kind",
                              i18n::localize("pyapp.http.audit_invalid_kind", {{"kind", body.kind}}));
    std::shared_ptr<pyapp::PyAppRun> run = runs->get_run(*run_id);
    pyapp::AuditRecord record;
    // The clock has to be read before it is moved into append_audit_record below; an empty one
    // means the system clock.
    record.timestamp = clock ? clock() : std::chrono::system_clock::now();
    record.run_id = *run_id;
    // A run without a record, such as one registered with nullptr, is filed under its own id:
    // "run-a" then serves as both run and script id.
    record.script_id = run ? run->app_id : *run_id;
    // Gives up the reference before the append is awaited, so this handler does not keep the run
    // alive during the file work.
    run.reset();
    record.kind = *kind;
    record.action = std::move(body.action);
    record.description = std::move(body.description);
    record.error = std::move(body.error);
    auto appending = pyapp::append_audit_record(std::move(record), std::move(clock));
    Result<void> appended = co_await std::move(appending);
    if (!appended) {
        TLOG_WARN(kInternalLog, "audit append failed", {"error", appended.error()}, {"run_id", *run_id});
        co_return error_reply(500, "pyapp.audit_append_failed", appended.error().message());
    }
    TLOG_INFO(kInternalLog, "PyApp audit recorded", {"run_id", *run_id}, {"kind", audit_kind_log_name(*kind)});
    co_return internal_ok();
}

asio::awaitable<http::Response> internal_progress(StateRef, http::Request& req, ProgressBody body) {
    const std::string* run_id = guarded_run_id(req);
    if (!run_id) co_return internal_unauthorized();
    // The percentage is logged as received, without a range check: 250 appears as 250. A missing
    // label becomes empty text.
    TLOG_INFO("tavik::pyapp", "PyApp progress", {"run_id", *run_id}, {"percent", body.percent},
              {"label", body.label.value_or("")});
    co_return internal_ok();
}

asio::awaitable<http::Response> internal_log(StateRef, http::Request& req, LogBody body) {
    const std::string* run_id = guarded_run_id(req);
    if (!run_id) co_return internal_unauthorized();
    const log::Level level = script_log_level(body.level);
    // A message whose level is switched off is not escaped at all, and the app still gets its
    // success reply.
    if (log::enabled(level, kScriptTarget)) {
        const std::string message = escaped_for_log(body.message);
        // The app's own target appears only as an escaped field. The event's target stays
        // kScriptTarget, so an app cannot file its lines under another part of the log.
        const std::string module = escaped_for_log(body.target.value_or(std::string(kScriptTarget)));
        log::emit(level, kScriptTarget, message, {{"run_id", *run_id}, {"target_module", module}});
    }
    co_return internal_ok();
}

http::Response internal_not_implemented(std::string_view api) {
    return error_reply(501, "pyapp.internal_not_implemented",
                       i18n::localize("pyapp.http.internal_not_implemented", {{"api", std::string(api)}}));
}

// Not a coroutine itself: the runs and the body are moved into internal_audit's own parameters, so
// nothing dangles once this returns.
asio::awaitable<http::Response> internal_audit_route(RunsRef runs, http::Request& req, AuditBody body) {
    return internal_audit(std::move(runs), req, std::move(body));
}

http::Handler not_implemented_route(std::string_view api) {
    // Only a view is captured, so the text behind `api` must outlive the handler, as a string
    // literal does.
    return [api](http::Request&) -> asio::awaitable<http::Response> { co_return internal_not_implemented(api); };
}

}  // namespace tavik::api::py_app::internal
