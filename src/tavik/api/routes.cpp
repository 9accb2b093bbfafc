/*
 * Builds the table that maps method and path to handler for the local API. Adapters from
 * extract.hpp bind handlers to the context they work on and read the query or body first, so input
 * that does not fit is answered 400, 415 or 422 before the handler does its work. A binding is the
 * state, the run table or the whole context, which sets what a handler can reach. Registration
 * must not need live state, because the router is also built from an empty context.
 */
#include "tavik/api/routes.hpp"

#include "tavik/api/apps/content_save.hpp"
#include "tavik/api/apps/relay.hpp"
#include "tavik/api/apps/turn_pipe.hpp"
#include "tavik/api/auth_endpoints.hpp"
#include "tavik/api/chat_extras_endpoints.hpp"
#include "tavik/api/chat_list_endpoints.hpp"
#include "tavik/api/chat_stream_endpoints.hpp"
#include "tavik/api/chat_tool_endpoints.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/api/config_endpoints.hpp"
#include "tavik/api/do_endpoint/do_intent.hpp"
#include "tavik/api/files_endpoints.hpp"
#include "tavik/api/gateway_endpoints.hpp"
#include "tavik/api/mcp_endpoints.hpp"
#include "tavik/api/message_endpoints.hpp"
#include "tavik/api/model_list.hpp"
#include "tavik/api/py_app/app_endpoints.hpp"
#include "tavik/api/py_app/internal/endpoints.hpp"
#include "tavik/api/py_app/internal/guard.hpp"
#include "tavik/api/py_app/run_endpoints.hpp"
#include "tavik/api/py_app/run_start.hpp"
#include "tavik/api/py_app_close_endpoint.hpp"
#include "tavik/api/status.hpp"

