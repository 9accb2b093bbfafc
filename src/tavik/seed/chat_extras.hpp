#pragma once
// The cloud chat-library calls with a short shared cache of branch names:
//   list_chat_folder_references(q)          GET    /kelm/user/chat/folder/reference/list
//   list_folder_references(q)               GET    /kelm/user/folder/reference/list
//   get_branch_detail(chat, name, folder)   GET    /kelm/user/chat/branch/detail
//   list_branch_names(chat)                 GET    /kelm/user/chat/branch/names, cached 800 ms
//   delete_branch(chat, branch)             DELETE /kelm/user/chat/branch
//   rename_branch(chat, branch, name)       PUT    /kelm/user/chat/branch/rename
//   list_branch_messages(chat, name, seq, size)  GET /kelm/user/chat/branch/message/list
//   pick_message(node, message)             PUT    /kelm/user/chat/branch/message/picking
//   get_message_status(id)                  GET    /kelm/user/chat/message/status
//   get_message_reasoned_content(id)        GET    /kelm/user/chat/message/reasoned/content
// Only the branch names are cached. Concurrent `list_branch_names` calls for one chat cost one
// remote call: a per-chat fetch lock and a second look into the cache after taking it; a chat's
// lock is dropped again once nobody holds or waits for it. Copies share one cache.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/json/record.hpp"
#include "tavik/records/cloud_ack.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::seed {

// The query of the chat list: a folder's chats and sub-folders. Values as they are sent.
struct ChatFolderReferenceQuery {
    std::int64_t folder_id = 0;
    std::optional<std::string> name;
    std::optional<bool> pinned;
    std::optional<std::string> order_by;
    std::uint32_t page = 1;
    std::uint32_t size = 50;

    // folderId, name, pinned, orderBy, page, size; absent values left out.
    QueryPairs pairs() const;
};

// The query of the folder reference list.
struct FolderReferenceListQuery {
    std::string kind;
    std::int64_t folder_id = 0;
    std::string reference_types;
    std::optional<std::string> keywords;
    std::optional<std::string> order_by;
    std::optional<std::string> app_types;
    std::uint32_t page = 1;
    std::uint32_t size = 30;

    // kind, folderId, referenceTypes, keywords, orderBy, appTypes, page, size; absent left out.
    QueryPairs pairs() const;
};

// The body of the rename call, written in this member order.
struct BranchRenameBody {
    std::int64_t chat_id = 0;
    std::int64_t branch_id = 0;
    std::string name;
};
constexpr auto json_record(json::tag<BranchRenameBody>) {
    return json::record<BranchRenameBody>("BranchRenameBody", json::required<&BranchRenameBody::chat_id>("chatId"),
                                          json::required<&BranchRenameBody::branch_id>("branchId"),
                                          json::required<&BranchRenameBody::name>("name"));
}

class ChatExtrasClient {
public:
    static constexpr std::chrono::milliseconds kBranchNamesTtl{800};

    explicit ChatExtrasClient(SeedRestClient rest);

    const SeedRestClient& rest() const { return rest_; }

    boost::asio::awaitable<SeedResult<records::ChatBranchDetailVo>> get_branch_detail(
        std::int64_t chat_id, std::optional<std::string> name, std::optional<std::int64_t> folder_id) const;
    boost::asio::awaitable<SeedResult<std::vector<records::ChatBranchName>>> list_branch_names(
        std::int64_t chat_id) const;

    boost::asio::awaitable<SeedResult<records::SpringPage<records::FolderReference>>> list_chat_folder_references(
        const ChatFolderReferenceQuery& query) const;
    boost::asio::awaitable<SeedResult<records::SpringPage<records::FolderReference>>> list_folder_references(
        const FolderReferenceListQuery& query) const;
    boost::asio::awaitable<SeedResult<records::Ack>> delete_branch(std::int64_t chat_id, std::int64_t branch_id) const;
    // `name` is sent exactly as given.
    boost::asio::awaitable<SeedResult<records::Ack>> rename_branch(std::int64_t chat_id, std::int64_t branch_id,
                                                                   std::string name) const;
    boost::asio::awaitable<SeedResult<records::ChatMessageStatusVo>> get_message_status(std::int64_t message_id) const;
    boost::asio::awaitable<SeedResult<records::ReasonedContentVo>> get_message_reasoned_content(
        std::int64_t message_id) const;
    boost::asio::awaitable<SeedResult<std::vector<records::ChatMessageNodeVo>>> list_branch_messages(
        std::int64_t chat_id, std::optional<std::string> name, std::optional<std::int64_t> latest_sequence,
        std::uint32_t size) const;
    // A message id of 0 clears the node's pick.
    boost::asio::awaitable<SeedResult<records::Ack>> pick_message(std::int64_t node_id, std::int64_t message_id) const;

    // Query pairs of the calls above, in the order they are sent (exposed for tests).
    static QueryPairs branch_detail_query(std::int64_t chat_id, const std::optional<std::string>& name,
                                          std::optional<std::int64_t> folder_id);
    static QueryPairs branch_messages_query(std::int64_t chat_id, const std::optional<std::string>& name,
                                            std::optional<std::int64_t> latest_sequence, std::uint32_t size);

    // Chats whose fetch lock is held or waited for right now.
    std::size_t fetch_locks_in_use() const;

    struct Cache;

private:
    SeedRestClient rest_;
    std::shared_ptr<Cache> cache_;
};

}  // namespace tavik::seed
