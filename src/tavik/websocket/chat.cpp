/*
 * Turns one chat message from a client into a recorded turn and one completion request per chosen
 * model. handle_chat_message first makes a message id for each model, then records the turn under
 * the memory lock, announces it to listeners as frames, brings the link up and sends the requests.
 * The ids tie these steps together: placeholder, frames and registered request carry the same one.
 * Replies are not awaited here. Apart from a failed memory step, failures go out as error frames
 * and the function still returns success.
 */
#include "tavik/websocket/chat.hpp"

#include <optional>
#include <utility>

#include "tavik/api/common/reply_builders.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/link/online.hpp"
#include "tavik/log/log.hpp"
#include "tavik/memory/memory.hpp"
#include "tavik/seed/frames.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/seed/request_id.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/websocket/handler.hpp"

namespace tavik::websocket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChatTarget = "tavik::websocket::handler";
constexpr std::size_t kTitleCodePoints = 40;

void publish_chat_frame(const async::BroadcastSender& events, const json::Value& frame) {
    (void)events.send(json::write_compact(frame));  // nobody listening: the frame is dropped
}

// One answer to be written: a model and the id its message will have. A model named twice gets two
// slots with different ids, so the answers stay apart.
struct ModelSlot {
    std::string model_id;
    memory::Uuid message_id;
};

// What the memory step leaves for the frames and the requests.
struct RecordedTurn {
    // Unset when an answer is regenerated or the content is empty, as no user message is added
    // then.
    std::optional<std::pair<std::uint64_t, memory::Uuid>> user;  // node and message
    // The assistant node that holds one placeholder per model.
    std::uint64_t node_id = 0;
    std::vector<seed::LinkChatMessage> context;
};

// Steps that run under the memory's one lock; nothing in here waits.
Result<RecordedTurn> record_turn(memory::ConversationMemory& store, std::uint64_t session_id, std::uint64_t branch_id,
                                 const std::string& content, std::optional<std::uint64_t> regen_node_id,
                                 const std::vector<ModelSlot>& slots) {
    memory::Conversation* conv = session_id != 0 ? store.get(session_id) : nullptr;
    // A new conversation serves this turn alone; the frames still carry the id as sent.
    if (!conv) conv = store.get(store.create(first_code_points(content, kTitleCodePoints)));

    RecordedTurn turn;
    // Regenerating answers a question already on the branch, so the content sent along is not
    // added again.
    if (!regen_node_id && !content.empty()) {
        const std::uint64_t user_node = conv->append(branch_id, memory::Role::User);
        memory::MemoryMessage message = memory::MemoryMessage::make(memory::Role::User, content, branch_id, user_node);
        // The id is copied first because the message is moved away on the next line.
        const memory::Uuid message_id = message.id;
        TRY(conv->add_message(user_node, std::move(message)));
        conv->node(user_node)->picked_message_id = message_id;
        turn.user.emplace(user_node, message_id);
    }
    // An unknown regen id is no error: the turn then gets a new assistant node, still without a
    // user message.
    if (regen_node_id && conv->node(*regen_node_id))
        turn.node_id = *regen_node_id;
    else
        turn.node_id = conv->append(branch_id, memory::Role::Assistant);
    for (const ModelSlot& slot : slots) {
        memory::MemoryMessage placeholder = memory::MemoryMessage::make(memory::Role::Assistant, "", branch_id,
                                                                        turn.node_id, slot.model_id);
        // The id given by make is replaced by the slot's, under which the frames and the request
        // will refer to this message.
        placeholder.id = slot.message_id;
        TRY(conv->add_message(turn.node_id, std::move(placeholder)));
    }
    // The context is read after the placeholders are in, so the turn's own node has to be taken
    // out. That drops the empty placeholders and, when regenerating, the node's earlier answers,
    // so a model does not see what it is asked to write anew.
    std::vector<const memory::MemoryMessage*> context = conv->context(branch_id);
    std::erase_if(context, [&](const memory::MemoryMessage* m) { return m->node_id == turn.node_id; });
    memory::ChatRequest request = memory::build_chat_request({}, std::move(context));
    // The context list points into the store, so the texts are put into the turn here, while the
    // lock is still held.
    for (memory::ChatRequestMessage& m : request.context_messages)
        turn.context.push_back({std::move(m.role), std::move(m.content), std::nullopt, std::nullopt});
    return turn;
}

