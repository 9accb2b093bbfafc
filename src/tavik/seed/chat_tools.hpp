#pragma once
// The cloud's chat tool catalogue and the results of frontend tools, on the chat-extras client:
//   list_chat_tools(client)         GET  /kelm/tavik/scope/tools
//   post_tool_result(client, body)  POST /kelm/user/chat/message/tool-result (acknowledged)
// A frontend tool is one the local client runs itself when the chat stream asks for it; its
// outcome goes back through post_tool_result, unchanged.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/seed/chat_extras.hpp"

namespace tavik::seed {

struct ToolResultBody {
    std::string request_id;  // the PENDING text of the chat turn that asked
    std::int64_t message_id = 0;
    std::string call_id;
    json::Value result;  // null when the client sent none
};
constexpr auto json_record(json::tag<ToolResultBody>) {
    return json::record<ToolResultBody>("ToolResultBody", json::required<&ToolResultBody::request_id>("requestId"),
                                        json::required<&ToolResultBody::message_id>("messageId"),
                                        json::required<&ToolResultBody::call_id>("callId"),
                                        json::required<&ToolResultBody::result>("result"));
}

inline constexpr std::string_view kChatToolsPath = "/kelm/tavik/scope/tools";
inline constexpr std::string_view kToolResultPath = "/kelm/user/chat/message/tool-result";

boost::asio::awaitable<SeedResult<std::vector<records::ChatToolInfo>>> list_chat_tools(const ChatExtrasClient& client);
boost::asio::awaitable<SeedResult<void>> post_tool_result(const ChatExtrasClient& client, const ToolResultBody& body);

}  // namespace tavik::seed
