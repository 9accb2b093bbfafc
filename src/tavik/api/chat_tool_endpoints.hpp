#pragma once
// The tools around a chat:
//   GET  /api/tools             the daemon's own local tools, by name; no sign-in
//   GET  /api/chat/tools        the cloud's chat tools as local entries ("frontend" = the client
//                               runs it itself)
//   POST /api/chat/tool-result  a frontend tool's outcome back to the cloud:
//                               {requestId, messageId, callId, result?}

#include "tavik/api/common/extract.hpp"

namespace tavik::api {

boost::asio::awaitable<http::Response> local_tools_handler(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> chat_tools_handler(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> tool_result_handler(StateRef state, http::Request& req, json::Value body);

}  // namespace tavik::api