// Gives no value rather than an empty list, both without a tool registry and with an empty one.
std::optional<std::vector<seed::LinkToolDefinition>> link_tools(const state::AppState& state) {
    if (!state.tools()) return std::nullopt;
    std::vector<seed::LinkToolDefinition> tools;
    for (registry::ToolDefinition& def : state.tools()->list())
        tools.push_back({std::move(def.name), std::move(def.description), std::move(def.parameters)});
    if (tools.empty()) return std::nullopt;
    return tools;
}

}  // namespace

// A usable "models" array wins over "model". Entries that are empty or not strings are skipped,
// and duplicates stay: ["a", "", 3, "a"] gives a, a. If nothing is left, "model" is taken, then
// "default", so the result holds at least one name and the turn at least one slot.
std::vector<std::string> models_from_request(const json::Value& message) {
    std::vector<std::string> models;
    if (message.is_object()) {
        auto it = message.find("models");
        if (it != message.end() && it->is_array())
            for (const json::Value& m : *it)
                if (m.is_string() && !m.get_ref<const std::string&>().empty()) models.push_back(m.get<std::string>());
    }
    if (models.empty()) {
        std::string model = string_member(message, "model").value_or("");
        models.push_back(model.empty() ? std::string("default") : std::move(model));
    }
    return models;
}

