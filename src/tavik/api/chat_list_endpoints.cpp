/*
 * Serves the chat list and the chat detail by checking the local request, asking the cloud through
 * the signed-in client and reshaping its answer as JSON. The query rules and reply shapes are
 * plain functions that await nothing, so they can be tested without a server; the coroutines
 * around them add the sign-in check, the cloud calls and the logs. A failure that ends a request
 * leaves early with a finished reply, so later steps work on values known to be present. The
 * create and delete routes only answer that they are retired.
 */
#include "tavik/api/chat_list_endpoints.hpp"

#include <algorithm>
#include <limits>

#include "tavik/api/chat_common.hpp"
#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/log/log.hpp"
#include "tavik/records/folder_listing.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHttpTarget = "tavik::http";
constexpr std::string_view kChatListTarget = "tavik::http::chat_list";

// Leaves every byte outside a to z as it is, whatever the locale, so multi-byte UTF-8 text passes
// through unbroken.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string debug_pinned(const std::optional<bool>& v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

std::expected<seed::ChatFolderReferenceQuery, std::string> normalize_chat_list_query(const ChatListQuery& q) {
    seed::ChatFolderReferenceQuery out;
    out.folder_id = q.folder_id.value_or(0);
    out.name = text::trim_white_space_or_none(q.name);
    out.pinned = q.pinned;
    // The check runs on the upper-cased copy, but the error quotes the trimmed text in its own
    // case. Text that trims to nothing skips the block and leaves order_by unset.
    if (auto order = text::trim_white_space_or_none(q.order_by)) {
        std::string upper = ascii_upper(*order);
        if (upper != "DEFAULT" && upper != "EARLIEST")
            return std::unexpected("orderBy must be DEFAULT or EARLIEST, got " + *order);
        out.order_by = std::move(upper);
    }
    // The template argument is spelled out because value_or gives an unsigned value and the
    // literal is an int, from which no single type could be deduced.
    out.page = std::max<std::uint32_t>(q.page.value_or(1), 1);
    out.size = std::clamp<std::uint32_t>(q.size.value_or(50), 1, 200);
    return out;
}

json::Value chat_list_reply(const records::SpringPage<records::FolderReference>& page) {
    // One pass per array, each with its own converter; an entry for which a converter gives
    // nothing is left out of that array. Either array can therefore be shorter than the page,
    // while total comes from the page itself and not from what was kept.
    json::Value items = json::Value::array();
    json::Value chats = json::Value::array();
    for (const auto& ref : page.content)
        if (auto item = records::list_item_to_json(ref)) items.push_back(std::move(*item));
    for (const auto& ref : page.content)
        if (auto chat = records::chat_entry_to_json(ref)) chats.push_back(std::move(*chat));
    json::Value reply = json::Value::object();
    reply["chats"] = std::move(chats);
    reply["items"] = std::move(items);
    reply["total"] = page.total_elements;
    put_page_members(reply, page);
    return reply;
}

json::Value chat_detail_reply(std::int64_t chat_id, const std::vector<records::ChatBranchName>& branches,
                              const std::optional<records::ChatBranchDetailVo>& detail) {
    // The counts come from the cloud: their sum is taken wide enough never to overflow and
    // then held within the bounds of the reply's integer.
    __int128 sum = 0;
    // Bounded once after the loop, not at each step: counts of max, 1 and -5 give max - 4, where
    // bounding at each step would give max - 5.
    for (const auto& b : branches) sum += b.message_count;
    const auto messages = static_cast<std::int64_t>(
        std::clamp<__int128>(sum, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
    const records::ChatBranchName* main = default_branch(branches);
    json::Value reply = json::Value::object();
    reply["branchDetail"] = detail ? json::to_value(*detail) : json::Value(nullptr);
    reply["branches"] = chat_list_to_json(branches);
    reply["defaultBranchId"] = main ? main->id : 0;
    reply["id"] = chat_id;
    reply["messageCount"] = messages;
    reply["title"] = "";
    return reply;
}

asio::awaitable<http::Response> list_chats(StateRef state, http::Request&, ChatListQuery query) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    auto normalized = normalize_chat_list_query(query);
    if (!normalized) co_return json_reply(400, fail_json_owned(std::move(normalized.error())));
    // Refers to the value inside normalized, which lives in the coroutine frame and so outlasts
    // the await below.
    const seed::ChatFolderReferenceQuery& q = *normalized;
    TLOG_INFO(kHttpTarget, "GET /api/chats/list", {"folder_id", q.folder_id}, {"name", text::debug_option(q.name)},
              {"pinned", debug_pinned(q.pinned)}, {"order_by", text::debug_option(q.order_by)}, {"page", q.page},
              {"size", q.size});
    auto page = co_await client->list_chat_folder_references(q);
    if (!page) {
        TLOG_WARN(kChatListTarget, "list_chat_folder_references failed", {"error", page.error().display()});
        co_return seed_failure_reply(page.error());
    }
    json::Value reply = chat_list_reply(*page);
    TLOG_INFO(kHttpTarget, "GET /api/chats/list ok", {"items_len", reply["items"].size()},
              {"total_elements", page->total_elements}, {"total_pages", page->total_pages}, {"first", page->first},
              {"last", page->last});
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> get_chat_detail(StateRef state, http::Request&, IdQuery query) {
    // Absent and unparsable ids both end as an empty optional, and 0 or a negative number is
    // refused along with them.
    std::optional<std::int64_t> id = query.id ? parse_signed_decimal(*query.id) : std::nullopt;
    if (!id || *id < 1) co_return json_reply(400, fail_json("id required"));
    const std::int64_t chat_id = *id;
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());

    // The detail needs nothing from this answer, but the calls run one after the other, so a
    // failure here ends the request before the second is made.
    auto branches = co_await client->list_branch_names(chat_id);
    if (!branches) {
        TLOG_WARN(kChatListTarget, "list_branch_names failed", {"error", branches.error().display()},
                  {"chat_id", chat_id});
        co_return seed_failure_reply(branches.error());
    }
    // No branch name: the cloud picks the branch whose parameters it reports.
    const std::optional<std::string> no_name;
    const std::optional<std::int64_t> no_folder;
    auto detail = co_await client->get_branch_detail(chat_id, no_name, no_folder);
    std::optional<records::ChatBranchDetailVo> shown;
    if (detail)
        shown = std::move(*detail);
    else
        TLOG_WARN(kChatListTarget, "get_branch_detail failed; UI 会使用默认参数", {"error", detail.error().display()},
                  {"chat_id", chat_id});
    co_return json_reply(200, chat_detail_reply(chat_id, *branches, shown));
}

// Neither retired route checks the sign-in or looks at its input, so a signed-out caller gets the
// same 410.
asio::awaitable<http::Response> create_chat(StateRef, http::Request&, json::Value) {
    co_return json_reply(410, fail_json("create_chat 已废弃：请直接 POST /api/chat/stream 发首轮消息隐式创建会话"));
}

asio::awaitable<http::Response> delete_chat(StateRef, http::Request&, IdQuery) {
    co_return json_reply(410, fail_json("delete_chat 已废弃"));
}

}  // namespace tavik::api
