#pragma once
// Frontend tools of a chat reply: the model asks the client to run a tool (read a local file,
// tell the location, record speech) in a FRONTEND_TOOL_CALL event; the client answers on
// POST /api/chat/tool-result, which the daemon relays to the cloud. Each call is answered by its
// own detached task; it prints nothing and only logs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/chat_client/tool_host.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/tools/frontend.hpp"

namespace tavik::chat_client {

// One call as the reply stream captured it.
struct FrontendToolRequest {
    std::string request_id;  // the turn's PENDING data
    std::string tool_name;
    std::string arguments;  // a JSON document in a string
    std::string call_id;
    std::int64_t message_id = 0;
};

// Where tool results go: the daemon, each answer bounded by 15 s.
struct ChatApi {
    std::uint16_t port = 0;
    std::chrono::milliseconds timeout{15000};
};

// The `result` of a call: the tool's value, or {"code", "message"} of its failure. The tools
// library's dispatch reads the arguments and picks the operation of `host`; file.read and
// geolocation run only once `confirm` has allowed them.
boost::asio::awaitable<json::Value> answer_frontend_tool(ToolHost& host, tools::ConfirmTool confirm,
                                                         std::string tool_name, std::string arguments);

// {"requestId", "messageId", "callId", "result"} to the daemon; success only when the reply is
// {"success": true}, else "post_tool_result failed: <error or unknown>".
boost::asio::awaitable<Result<void>> post_tool_result(const ChatApi& api, const FrontendToolRequest& call,
                                                      const json::Value& result);

// The body of one tool task: drops a call without request id or call id (a warning in the log),
// answers it with the terminal's host (or `host`) and its question, posts the answer, logs a
// failed post.
boost::asio::awaitable<void> run_frontend_tool(FrontendToolRequest call, ChatApi api,
                                               std::shared_ptr<ToolHost> host = nullptr);

}  // namespace tavik::chat_client
