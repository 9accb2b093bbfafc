/*
 * Relays chat branch, message and folder requests to the cloud and reshapes the results as JSON.
 * Each handler first takes a client from the state; when there is none, the error it gets is
 * already a finished response and is returned as it is. It then awaits one client call and sends
 * either the converted result or a coded failure reply. The functions that read, normalize or
 * build JSON touch no shared state, so they can be called without a client.
 */
#include "tavik/api/chat_extras_endpoints.hpp"

#include <algorithm>
#include <optional>

#include "tavik/api/chat_common.hpp"
#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/log/log.hpp"
#include "tavik/records/folder_listing.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kExtrasTarget = "tavik::http::chat_extras";

// The whole answer of delete and rename, which pass on nothing from the cloud's own result.
json::Value extras_success_reply() {
    json::Value v = json::Value::object();
    v["success"] = true;
    return v;
}

}  // namespace

// Never fails: a missing or mistyped member becomes 0 or "", values that rename_input_valid
// refuses, so every bad body ends in the same 400. The object check is needed because the body may
// be any JSON value, such as an array.
RenameInput read_rename_body(const json::Value& body) {
    RenameInput in;
    in.chat_id = json::integer_member(body, "chatId").value_or(0);
    in.branch_id = json::integer_member(body, "branchId").value_or(0);
    if (body.is_object())
        if (auto it = body.find("name"); it != body.end() && it->is_string()) in.name = it->get<std::string>();
    return in;
}

// Trimming serves only the test here. A name of blanks is refused, but " a " passes and
// branch_rename sends it on with its blanks.
bool rename_input_valid(const RenameInput& in) {
    return in.chat_id > 0 && in.branch_id > 0 && !text::trim_white_space(in.name).empty();
}

// Out-of-range numbers are corrected rather than refused, so chat_folders has no 400 check of its
// own. For example, page 0 with size 5000 asks for page 1 with size 1000.
seed::FolderReferenceListQuery normalize_folder_query(const FolderListQuery& q) {
    seed::FolderReferenceListQuery out;
    out.kind = "CHAT";
    out.folder_id = 0;
    out.reference_types = "FOLDER";
    if (q.keywords) {
        // The trimmed text is a view into the caller's query, so it is copied into the result,
        // which may outlive that query.
        std::string_view t = text::trim_white_space(*q.keywords);
        if (!t.empty()) out.keywords = std::string(t);
    }
    out.page = std::max<std::uint32_t>(q.page, 1);
    out.size = std::clamp<std::uint32_t>(q.size, 1, 1000);
    return out;
}

// Entries of another type, and those folder_entry_to_json gives nothing for, are left out. The
// page members are taken from the page as received, so a page of three references with one left
// out lists two folders while its totals stay as the cloud sent them.
json::Value folders_reply(const records::SpringPage<records::FolderReference>& page) {
    json::Value folders = json::Value::array();
    for (const auto& ref : page.content)
        if (ref.type == "FOLDER")
            if (auto entry = records::folder_entry_to_json(ref)) folders.push_back(std::move(*entry));
    json::Value reply = json::Value::object();
    reply["folders"] = std::move(folders);
    put_page_members(reply, page);
    return reply;
}

json::Value message_status_reply(const records::ChatMessageStatusVo& s) {
    json::Value reply = json::Value::object();
    reply["creditCount"] = s.credit_count;
    // An absent message is written as null, so the key is present in every reply.
    reply["errorMessage"] = s.error_message ? json::Value(*s.error_message) : json::Value(nullptr);
    reply["fileUrls"] = file_urls_to_json(s.file_urls);
    reply["id"] = s.id;
    reply["milliCount"] = s.milli_count;
    reply["status"] = s.status;
    return reply;
}

