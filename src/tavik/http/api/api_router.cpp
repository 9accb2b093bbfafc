/*
 * Builds the routing table of the HTTP API. Finished endpoints are bound to their handlers, while
 * the rest get stubs that run the same input extraction and then answer 501. A stub is a Takes
 * value plus, for typed bodies and queries, a pointer to a check function; the shared coroutine
 * answer_unbuilt acts on both for each request. The internal Python app routes are collected in a
 * router of their own and merged in at the end.
 */
#include "tavik/http/api/api_router.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "tavik/http/api/auth_endpoints.hpp"
#include "tavik/http/api/chat_stream_endpoints.hpp"
#include "tavik/http/api/chat_tool_endpoints.hpp"
#include "tavik/http/api/config_endpoints.hpp"
#include "tavik/http/api/error_reply.hpp"
#include "tavik/http/api/extract.hpp"
#include "tavik/http/api/mcp_endpoints.hpp"
#include "tavik/http/api/model_list.hpp"
#include "tavik/http/api/request_records.hpp"
#include "tavik/records/create_body.hpp"
#include "tavik/http/api/status.hpp"

namespace tavik::http::api {

namespace {

// multipart/form-data with a boundary parameter.
bool has_multipart_boundary(std::optional<std::string_view> ct) {
    // A missing content type is rejected like a wrong one.
    if (!ct) return false;
    std::string_view v = *ct;
    auto semi = v.find(';');
    std::string_view essence = v.substr(0, semi);
    while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
    // Without a semicolon there are no parameters and so no boundary. Returning here also keeps
    // semi + 1 below from wrapping round when semi is npos.
    if (!iequals(essence, "multipart/form-data") || semi == std::string_view::npos) return false;
    std::string_view params = v.substr(semi + 1);
    // Takes one parameter per pass. For "multipart/form-data; charset=x; boundary=abc" the first
    // pass sees "charset=x" and moves on, and the second sees "boundary=abc" and returns true.
    while (!params.empty()) {
        auto next = params.find(';');
        std::string_view p = params.substr(0, next);
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        auto eq = p.find('=');
        // The last condition demands a value: in "boundary=" the equals sign is at 8 and the size
        // is 9, so 9 < 9 fails and the search goes on.
        if (eq != std::string_view::npos && iequals(p.substr(0, eq), "boundary") && eq + 1 < p.size()) return true;
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
    }
    return false;
}

// Routes whose handlers are not wired in yet answer 501 with a coded reply, after the same
// extraction the finished handler will do, so rejections already read as they will. Every stub
// runs the one coroutine below; a route's record only adds a plain function that reads the body
// or query into it and drops it (a coroutine and an adapter per record would cost more to
// compile than the rest of this file).
using Check = std::optional<Rejection> (*)(const Request&, std::string_view body);

// Which part of the request a stub reads before it answers. Body and Query also need a check
// function; the other kinds ignore it.
enum class Takes : std::uint8_t { Nothing, JsonValue, Body, Query, Multipart };

// Has the signature of Check, so that each record type gives a plain function pointer. The parsed
// value is dropped and only a rejection is passed on.
template <class Body>
std::optional<Rejection> check_body(const Request&, std::string_view body) {
    auto v = parse_json_body<Body>(body);
    if (!v) return std::move(v.error());
    return std::nullopt;
}
template <class Query>
std::optional<Rejection> check_query(const Request& req, std::string_view) {
    auto v = query<Query>(req);
    if (!v) return std::move(v.error());
    return std::nullopt;
}

// Each case either returns its rejection or falls out of the switch to the 501, so a malformed
// request gets its own error first. The request is held by reference and must outlive the
// coroutine, which suspends while a body is read.
boost::asio::awaitable<Response> answer_unbuilt(Takes takes, Check check, Request& req) {
    switch (takes) {
    case Takes::Nothing:
        break;
    case Takes::JsonValue: {
        auto value = co_await json_value_body(req);
        if (!value) co_return std::move(value.error());
        break;
    }
    case Takes::Body: {
        auto bytes = co_await json_body_bytes(req);
        if (!bytes) co_return std::move(bytes.error());
        // The check gets a view of bytes, which stays valid because bytes lives in the coroutine
        // frame until this case ends. The pointer is called without a null test, so Takes::Body
        // must come with a check.
        if (auto rejection = check(req, *bytes)) co_return std::move(*rejection);
        break;
    }
    case Takes::Query:
        // The body argument is empty because check_query reads only the request.
        if (auto rejection = check(req, {})) co_return std::move(*rejection);
        break;
    case Takes::Multipart:
        if (!has_multipart_boundary(req.header("content-type"))) co_return reject_multipart_boundary();
        break;
    }
    co_return not_implemented();
}

// The lambda's captures are copied into the coroutine's parameters, so a running answer does not
// depend on the handler object. The null default suits only the kinds that call no check.
Handler unbuilt(Takes takes, Check check = nullptr) {
    return [takes, check](Request& req) { return answer_unbuilt(takes, check, req); };
}

// The stub makers ignore the state but accept it, so a route line has the same form as one with a
// real handler.
template <class Body>
Handler body_stub(const StateRef&) {
    return unbuilt(Takes::Body, check_body<Body>);
}
template <class Query>
Handler query_stub(const StateRef&) {
    return unbuilt(Takes::Query, check_query<Query>);
}
Handler json_stub(const StateRef&) { return unbuilt(Takes::JsonValue); }
Handler stub(const StateRef&) { return unbuilt(Takes::Nothing); }
Handler multipart_stub(const StateRef&) { return unbuilt(Takes::Multipart); }

// The run-token guard of the internal routes is installed here as a route layer once the Python
// app callback API exists; until then the layer passes requests on.
Handler internal_route(const StateRef&, Handler h) { return h; }

}  // namespace

// Replacing a stub means changing its route line here; the path and the verb stay as they are.
Router build_api_router(std::shared_ptr<state::AppState> state) {
    const StateRef& st = state;

    // Internal callback API of running Python apps (behind the run-token guard).
    Router internal;
    internal.post("/api/py-app/internal/audit", internal_route(st, stub(st)));
    internal.post("/api/py-app/internal/progress", internal_route(st, stub(st)));
    internal.post("/api/py-app/internal/log", internal_route(st, stub(st)));
    internal.post("/api/py-app/internal/approve", internal_route(st, stub(st)));
    internal.post("/api/py-app/internal/delegate", internal_route(st, stub(st)));
    internal.get("/api/py-app/internal/ctx/user", internal_route(st, stub(st)));

    Router r;
    r.get("/api/status", with_state(st, status));
    r.get("/api/config", with_state(st, config_get));
    r.post("/api/config", with_json_value(st, config_update));
    r.get("/api/config/lang", with_state(st, lang_get));
    r.put("/api/config/lang", with_json_value(st, lang_put));
    // sign-in
    add_auth_routes(r, st);
    // chats
    r.get("/api/chats/list", query_stub<ChatListQuery>(st));
    // json_stub only requires a readable JSON value. No record is checked, so a body with missing
    // fields still reaches the 501.
    r.post("/api/chats", json_stub(st));
    r.get("/api/chats", query_stub<IdQuery>(st));
    r.del("/api/chats", query_stub<IdQuery>(st));
    r.get("/api/chats/message/list", query_stub<MessageListQuery>(st));
    r.get("/api/chats/branch/names", query_stub<ChatIdQuery>(st));
    r.get("/api/chats/branch/detail", query_stub<BranchDetailQuery>(st));
    r.post("/api/chats/branches", json_stub(st));
    r.post("/api/chats/fork", json_stub(st));
    r.put("/api/chats/pick", json_stub(st));
    r.post("/api/chats/regen", json_stub(st));
    add_chat_stream_routes(r, st);
    r.get("/api/chat/folders", query_stub<FolderListQuery>(st));
    r.get("/api/chat/message/status", query_stub<MessageIdQuery>(st));
    r.get("/api/chat/message/reasoned/content", query_stub<ReasonedContentQuery>(st));
    // files
    r.post("/api/files/upload", multipart_stub(st));
    // Unlike the upload above, this one takes a typed JSON body, so a body that does not fit the
    // record is rejected before the 501.
    r.post("/api/files/upload-by-path", body_stub<UploadByPathRequest>(st));
    // chat branches
    r.put("/api/chats/branches/rename", json_stub(st));
    r.del("/api/chats/branches", query_stub<BranchKeyQuery>(st));
    // models, tools, MCP servers
    r.get("/api/models/list", model_list_handler(st));
    add_chat_tool_routes(r, st);
    r.get("/api/mcp/servers", with_state(st, mcp_list));
    r.post("/api/mcp/servers", with_json_value(st, mcp_add));
    // agent gateway
    r.get("/api/gateway/agents/list", stub(st));
    r.get("/api/gateway/agents", query_stub<IdQuery>(st));
    r.post("/api/gateway/agents/start", json_stub(st));
    r.post("/api/gateway/agents/stop", json_stub(st));
    r.get("/api/gateway/tasks/list", stub(st));
    r.get("/api/gateway/tasks", query_stub<IdQuery>(st));
    // Python apps
    r.post("/api/py-app/sync", body_stub<SyncBody>(st));
    r.post("/api/py-app/manifest/preview", body_stub<ManifestPreviewBody>(st));
    r.get("/api/py-app/list", stub(st));
    // The path parameter is matched by the router but not read by the stub, so any app id gets the
    // same answer.
    r.get("/api/py-app/get/{app_id}", stub(st));
    r.post("/api/py-app/run", body_stub<RunBody>(st));
    r.get("/api/py-app/stream/{run_id}", stub(st));
    r.post("/api/py-app/input", body_stub<InputBody>(st));
    r.post("/api/py-app/close", body_stub<CloseBody>(st));
    r.get("/api/py-app/status/{run_id}", stub(st));
    // A delete that takes its input from a JSON body, whereas the chat deletes above read theirs
    // from the query string.
    r.del("/api/py-app/uninstall", body_stub<UninstallBody>(st));
    // app store
    r.post("/api/apps", body_stub<records::CreateBody>(st));
    r.get("/api/apps/list", query_stub<AppListQuery>(st));
    r.get("/api/apps/detail", query_stub<AppDetailQuery>(st));
    r.put("/api/apps/content", body_stub<UpdateContentBody>(st));
    r.get("/api/apps/version/list", query_stub<AppIdQuery>(st));
    // Shares its query record with the detail and current routes, so a change to AppDetailQuery
    // alters what all three accept.
    r.get("/api/apps/version/detail", query_stub<AppDetailQuery>(st));
    r.get("/api/apps/version/current", query_stub<AppDetailQuery>(st));
    r.put("/api/apps/version/rollback", body_stub<RollbackBody>(st));
    r.post("/api/apps/message", json_stub(st));
    r.post("/api/apps/discuss", json_stub(st));
    // intent runs
    r.post("/api/do", body_stub<DoBody>(st));

    // Has to come before the return, as the internal routes are not in r until now; the local
    // router is given up by the move.
    r.merge(std::move(internal));
    return r;
}

}  // namespace tavik::http::api
