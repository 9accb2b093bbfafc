#pragma once
// Branches, message state and chat folders, each relayed to the cloud over REST:
//
//   GET    /api/chats/branch/names?chatId=N           {"branches":[{chatId,id,messageCount,name}]}
//                                                     (through the shared 800 ms cache)
//   GET    /api/chats/branch/detail?chatId&name&folderId   the branch's detail record
//   DELETE /api/chats/branches?chatId&branchId        {"success":true}
//   PUT    /api/chats/branches/rename {chatId,branchId,name}   {"success":true}
//   GET    /api/chat/message/status?messageId=N       {creditCount,errorMessage,fileUrls,id,milliCount,status}
//   GET    /api/chat/message/reasoned/content?id=N    {"value": text or null}
//   GET    /api/chat/folders?keywords&page&size       {first,folders,last,page,size,totalElements,totalPages}
//
// Order in each: the framework's reader, the login check (401), the route's own checks (400
// {"error",...}), the cloud call. A failed call answers the coded reply with the cloud's status
// (else 502) and a "chat.<operation>_failed" default code.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/seed/chat_extras.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct ReasonedContentQuery {
    std::int64_t id = 0;
};
constexpr auto json_record(json::tag<ReasonedContentQuery>) {
    return json::record<ReasonedContentQuery>("ReasonedContentQuery", json::required<&ReasonedContentQuery::id>("id"));
}

struct FolderListQuery {
    std::uint32_t page = 1;
    std::uint32_t size = 30;
    std::optional<std::string> keywords;
};
constexpr auto json_record(json::tag<FolderListQuery>) {
    return json::record<FolderListQuery>("FolderListQuery", json::defaulted<&FolderListQuery::page>("page"),
                                         json::defaulted<&FolderListQuery::size>("size"),
                                         json::optional<&FolderListQuery::keywords>("keywords"));
}

struct ChatIdQuery {
    std::int64_t chat_id = 0;
};
constexpr auto json_record(json::tag<ChatIdQuery>) {
    return json::record<ChatIdQuery>("ChatIdQuery", json::required<&ChatIdQuery::chat_id>("chatId"));
}

struct BranchDetailQuery {
    std::int64_t chat_id = 0;
    std::optional<std::string> name;
    std::optional<std::int64_t> folder_id;
};
constexpr auto json_record(json::tag<BranchDetailQuery>) {
    return json::record<BranchDetailQuery>("BranchDetailQuery", json::required<&BranchDetailQuery::chat_id>("chatId"),
                                           json::optional<&BranchDetailQuery::name>("name"),
                                           json::optional<&BranchDetailQuery::folder_id>("folderId"));
}

struct BranchKeyQuery {
    std::int64_t chat_id = 0;
    std::int64_t branch_id = 0;
};
constexpr auto json_record(json::tag<BranchKeyQuery>) {
    return json::record<BranchKeyQuery>("BranchKeyQuery", json::required<&BranchKeyQuery::chat_id>("chatId"),
                                        json::required<&BranchKeyQuery::branch_id>("branchId"));
}

// What the rename reads of its body: integers only as JSON integers within the signed 64-bit
// range (else 0), the name only as a JSON string (else "").
struct RenameInput {
    std::int64_t chat_id = 0;
    std::int64_t branch_id = 0;
    std::string name;
    bool operator==(const RenameInput&) const = default;
};
RenameInput read_rename_body(const json::Value& body);
// Both ids above 0 and a name that is not empty once trimmed.
bool rename_input_valid(const RenameInput& input);

// kind CHAT, folder 0, reference type FOLDER; page 0 -> 1, size 0 -> 1 and above 1000 -> 1000,
// keywords trimmed (empty = absent).
seed::FolderReferenceListQuery normalize_folder_query(const FolderListQuery& q);

json::Value folders_reply(const records::SpringPage<records::FolderReference>& page);
json::Value message_status_reply(const records::ChatMessageStatusVo& status);

boost::asio::awaitable<http::Response> branch_names(StateRef state, http::Request& req, ChatIdQuery query);
boost::asio::awaitable<http::Response> branch_detail(StateRef state, http::Request& req, BranchDetailQuery query);
boost::asio::awaitable<http::Response> branch_delete(StateRef state, http::Request& req, BranchKeyQuery query);
boost::asio::awaitable<http::Response> branch_rename(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> message_status(StateRef state, http::Request& req, MessageIdQuery query);
boost::asio::awaitable<http::Response> message_reasoned_content(StateRef state, http::Request& req,
                                                                ReasonedContentQuery query);
boost::asio::awaitable<http::Response> chat_folders(StateRef state, http::Request& req, FolderListQuery query);

}  // namespace tavik::api