// The query is taken by value so that it lives in the coroutine's frame across the await.
asio::awaitable<http::Response> branch_names(StateRef state, http::Request&, ChatIdQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    // The reader only makes sure that chatId is there and is an integer; 0 and negative values get
    // this far and are stopped before the cloud is called.
    if (query.chat_id <= 0) co_return json_reply(400, fail_json("chatId required"));
    auto names = co_await client->list_branch_names(query.chat_id);
    if (!names) {
        TLOG_WARN(kExtrasTarget, "list_branch_names failed", {"error", names.error().display()});
        co_return seed_remote_reply(names.error(), "chat.branch_names_failed");
    }
    json::Value reply = json::Value::object();
    reply["branches"] = branch_names_to_json(*names);
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> branch_detail(StateRef state, http::Request&, BranchDetailQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    // A blank name is passed on as absent, the same as one not given, while "  draft " is sent as
    // "draft".
    std::optional<std::string> name;
    if (query.name) {
        std::string_view t = text::trim_white_space(*query.name);
        if (!t.empty()) name = std::string(t);
    }
    const std::optional<std::int64_t> folder_id = query.folder_id;
    auto detail = co_await client->get_branch_detail(query.chat_id, name, folder_id);
    if (!detail) {
        TLOG_WARN(kExtrasTarget, "get_branch_detail failed", {"error", detail.error().display()},
                  {"chat_id", query.chat_id});
        co_return seed_remote_reply(detail.error(), "chat.branch_detail_failed");
    }
    co_return json_reply(200, json::to_value(*detail));
}

asio::awaitable<http::Response> branch_delete(StateRef state, http::Request&, BranchKeyQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    // Both ids are needed to name a branch: chatId 7 with branchId 0 is answered 400 and nothing
    // is deleted.
    if (query.chat_id <= 0 || query.branch_id <= 0) co_return json_reply(400, fail_json("chatId/branchId required"));
    auto done = co_await client->delete_branch(query.chat_id, query.branch_id);
    if (!done) co_return seed_remote_reply(done.error(), "chat.branch_delete_failed");
    co_return json_reply(200, extras_success_reply());
}

// Takes the raw JSON instead of a record, so a body such as {"chatId":"7"} reaches
// read_rename_body and gets this route's own 400 text.
asio::awaitable<http::Response> branch_rename(StateRef state, http::Request&, json::Value body) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    RenameInput in = read_rename_body(body);
    if (!rename_input_valid(in)) co_return json_reply(400, fail_json("chatId/branchId/name required"));
    auto done = co_await client->rename_branch(in.chat_id, in.branch_id, std::move(in.name));
    if (!done) co_return seed_remote_reply(done.error(), "chat.branch_rename_failed");
    co_return json_reply(200, extras_success_reply());
}

asio::awaitable<http::Response> message_status(StateRef state, http::Request&, MessageIdQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    if (query.message_id <= 0) co_return json_reply(400, fail_json("messageId required"));
    auto status = co_await client->get_message_status(query.message_id);
    if (!status) {
        TLOG_WARN(kExtrasTarget, "get_message_status failed", {"error", status.error().display()});
        co_return seed_remote_reply(status.error(), "chat.message_status_failed");
    }
    co_return json_reply(200, message_status_reply(*status));
}

asio::awaitable<http::Response> message_reasoned_content(StateRef state, http::Request&, ReasonedContentQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    if (query.id <= 0) co_return json_reply(400, fail_json("id required"));
    auto content = co_await client->get_message_reasoned_content(query.id);
    if (!content) {
        TLOG_WARN(kExtrasTarget, "get_message_reasoned_content failed", {"error", content.error().display()});
        co_return seed_remote_reply(content.error(), "chat.reasoned_content_failed");
    }
    json::Value reply = json::Value::object();
    // A message without reasoned content is still a 200, with null; an empty text stays "", so a
    // client can tell the two apart.
    reply["value"] = content->value ? json::Value(*content->value) : json::Value(nullptr);
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> chat_folders(StateRef state, http::Request&, FolderListQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    // The query asks for folders only, yet folders_reply checks the type of each reference again,
    // so the reply does not depend on the cloud honouring that filter.
    const seed::FolderReferenceListQuery q = normalize_folder_query(query);
    auto page = co_await client->list_folder_references(q);
    if (!page) co_return seed_remote_reply(page.error(), "chat.folders_failed");
    co_return json_reply(200, folders_reply(*page));
}

}  // namespace tavik::api
