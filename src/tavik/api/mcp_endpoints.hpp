#pragma once
// The MCP server list: launch entries kept in memory only (empty at every start). Nothing starts
// the registered commands, so every entry reads as disconnected with no tools.

#include "tavik/api/common/extract.hpp"

namespace tavik::api {

// GET /api/mcp/servers
boost::asio::awaitable<http::Response> mcp_list(StateRef state, http::Request& req);
// POST /api/mcp/servers
boost::asio::awaitable<http::Response> mcp_add(StateRef state, http::Request& req, json::Value body);

}  // namespace tavik::api
