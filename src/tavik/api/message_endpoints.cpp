/*
 * Serves the message routes of a chat: reading a branch's turns, picking a message for a node, and
 * fixed or echoed answers for regen, branch and fork. The two routes that reach the cloud first
 * obtain a client and pass its ready error response on when there is none. The list route settles
 * a BranchChoice through paired wants_/apply_ functions, so the decision to look up branch names
 * stays apart from the awaited call and can be tested without it. Body readers turn unreadable
 * members into values the handlers then reject or echo.
 */
#include "tavik/api/message_endpoints.hpp"

#include <algorithm>

#include "tavik/api/chat_common.hpp"
#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMessageTarget = "tavik::http::message";

// The regen test compares this text word for word, so a new wording has to be made in both places.
constexpr std::string_view kRegenNote =
    "Regen request acknowledged; actual dispatch via POST /api/chat/stream with regenNodeId field";

}  // namespace

std::uint32_t message_list_size(std::optional<std::uint32_t> size) {
    return std::clamp<std::uint32_t>(size.value_or(50), 1, 100);
}

// Ids below 1 are left out: 0 asks for the default branch instead, and a negative id gets no
// lookup at all.
bool wants_name_of_branch_id(const BranchChoice& c) { return !c.name && c.branch_id >= 1; }

void apply_name_of_branch_id(BranchChoice& c, const std::vector<records::ChatBranchName>& branches) {
    // The first branch with the id wins. Without a match the choice is left alone: id 12 against
    // branches 10 and 11 keeps its id and still has no name.
    for (const auto& b : branches)
        if (b.id == c.branch_id) {
            c.name = b.name;
            return;
        }
}

bool wants_default_branch(const BranchChoice& c) { return c.branch_id == 0; }

void apply_default_branch(BranchChoice& c, const std::vector<records::ChatBranchName>& branches) {
    const records::ChatBranchName* b = default_branch(branches);
    // With no branch to fall back on, as for an empty list, the id stays 0 and the name stays as
    // the caller gave it.
    if (!b) return;
    c.branch_id = b->id;
    // A given name outranks the default branch's: name "dev" with id 0, where "main" has id 11,
    // ends as "dev" with id 11.
    if (!c.name) c.name = b->name;
}

PickInput read_pick_body(const json::Value& body) {
    PickInput in;
    // 0 lies below the range pick_node_message accepts, so a missing or non-integer nodeId ends in
    // its 400 reply.
    in.node_id = json::integer_member(body, "nodeId").value_or(0);
    // An unreadable message id must become -1 and not 0, because 0 is a valid request to clear the
    // pick. Text is tried only when the member is no JSON integer, so both 7 and "7" give 7.
    if (auto id = json::integer_member(body, "messageId")) {
        in.message_id = *id;
    } else if (body.is_object()) {
        auto it = body.find("messageId");
        if (it != body.end() && it->is_string())
            in.message_id = parse_signed_decimal(it->get_ref<const std::string&>()).value_or(-1);
    }
    return in;
}

json::Value regen_reply(const json::Value& body) {
    // sessionId is consulted whenever chatId does not read as an integer, not just when it is
    // absent: chatId 2.5 with sessionId 9 gives 9.
    auto chat_id = json::integer_member(body, "chatId");
    if (!chat_id) chat_id = json::integer_member(body, "sessionId");
    json::Value models = json::Value::array();
    if (body.is_object())
        if (auto it = body.find("models"); it != body.end() && it->is_array())
            for (const auto& m : *it)
                if (m.is_string()) models.push_back(m);
    json::Value reply = json::Value::object();
    reply["chatId"] = chat_id.value_or(0);
    reply["models"] = std::move(models);
    reply["nodeId"] = json::integer_member(body, "nodeId").value_or(0);
    reply["note"] = std::string(kRegenNote);
    reply["success"] = true;
    return reply;
}

