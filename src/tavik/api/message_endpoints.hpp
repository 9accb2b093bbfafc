#pragma once
// The turns of one chat branch, and the retired branch routes:
//
//   GET  /api/chats/message/list?chatId&branchId&name&latestSequence&size
//                                   {"branchId","chatId","nodes":[...]} (the branch resolved below)
//   PUT  /api/chats/pick {nodeId, messageId}   sets (or, with messageId 0, clears) a node's pick
//   POST /api/chats/regen {chatId|sessionId, nodeId, models}   acknowledged only: the
//                                   regeneration itself goes through POST /api/chat/stream
//   POST /api/chats/branches        retired: 410
//   POST /api/chats/fork            not offered: 501
//
// The message list checks chatId before the login check, the pick after it; regen, branches and
// fork need no sign-in. Failed cloud calls answer 502 {"error": <display text>, "success": false}.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_chat.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct MessageListQuery {
    std::optional<std::string> chat_id;
    std::optional<std::string> branch_id;
    std::optional<std::string> name;
    std::optional<std::int64_t> latest_sequence;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<MessageListQuery>) {
    return json::record<MessageListQuery>("MessageListQuery", json::optional<&MessageListQuery::chat_id>("chatId"),
                                          json::optional<&MessageListQuery::branch_id>("branchId"),
                                          json::optional<&MessageListQuery::name>("name"),
                                          json::optional<&MessageListQuery::latest_sequence>("latestSequence"),
                                          json::optional<&MessageListQuery::size>("size"));
}

// Absent -> 50, 0 -> 1, above 100 -> 100.
std::uint32_t message_list_size(std::optional<std::uint32_t> size);

// Which branch a message list reads: the name sent to the cloud (if any) and the branch id
// answered. It starts as the query's trimmed name and branchId; two lookups in the chat's branch
// names may fill it in.
struct BranchChoice {
    std::optional<std::string> name;
    std::int64_t branch_id = 0;
    bool operator==(const BranchChoice&) const = default;
};
// A positive branch id without a name: the name of the branch of that id, when there is one.
bool wants_name_of_branch_id(const BranchChoice& choice);
void apply_name_of_branch_id(BranchChoice& choice, const std::vector<records::ChatBranchName>& branches);
// Branch id exactly 0: the "main" (else first) branch's id, and its name unless one is given.
bool wants_default_branch(const BranchChoice& choice);
void apply_default_branch(BranchChoice& choice, const std::vector<records::ChatBranchName>& branches);

// The node id (a JSON integer, else 0) and message id (a JSON integer or a signed-decimal text,
// else -1) of a pick body.
struct PickInput {
    std::int64_t node_id = 0;
    std::int64_t message_id = -1;
    bool operator==(const PickInput&) const = default;
};
PickInput read_pick_body(const json::Value& body);

// The acknowledgement of a regen request (chatId, else sessionId; the text models only).
json::Value regen_reply(const json::Value& body);

boost::asio::awaitable<http::Response> list_messages(StateRef state, http::Request& req, MessageListQuery query);
boost::asio::awaitable<http::Response> pick_node_message(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> acknowledge_regen(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> create_branch(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> fork_branch(StateRef state, http::Request& req, json::Value body);

}  // namespace tavik::api
