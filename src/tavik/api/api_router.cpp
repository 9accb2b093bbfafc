/*
 * Assembles the route table of the local API. Each entry ties a method and path to a handler with
 * what it needs already bound: the shared state for most, the whole context for the Python app and
 * intent routes. Larger groups add their own routes through functions that are handed the router.
 * The adapter chosen for a route reflects the input its handler takes: the state alone, a typed
 * query, a JSON value or a typed body.
 */
#include "tavik/api/api_router.hpp"


#include "tavik/api/apps/routes.hpp"
#include "tavik/api/auth_endpoints.hpp"
#include "tavik/api/chat_extras_endpoints.hpp"
#include "tavik/api/chat_list_endpoints.hpp"
#include "tavik/api/chat_stream_endpoints.hpp"
#include "tavik/api/chat_tool_endpoints.hpp"
#include "tavik/api/config_endpoints.hpp"
#include "tavik/api/do_endpoint/do_intent.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/files_endpoints.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/api/gateway_endpoints.hpp"
#include "tavik/api/message_endpoints.hpp"
#include "tavik/api/mcp_endpoints.hpp"
#include "tavik/api/model_list.hpp"
#include "tavik/api/py_app_close_endpoint.hpp"
#include "tavik/api/py_app/routes.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/api/status.hpp"

namespace tavik::api {

http::Router build_api_router(const ApiContext& ctx) {
    const StateRef& st = ctx.state;

    // Internal callback API of running Python apps, each route behind the run-token guard.
    http::Router internal;
    // These routes are collected in a router of their own and join the main one only at the end.
    py_app::add_py_app_internal_routes(internal, ctx);

    http::Router r;
    r.get("/api/status", with_state(st, status));
    r.get("/api/config", with_state(st, config_get));
    r.post("/api/config", with_json_value(st, config_update));
    r.get("/api/config/lang", with_state(st, lang_get));
    // Reading and changing the language share one path and differ by method alone.
    r.put("/api/config/lang", with_json_value(st, lang_put));
    // sign-in
    add_auth_routes(r, st, ctx.link);
    // chats
    r.get("/api/chats/list", with_query<ChatListQuery>(st, list_chats));
    r.post("/api/chats", with_json_value(st, create_chat));
    // Ids travel in the query, not the path, so the paths written here are literal and
    // "/api/chats/list" cannot be taken for a chat named "list".
    r.get("/api/chats", with_query<IdQuery>(st, get_chat_detail));
    r.del("/api/chats", with_query<IdQuery>(st, delete_chat));
    r.get("/api/chats/message/list", with_query<MessageListQuery>(st, list_messages));
    r.get("/api/chats/branch/names", with_query<ChatIdQuery>(st, branch_names));
    r.get("/api/chats/branch/detail", with_query<BranchDetailQuery>(st, branch_detail));
    r.post("/api/chats/branches", with_json_value(st, create_branch));
    r.post("/api/chats/fork", with_json_value(st, fork_branch));
    r.put("/api/chats/pick", with_json_value(st, pick_node_message));
    r.post("/api/chats/regen", with_json_value(st, acknowledge_regen));
    add_chat_stream_routes(r, st);
    r.get("/api/chat/folders", with_query<FolderListQuery>(st, chat_folders));
    r.get("/api/chat/message/status", with_query<MessageIdQuery>(st, message_status));
    r.get("/api/chat/message/reasoned/content", with_query<ReasonedContentQuery>(st, message_reasoned_content));
    // files
    add_files_routes(r, st);
    // chat branches
    r.put("/api/chats/branches/rename", with_json_value(st, branch_rename));
    // The same path as branch creation above; the method alone tells deletion from creation.
    r.del("/api/chats/branches", with_query<BranchKeyQuery>(st, branch_delete));
    // models, tools, MCP servers
    r.get("/api/models/list", model_list_handler(st));
    add_chat_tool_routes(r, st);
    r.get("/api/mcp/servers", with_state(st, mcp_list));
    r.post("/api/mcp/servers", with_json_value(st, mcp_add));
    // agent gateway
    r.get("/api/gateway/agents/list", with_state(st, gateway_agents_list));
    r.get("/api/gateway/agents", with_query<IdQuery>(st, gateway_agent_status));
    r.post("/api/gateway/agents/start", with_json_value(st, gateway_agent_start));
    r.post("/api/gateway/agents/stop", with_json_value(st, gateway_agent_stop));
    r.get("/api/gateway/tasks/list", with_state(st, gateway_tasks_list));
    r.get("/api/gateway/tasks", with_query<IdQuery>(st, gateway_task_status));
    // Python apps
    py_app::add_py_app_routes(r, ctx);
    // Bound to `ctx.runs` rather than to the state, unlike the routes around it.
    r.post("/api/py-app/close", with_body<CloseBody>(ctx.runs, py_app_close_endpoint));
    // app store
    apps::add_app_store_routes(r, st);
    // intent runs
    r.post("/api/do", with_body<do_endpoint::DoBody>(ctx, do_endpoint::do_intent_route));

    // Moves the internal routes in, so `internal` must take no more routes after this line.
    r.merge(std::move(internal));
    return r;
}

}  // namespace tavik::api