asio::awaitable<http::Response> list_messages(StateRef state, http::Request&, MessageListQuery query) {
    std::optional<std::int64_t> chat = query.chat_id ? parse_signed_decimal(*query.chat_id) : std::nullopt;
    // Absent, unreadable, zero and negative ids all get the same reply; the code below can count
    // on a positive chat id.
    if (!chat || *chat < 1) co_return json_reply(400, fail_json("chatId required"));
    const std::int64_t chat_id = *chat;
    BranchChoice choice;
    // A branchId that does not parse turns into 0 and is thus treated like an absent one, which
    // selects the default branch.
    if (query.branch_id) choice.branch_id = parse_signed_decimal(*query.branch_id).value_or(0);
    const std::uint32_t size = message_list_size(query.size);
    const std::optional<std::int64_t> latest_sequence = query.latest_sequence;

    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());

    if (query.name) {
        std::string_view t = text::trim_white_space(*query.name);
        // A name made only of white space counts as absent, so the lookups below may still supply
        // one.
        if (!t.empty()) choice.name = std::string(t);
    }
    // At most one of the two lookups runs per request: this one needs an id of 1 or more and never
    // changes it, the other needs exactly 0. A failure here is logged and the list goes on without
    // a name.
    if (wants_name_of_branch_id(choice)) {
        auto names = co_await client->list_branch_names(chat_id);
        if (names)
            apply_name_of_branch_id(choice, *names);
        else
            TLOG_WARN(kMessageTarget, "list_branch_names failed during message list",
                      {"error", names.error().display()}, {"chat_id", chat_id});
    }
    if (wants_default_branch(choice)) {
        // A failed or empty lookup leaves the choice as it is: the cloud then picks from the chat.
        auto names = co_await client->list_branch_names(chat_id);
        if (names) apply_default_branch(choice, *names);
    }

    // Only the name selects the branch in this call; the branch id goes no further than the log
    // and the reply.
    auto nodes = co_await client->list_branch_messages(chat_id, choice.name, latest_sequence, size);
    if (!nodes) {
        TLOG_WARN(kMessageTarget, "list_branch_messages failed", {"error", nodes.error().display()},
                  {"chat_id", chat_id}, {"branch_id", choice.branch_id});
        co_return seed_failure_reply(nodes.error());
    }
    json::Value reply = json::Value::object();
    reply["branchId"] = choice.branch_id;
    reply["chatId"] = chat_id;
    reply["nodes"] = message_items_to_json(*nodes);
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> pick_node_message(StateRef state, http::Request&, json::Value body) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    const PickInput in = read_pick_body(body);
    // Message id 0 has to pass this check, as it clears the pick; -1 from read_pick_body stops
    // here.
    if (in.node_id < 1 || in.message_id < 0)
        co_return json_reply(400, fail_json("nodeId required (>0); messageId required (>=0, 0=unpick)"));
    auto done = co_await client->pick_message(in.node_id, in.message_id);
    if (!done) {
        TLOG_WARN(kMessageTarget, "pick_message failed", {"error", done.error().display()}, {"node_id", in.node_id},
                  {"message_id", in.message_id});
        co_return seed_failure_reply(done.error());
    }
    json::Value reply = json::Value::object();
    reply["messageId"] = in.message_id;
    reply["nodeId"] = in.node_id;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> acknowledge_regen(StateRef, http::Request&, json::Value body) {
    // The typed reads in the log call below rely on regen_reply always setting chatId and nodeId
    // to integers and models to an array.
    json::Value reply = regen_reply(body);
    TLOG_INFO(kMessageTarget, "Regen acknowledged (dispatch via SSE regenNodeId)",
              {"chat_id", reply["chatId"].get<std::int64_t>()}, {"node_id", reply["nodeId"].get<std::int64_t>()},
              {"models_count", reply["models"].size()});
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> create_branch(StateRef, http::Request&, json::Value) {
    co_return json_reply(410, fail_json("create_branch 已废弃：分支在 SSE 首轮或 /api/chats/fork 时隐式创建"));
}

asio::awaitable<http::Response> fork_branch(StateRef, http::Request&, json::Value) {
    co_return json_reply(501,
                         fail_json("fork_branch 未接入 seed 后端；chat-tui 请在发首轮时指定 branch name 实现分支"));
}

}  // namespace tavik::api
