#pragma once
// The MCP server list: launch entries kept in memory only (empty at every start). Nothing starts
// the registered commands, so every entry reads as disconnected with no tools.

#include "tavik/http/api/extract.hpp"

namespace tavik::http::api {

// GET /api/mcp/servers
boost::asio::awaitable<Response> mcp_list(StateRef state, Request& req);
// POST /api/mcp/servers
boost::asio::awaitable<Response> mcp_add(StateRef state, Request& req, json::Value body);

}  // namespace tavik::http::api
