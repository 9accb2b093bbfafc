#pragma once
// The tools around a chat:
//   GET  /api/tools             the daemon's own local tools, by name; no sign-in
//   GET  /api/chat/tools        the cloud's chat tools as local entries ("frontend" = the client
//                               runs it itself)
//   POST /api/chat/tool-result  a frontend tool's outcome back to the cloud:
//                               {requestId, messageId, callId, result?}

#include "tavik/api/common/extract.hpp"
#include "tavik/http/router.hpp"

namespace tavik::api {

void add_chat_tool_routes(http::Router& r, const StateRef& state);

}  // namespace tavik::api
