#pragma once
// The chat routes under /api/chats:
//
//   GET    /api/chats/list   ChatListQuery   one page of a folder's chats and sub-folders
//   GET    /api/chats?id=N                   one chat: its branches, the default branch, the total
//                                            message count and the cloud's branch detail
//   POST   /api/chats        any JSON        retired: 410 (a chat is created by its first turn)
//   DELETE /api/chats?id=N                   retired: 410
//
// The list is signed-in only (401 before any check of the query); the detail checks its id
// first. Failed cloud calls answer 502 {"error": <display text>, "success": false}; a failed
// branch detail only leaves `branchDetail` null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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

struct ChatListQuery {
    std::optional<std::int64_t> folder_id;
    std::optional<std::string> name;
    std::optional<bool> pinned;
    std::optional<std::string> order_by;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<ChatListQuery>) {
    return json::record<ChatListQuery>(
        "ChatListQuery", json::optional<&ChatListQuery::folder_id>("folderId"),
        json::optional<&ChatListQuery::name>("name"), json::optional<&ChatListQuery::pinned>("pinned"),
        json::optional<&ChatListQuery::order_by>("orderBy"), json::optional<&ChatListQuery::page>("page"),
        json::optional<&ChatListQuery::size>("size"));
}

// Page 0 or absent -> 1; size absent -> 50, 0 -> 1, above 200 -> 200; name and orderBy trimmed of
// Unicode White_Space (empty = absent), orderBy upper-cased in its ASCII letters. An orderBy
// other than DEFAULT or EARLIEST is the error text (naming the trimmed value as given).
std::expected<seed::ChatFolderReferenceQuery, std::string> normalize_chat_list_query(const ChatListQuery& q);

// {chats, first, items, last, page, size, total, totalElements, totalPages}
json::Value chat_list_reply(const records::SpringPage<records::FolderReference>& page);

// {branchDetail, branches, defaultBranchId, id, messageCount, title}
json::Value chat_detail_reply(std::int64_t chat_id, const std::vector<records::ChatBranchName>& branches,
                              const std::optional<records::ChatBranchDetailVo>& detail);

boost::asio::awaitable<http::Response> list_chats(StateRef state, http::Request& req, ChatListQuery query);
boost::asio::awaitable<http::Response> get_chat_detail(StateRef state, http::Request& req, IdQuery query);
boost::asio::awaitable<http::Response> create_chat(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> delete_chat(StateRef state, http::Request& req, IdQuery query);

}  // namespace tavik::api
