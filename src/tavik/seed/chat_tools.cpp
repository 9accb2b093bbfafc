/*
 * Makes two thin REST calls over the chat-extras client, one fetching the tool catalogue and one
 * sending a tool's outcome back, with a failed call returned as an error.
 */
#include "tavik/seed/chat_tools.hpp"

#include "tavik/log/log.hpp"
#include "tavik/records/cloud_ack.hpp"
#include "tavik/records/cloud_envelope.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kChatToolsTarget = "tavik::seed::chat_extras";
}

asio::awaitable<SeedResult<std::vector<records::ChatToolInfo>>> list_chat_tools(const ChatExtrasClient& client) {
    TLOG_DEBUG(kChatToolsTarget, "Fetching chat tool list");
    co_return co_await client.rest().get<std::vector<records::ChatToolInfo>>(kChatToolsPath);
}

asio::awaitable<SeedResult<void>> post_tool_result(const ChatExtrasClient& client, const ToolResultBody& body) {
    // Only the three ids are logged, not the result itself.
    TLOG_INFO(kChatToolsTarget, "Posting frontend tool result", {"request_id", body.request_id},
              {"message_id", body.message_id}, {"call_id", body.call_id});
    // The content of the acknowledgement is dropped; receiving one is what makes the call a
    // success.
    auto acked = co_await client.rest().post_json<records::Ack>(kToolResultPath, body);
    if (!acked) co_return std::unexpected(std::move(acked).error());
    co_return SeedResult<void>{};
}

}  // namespace tavik::seed