namespace tavik::api {

http::Router build_api_router(const ApiContext& ctx) {
    const StateRef& st = ctx.state;
    const RunsRef& runs = ctx.runs;

    http::Router r;
    // A GET registration also answers HEAD, which is why Allow headers list HEAD next to GET.
    r.get("/api/status", with_state(st, status));
    r.get("/api/config", with_state(st, config_get));
    // No record type is named for these routes, so checks on the keys of the JSON value are left
    // to the handler.
    r.post("/api/config", with_json_value(st, config_update));
    r.get("/api/config/lang", with_state(st, lang_get));
    r.put("/api/config/lang", with_json_value(st, lang_put));
    // sign-in
    r.post("/api/auth/email/code", with_body<EmailCodeReq>(st, auth_email_code));
    // The login, token and logout handlers get the whole context, run table included, while
    // auth_email_code and auth_me get only the state.
    r.put("/api/auth/email/login", with_body<EmailLoginReq>(ctx, auth_email_login));
    r.post("/api/auth/token", with_body<TokenIngestReq>(ctx, auth_token));
    r.post("/api/auth/logout", with_state(ctx, auth_logout));
    r.post("/api/auth/logout-all", with_state(ctx, auth_logout_all));
    r.get("/api/auth/me", with_state(st, auth_me));
    // chats
    r.get("/api/chats/list", with_query<ChatListQuery>(st, list_chats));
    // One path can carry several methods. A method without a handler gets 405 with an Allow header
    // in registration order, here POST,GET,HEAD,DELETE, so swapping these lines changes a reply
    // that the tests compare exactly.
    r.post("/api/chats", with_json_value(st, create_chat));
    r.get("/api/chats", with_query<IdQuery>(st, get_chat_detail));
    r.del("/api/chats", with_query<IdQuery>(st, delete_chat));
    r.get("/api/chats/message/list", with_query<MessageListQuery>(st, list_messages));
    r.get("/api/chats/branch/names", with_query<ChatIdQuery>(st, branch_names));
    r.get("/api/chats/branch/detail", with_query<BranchDetailQuery>(st, branch_detail));
    r.post("/api/chats/branches", with_json_value(st, create_branch));
    r.post("/api/chats/fork", with_json_value(st, fork_branch));
    r.put("/api/chats/pick", with_json_value(st, pick_node_message));
    r.post("/api/chats/regen", with_json_value(st, acknowledge_regen));
    // the streamed chat reply
    r.post("/api/chat/stream", with_json_value(st, chat_stream_route));
    r.post("/api/chat/stream/resume", with_body<ResumeBody>(st, chat_stream_resume_route));
    r.get("/api/chat/stream/active", with_query<ActiveStreamQuery>(st, chat_stream_active_route));
    // The message id travels in the query string although the method is PUT.
    r.put("/api/chat/stream/stop", with_query<MessageIdQuery>(st, chat_stream_stop_route));
    r.get("/api/chat/folders", with_query<FolderListQuery>(st, chat_folders));
    r.get("/api/chat/message/status", with_query<MessageIdQuery>(st, message_status));
    r.get("/api/chat/message/reasoned/content", with_query<ReasonedContentQuery>(st, message_reasoned_content));
    // files
    r.post("/api/files/upload", with_state(st, files_upload));
    r.post("/api/files/upload-by-path", with_body<UploadByPathRequest>(st, files_upload_by_path));
    // chat branches
    r.put("/api/chats/branches/rename", with_json_value(st, branch_rename));
    // Both chatId and branchId have to be in the query string.
    r.del("/api/chats/branches", with_query<BranchKeyQuery>(st, branch_delete));
    // models, tools, MCP servers
    r.get("/api/models/list", model_list_handler(st));
    r.get("/api/tools", with_state(st, local_tools_handler));
    r.get("/api/chat/tools", with_state(st, chat_tools_handler));
    r.post("/api/chat/tool-result", with_json_value(st, tool_result_handler));
    r.get("/api/mcp/servers", with_state(st, mcp_list));
    r.post("/api/mcp/servers", with_json_value(st, mcp_add));
    // agent gateway
    r.get("/api/gateway/agents/list", with_state(st, gateway_agents_list));
    // The agent is named by the id query key, not by a path segment, so this path stays fixed and
    // cannot clash with the list route.
    r.get("/api/gateway/agents", with_query<IdQuery>(st, gateway_agent_status));
    r.post("/api/gateway/agents/start", with_json_value(st, gateway_agent_start));
    r.post("/api/gateway/agents/stop", with_json_value(st, gateway_agent_stop));
    r.get("/api/gateway/tasks/list", with_state(st, gateway_tasks_list));
    r.get("/api/gateway/tasks", with_query<IdQuery>(st, gateway_task_status));
    // Python apps
    r.post("/api/py-app/sync", with_body<py_app::SyncBody>(st, py_app::py_app_sync));
    r.post("/api/py-app/manifest/preview", with_body<py_app::ManifestPreviewBody>(st, py_app::py_app_manifest_preview));
    r.get("/api/py-app/list", with_state(st, py_app::py_app_list));
    // {app_id} needs a non-empty segment: /api/py-app/get/ is answered 404 and does not reach the
    // handler with an empty id.
    r.get("/api/py-app/get/{app_id}", with_state(st, py_app::py_app_get));
    // Starting a run takes the whole context; the stream, input, status and close routes get only
    // the run table.
    r.post("/api/py-app/run", with_body<py_app::RunBody>(ctx, py_app::py_app_run));
    r.get("/api/py-app/stream/{run_id}", with_state(runs, py_app::py_app_stream_route));
    r.post("/api/py-app/input", with_body<py_app::InputBody>(runs, py_app::py_app_input_route));
    r.get("/api/py-app/status/{run_id}", with_state(runs, py_app::py_app_status));
    // A DELETE that takes its appId from a JSON body, unlike the chat deletions, which use the
    // query string.
    r.del("/api/py-app/uninstall", with_body<py_app::UninstallBody>(st, py_app::py_app_uninstall));
    r.post("/api/py-app/close", with_body<CloseBody>(runs, py_app_close_endpoint));
    // app store: the relays, the content save, the two turns
    r.post("/api/apps", with_body<records::CreateBody>(st, apps::app_create));
    r.get("/api/apps/list", with_query<apps::AppListQuery>(st, apps::app_list));
    // Detail, version detail and current version share AppDetailQuery and so read the key id,
    // while the version list reads appId.
    r.get("/api/apps/detail", with_query<apps::AppDetailQuery>(st, apps::app_detail));
    r.get("/api/apps/version/list", with_query<apps::AppIdQuery>(st, apps::app_versions));
    r.get("/api/apps/version/detail", with_query<apps::AppDetailQuery>(st, apps::app_version_detail));
    r.get("/api/apps/version/current", with_query<apps::AppDetailQuery>(st, apps::app_version_current));
    r.put("/api/apps/version/rollback", with_body<apps::RollbackBody>(st, apps::app_rollback));
    r.put("/api/apps/content", with_body<apps::UpdateContentBody>(st, apps::app_content_save));
    r.post("/api/apps/message", with_json_value(st, apps::app_message_turn));
    r.post("/api/apps/discuss", with_json_value(st, apps::app_discuss_turn));
    // intent runs
    r.post("/api/do", with_body<do_endpoint::DoBody>(ctx, do_endpoint::do_intent_route));
    // the internal callbacks of running Python apps, each behind the run-token guard; it wraps
    // the matched route, so a refused call is answered before its body is read
    namespace in = py_app::internal;
    // One guard, bound to the run table, serves all the internal routes below.
    const http::Middleware guard = in::guard_pyapp_internal(runs);
    // Capturing the guard by reference is enough because the lambda is called only inside this
    // function. A new internal route has to go through it too; a bare registration would skip the
    // run-token check.
    auto guarded = [&guard](http::Handler h) { return http::wrap(guard, std::move(h)); };
    // A POST here with neither a peer address nor a body is answered 500 by the guard, not with a
    // body error.
    r.post("/api/py-app/internal/audit", guarded(with_body<in::AuditBody>(runs, in::internal_audit_route)));
    r.post("/api/py-app/internal/progress", guarded(with_body<in::ProgressBody>(st, in::internal_progress)));
    r.post("/api/py-app/internal/log", guarded(with_body<in::LogBody>(st, in::internal_log)));
    // The path is written twice, once for the router and once for the handler, so a rename has to
    // change both. The guard still answers first for a refused caller.
    r.post("/api/py-app/internal/approve", guarded(in::not_implemented_route("/api/py-app/internal/approve")));
    r.post("/api/py-app/internal/delegate", guarded(in::not_implemented_route("/api/py-app/internal/delegate")));
    r.get("/api/py-app/internal/ctx/user", guarded(in::not_implemented_route("/api/py-app/internal/ctx/user")));
    return r;
}

}  // namespace tavik::api
