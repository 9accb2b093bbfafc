/*
 * Binds the py-app HTTP paths to their handler coroutines. The public routes go through an adapter
 * that passes in the app state, the run table or both, and, where a body is expected, the body
 * parsed into its record type. The internal callbacks are added by a separate function, which puts
 * one guard built from the run table in front of each of them; three of those paths only give a
 * not-implemented answer.
 */
#include "tavik/api/py_app/routes.hpp"

#include "tavik/api/py_app/app_endpoints.hpp"
#include "tavik/api/py_app/internal/endpoints.hpp"
#include "tavik/api/py_app/internal/guard.hpp"
#include "tavik/api/py_app/run_endpoints.hpp"
#include "tavik/api/py_app/run_start.hpp"

namespace tavik::api::py_app {

namespace asio = boost::asio;

namespace {

// py_app_stream has a third, defaulted timings parameter, and default arguments are lost when a
// function is passed as a value. This two-argument form is what with_state can call; input_route
// does the same for py_app_input.
asio::awaitable<http::Response> stream_route(RunsRef runs, http::Request& req) { return py_app_stream(std::move(runs), req); }
asio::awaitable<http::Response> input_route(RunsRef runs, http::Request& req, InputBody body) {
    return py_app_input(std::move(runs), req, std::move(body));
}
asio::awaitable<http::Response> audit_route(RunsRef runs, http::Request& req, internal::AuditBody body) {
    return internal::internal_audit(std::move(runs), req, std::move(body));
}

// The planned callbacks take nothing: their body, if any, stays unread.
http::Handler not_implemented_route(std::string_view api) {
    // The view is captured, not its text, so the argument must outlive the handler. The callers
    // below pass string literals, which do.
    return [api](http::Request&) -> asio::awaitable<http::Response> { co_return internal::internal_not_implemented(api); };
}

}  // namespace

void add_py_app_routes(http::Router& r, const ApiContext& ctx) {
    const StateRef& st = ctx.state;
    r.post("/api/py-app/sync", with_body<SyncBody>(st, py_app_sync));
    r.post("/api/py-app/manifest/preview", with_body<ManifestPreviewBody>(st, py_app_manifest_preview));
    r.get("/api/py-app/list", with_state(st, py_app_list));
    r.get("/api/py-app/get/{app_id}", with_state(st, py_app_get));
    // Starting a run needs the registry and config from the state as well as the run table, so
    // this route gets the whole context.
    r.post("/api/py-app/run", with_body<RunBody>(ctx, py_app_run));
    r.get("/api/py-app/stream/{run_id}", with_state(ctx.runs, stream_route));
    r.post("/api/py-app/input", with_body<InputBody>(ctx.runs, input_route));
    r.get("/api/py-app/status/{run_id}", with_state(ctx.runs, py_app_status));
    r.del("/api/py-app/uninstall", with_body<UninstallBody>(st, py_app_uninstall));
}

void add_py_app_internal_routes(http::Router& r, const ApiContext& ctx) {
    const StateRef& st = ctx.state;
    // The guard wraps each matched route, so a refused call is answered before its body is read.
    http::Middleware guard = internal::guard_pyapp_internal(ctx.runs);
    // Borrows guard by reference, which holds because the lambda is called only while this
    // function is still running.
    auto guarded = [&guard](http::Handler h) { return http::wrap(guard, std::move(h)); };
    r.post("/api/py-app/internal/audit", guarded(with_body<internal::AuditBody>(ctx.runs, audit_route)));
    r.post("/api/py-app/internal/progress", guarded(with_body<internal::ProgressBody>(st, internal::internal_progress)));
    r.post("/api/py-app/internal/log", guarded(with_body<internal::LogBody>(st, internal::internal_log)));
    r.post("/api/py-app/internal/approve", guarded(not_implemented_route("/api/py-app/internal/approve")));
    r.post("/api/py-app/internal/delegate", guarded(not_implemented_route("/api/py-app/internal/delegate")));
    r.get("/api/py-app/internal/ctx/user", guarded(not_implemented_route("/api/py-app/internal/ctx/user")));
}

}  // namespace tavik::api::py_app