// Counts UTF-8 characters, not bytes, so the cut never splits one. With "héllo" and a count of 2,
// the bytes h, C3 and A9 pass, and the l at index 3 would begin a third character, so 3 bytes are
// returned. A shorter text comes back whole.
std::string first_code_points(const std::string& text, std::size_t count) {
    std::size_t end = 0, seen = 0;
    for (; end < text.size(); ++end) {
        // A byte that does not continue a character begins the next one.
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
    }
    return text.substr(0, end);
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> handle_chat_message(const json::Value& message, const async::BroadcastSender& events,
                                                  const std::shared_ptr<state::AppState>& state,
                                                  const std::shared_ptr<link::LinkState>& link) {
    // Without a session id the turn uses 0, which record_turn answers with a new conversation.
    // Without a branch id it uses 1.
    const std::uint64_t session_id = unsigned_member(message, "session_id").value_or(0);
    const std::uint64_t branch_id = unsigned_member(message, "branch_id").value_or(1);
    const std::string content = string_member(message, "content").value_or("");
    const std::optional<std::uint64_t> regen_node_id = unsigned_member(message, "regen_node_id");
    std::vector<ModelSlot> slots;
    for (std::string& model : models_from_request(message)) slots.push_back({std::move(model), memory::Uuid::v4()});
    TLOG_INFO(kChatTarget, "Processing chat message (multi-model dispatch)", {"session_id", session_id},
              {"branch_id", branch_id}, {"models_count", slots.size()}, {"content_len", content.size()},
              {"regen_node_id", regen_node_id ? fmt::format("{}", *regen_node_id) : std::string("none")});

    // The lock is held for this look only. The client may go away during the waits that follow, so
    // it is tested again before sending.
    bool signed_in = false;
    {
        auto client = co_await state->seed_client()->lock();
        signed_in = static_cast<bool>(*client);
    }
    // Refused before the memory is touched, so no conversation or placeholder is left behind.
    // There is no node yet, and the frame names the session alone.
    if (!signed_in) {
        TLOG_ERROR(kChatTarget, "Seed client not connected");
        publish_chat_frame(
            events,
            json::Value{{"type", "error"}, {"session_id", session_id}, {"message", "Seed server not connected"}});
        co_return Result<void>{};
    }

    // An error from the memory step leaves the function here, before a frame has gone out.
    CO_TRY_LET(RecordedTurn turn, state->memory().with([&](memory::ConversationMemory& store) {
        return record_turn(store, session_id, branch_id, content, regen_node_id, slots);
    }));
    const std::uint64_t node_id = turn.node_id;

    if (turn.user)
        publish_chat_frame(events, json::Value{{"type", "user_appended"},
                                               {"session_id", session_id},
                                               {"branch_id", branch_id},
                                               {"node_id", turn.user->first},
                                               {"message_id", turn.user->second.to_string()},
                                               {"content", content}});
    // Pairs follow the order of the slots, which is also the order in which the requests are sent.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const ModelSlot& slot : slots) pairs.emplace_back(slot.model_id, slot.message_id.to_string());
    // Sent after the user's message, so listeners learn of the question before its answers.
    // "regen" repeats what was asked for, even if an unknown node id led to a new node.
    publish_chat_frame(events, json::Value{{"type", "node_created"},
                                           {"session_id", session_id},
                                           {"branch_id", branch_id},
                                           {"node_id", node_id},
                                           {"role", "assistant"},
                                           {"messages", api::chat_models_to_json(pairs)},
                                           {"regen", regen_node_id.has_value()}});
    publish_chat_frame(
        events,
        json::Value{{"type", "status"}, {"session_id", session_id}, {"node_id", node_id}, {"status", "thinking"}});

    // An empty context is passed as no value, for example when a new conversation starts with
    // empty content.
    std::optional<std::vector<seed::LinkChatMessage>> context;
    if (!turn.context.empty()) context = std::move(turn.context);
    const std::optional<std::vector<seed::LinkToolDefinition>> tools = link_tools(*state);

    // Both callers come after the turn was recorded and announced, so this error names the node
    // that listeners already know.
    auto offline = [&](const std::string& reason) {
        TLOG_ERROR(kChatTarget, "ensure_seed_online failed before chat_completion", {"error", reason});
        publish_chat_frame(events, json::Value{{"type", "error"},
                                               {"session_id", session_id},
                                               {"node_id", node_id},
                                               {"message", "seed offline: " + reason}});
    };
    // Runs after the frames, so listeners see "thinking" while the link is still coming up.
    if (auto online = co_await link::ensure_seed_online(state, link); !online) {
        offline(online.error().chain_text());
        co_return Result<void>{};
    }

    // Held across every send: the turn's requests reach the link together, and a cancel of the
    // node waits until all of them are registered.
    auto client = co_await state->seed_client()->lock();
    if (!*client) {
        // Signed out since the link came up: nothing was sent, so nothing is registered.
        offline("seed client not initialized (not logged in)");
        co_return Result<void>{};
    }
    for (const ModelSlot& slot : slots) {
        // Each model gets its own request id, which leads a reply back to its slot.
        const std::string request_id = seed::new_request_id();
        // Registered before the send, because a reply could arrive before this coroutine resumes
        // and would then find no entry.
        state->register_chat_request(request_id, {slot.model_id, session_id, branch_id, node_id, slot.message_id});
        // Context and tools are copied into each request, not moved, as the next model needs them
        // too.
        seed::ChatCompletionReq request{request_id, session_id, slot.model_id, {}, context, tools, true};
        seed::WsInboundMessage frame = seed::RequestFrame{std::move(request)};
        auto sending = (*client)->send(std::move(frame));
        auto sent = co_await std::move(sending);
        if (sent) {
            TLOG_INFO(kChatTarget, "Chat completion request sent", {"request_id", request_id}, {"model", slot.model_id},
                      {"message_id", slot.message_id.to_string()});
            continue;
        }
        // A failed send concerns this model alone, and the loop goes on with the next. The frame
        // therefore carries the message id and the model besides the node.
        const std::string reason = sent.error().display();
        TLOG_ERROR(kChatTarget, "Failed to send chat_completion to seed", {"error", reason}, {"model", slot.model_id});
        (void)state->take_chat_request(request_id);  // the reply will never come: nobody waits for it
        publish_chat_frame(events, json::Value{{"type", "error"},
                                               {"session_id", session_id},
                                               {"node_id", node_id},
                                               {"message_id", slot.message_id.to_string()},
                                               {"model_id", slot.model_id},
                                               {"message", "Failed to send request: " + reason}});
    }
    co_return Result<void>{};
}
#pragma GCC diagnostic pop

}  // namespace tavik::websocket
