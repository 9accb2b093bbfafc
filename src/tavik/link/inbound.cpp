/*
 * Turns each decoded frame into compact JSON texts for local listeners. handle_message is the
 * entry; messages held for a heartbeat and live frames end in the same handlers or the same event
 * shapes. Chat replies are matched to a registered request through the app state: a chunk looks
 * the request up, a done or an error takes it out, and any change to the conversation memory comes
 * before the broadcast. A response goes first to a matching subscriber, which may have to wait for
 * room, and then to everyone. The weak pointers are locked anew in each call, and steps that need
 * an owner that has gone are skipped.
 */
#include "tavik/link/inbound.hpp"

#include <fmt/format.h>

#include "tavik/json/writer.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

namespace {

// Target of the log lines here, except the one for an answered approval, which goes out under
// "tavik::state".
constexpr std::string_view kHandlerTarget = "tavik::seed::handler";

// A missing text becomes an explicit null, so the member is still there: a chunk without a finish
// reason gives "finish_reason":null.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

template <class T>
json::Value number_or_null(const std::optional<T>& n) {
    // The test is on the optional and not on the number in it, so a count of 0 stays 0 and only a
    // missing one becomes null.
    return n ? json::Value(*n) : json::Value();
}

// The members that a registered chat request adds to its events.
void add_context(json::Value& event, const state::ChatRequestContext& ctx) {
    event["session_id"] = ctx.session_id;
    event["branch_id"] = ctx.branch_id;
    event["node_id"] = ctx.node_id;
    // This is the local id, in text form. The cloud's numeric id for the same reply goes under
    // "server_message_id" in chat_done, so the two do not collide.
    event["message_id"] = ctx.message_id.to_string();
    event["model_id"] = ctx.model_id;
}

// Speaks of the node as a whole, so it names no message or model. Callers send it only when the
// request they took was the last one open on the node: of two requests, the first to end sends
// none and the second sends it.
json::Value node_done(const state::ChatRequestContext& ctx, std::string_view reason) {
    return json::Value{{"type", "node_done"},
                       {"session_id", ctx.session_id},
                       {"branch_id", ctx.branch_id},
                       {"node_id", ctx.node_id},
                       {"reason", reason}};
}

// The pointer leads into the conversation's own messages, so callers use it only inside the memory
// callback that lent them the conversation. An unknown id gives null, and the callers then leave
// the messages alone.
memory::MemoryMessage* find_message(memory::Conversation& conv, const memory::Uuid& id) {
    for (auto& m : conv.messages)
        if (m.id == id) return &m;
    return nullptr;
}

}  // namespace

SeedHandler::SeedHandler(std::optional<seed::RelayEncryptor> encryptor, async::BroadcastSender events,
                         std::weak_ptr<state::AppState> state, std::weak_ptr<LinkState> link)
    : encryptor_(std::move(encryptor)), events_(std::move(events)), state_(std::move(state)), link_(std::move(link)) {}

// Each event is written out once, here, however many listeners there are.
void SeedHandler::broadcast(const json::Value& message) const {
    // Nobody listening is no failure: the message is meant only for clients connected now.
    (void)events_.send(json::write_compact(message));
}

// The message comes by value so that the branches can move its parts out. Only a response can
// suspend; the other branches run straight through. An alternative with no branch is ignored.
asio::awaitable<void> SeedHandler::handle_message(seed::WsOutboundMessage message) {
    if (auto* pong = std::get_if<seed::PongFrame>(&message)) {
        TLOG_DEBUG(kHandlerTarget, "PONG received", {"next_interval", pong->next_interval},
                   {"messages_count", pong->messages.size()});
        // Handled in list order without suspending, so the broadcasts keep the order in which the
        // cloud held the messages. The types are compared exactly: "relay" in lower case counts as
        // unknown, and the loop goes on with the next one.
        for (seed::PendingMessage& held : pong->messages) {
            if (held.type == "RELAY") {
                handle_offline_relay(std::move(held));
            } else if (held.type == "SYSTEM") {
                // A held notice is still raw JSON, unlike a live SystemFrame, and has to be
                // converted first. One that does not convert, such as an event named "bogus", is
                // skipped and nothing is logged here.
                auto payload = json::from_value<seed::SystemPayload>(held.payload);
                if (payload) handle_system(*payload);
            } else {
                TLOG_DEBUG(kHandlerTarget, "Unknown offline message type", {"msg_type", held.type});
            }
        }
    } else if (auto* response = std::get_if<seed::ResponseFrame>(&message)) {
        // Awaited rather than spawned: the call ends only once the response is queued and
        // broadcast, which keeps the chunks of one reply in order.
        co_await handle_response(std::move(response->request_id), std::move(response->payload));
    } else if (auto* relay = std::get_if<seed::IncomingRelayFrame>(&message)) {
        handle_live_relay(std::move(*relay));
    } else if (auto* system = std::get_if<seed::SystemFrame>(&message)) {
        handle_system(system->payload);
    }
}

std::optional<json::Value> SeedHandler::open_relay_payload(json::Value payload, bool encrypted, bool flagged,
                                                           std::string_view warning) const {
    // Only a text can hold ciphertext. Another value, such as {"a":1}, passes unchanged when it is
    // not flagged and is dropped when it is, with or without a key.
    if (!payload.is_string()) {
        if (!flagged) return payload;
        TLOG_WARN(kHandlerTarget, warning, {"error", "encrypted RELAY payload is not a text"});
        return std::nullopt;
    }
    // Texts come here even when they are not marked encrypted. With a key, a plain live "hello"
    // therefore fails to open and is dropped; without one, the same text comes back as it is. The
    // null pointer says that there is no key.
    auto plain = seed::decrypt_relay_payload(encryptor_ ? &*encryptor_ : nullptr, payload.get_ref<const std::string&>(),
                                             encrypted);
    if (!plain) {
        TLOG_WARN(kHandlerTarget, warning, {"error", plain.error()});
        // Without a key the text goes on as it came (the user is told to sync the key); with one,
        // a payload that does not open is not the sender's and goes no further.
        if (encryptor_) return std::nullopt;
        return payload;
    }
    // Listeners get a value rather than JSON inside a string: the text {"b":2} becomes an object,
    // while hi, which does not parse, becomes {"decrypted":"hi"}. The text is moved only after
    // parsing has failed.
    if (auto parsed = json::parse_value(*plain)) return std::move(*parsed);
    return json::Value{{"decrypted", std::move(*plain)}};
}

void SeedHandler::handle_live_relay(seed::IncomingRelayFrame frame) {
    TLOG_DEBUG(kHandlerTarget, "RELAY message received", {"from_client_type", frame.from_client_type},
               {"from_device_id", frame.from_device_id}, {"encrypted", frame.encrypted});
    // The flag serves twice: it tells decryption what to expect, and it condemns a payload that is
    // not a text.
    auto payload = open_relay_payload(std::move(frame.payload), frame.encrypted, frame.encrypted,
                                      "Failed to decrypt RELAY payload");
    if (!payload) return;
    broadcast(json::Value{{"type", "relay"},
                          {"from_client_type", std::move(frame.from_client_type)},
                          {"from_device_id", std::move(frame.from_device_id)},
                          {"payload", std::move(*payload)}});
}

void SeedHandler::handle_offline_relay(seed::PendingMessage message) {
    // An absent sender field becomes an empty text, not null.
    std::string from_type = message.from_client_type.value_or("");
    std::string from_device = message.from_device_id.value_or("");
    // Held messages carry no flag: every text payload among them counts as encrypted, and any
    // other payload is plain.
    auto payload = open_relay_payload(std::move(message.payload), true, false,
                                      "Failed to decrypt offline RELAY payload");
    // Already logged in open_relay_payload; the held messages after this one are still handled.
    if (!payload) return;
    TLOG_DEBUG(kHandlerTarget, "Processing offline RELAY message", {"from", from_type});
    broadcast(json::Value{{"type", "relay"},
                          {"from_client_type", std::move(from_type)},
                          {"from_device_id", std::move(from_device)},
                          {"payload", std::move(*payload)},
                          {"offline", true}});
}

asio::awaitable<void> SeedHandler::handle_response(std::optional<std::string> request_id,
                                                   seed::ResponsePayload payload) {
    // The link stays locked through the await below, so it cannot be destroyed while the send is
    // suspended. With no request id or no link there is no subscriber to look for, and the
    // response is only broadcast.
    if (const auto link = link_.lock(); link && request_id) {
        // The sender is copied out under the table's lock and the wait for room happens after
        // it, so a subscriber that stops draining stalls only its own deliveries.
        if (auto subscriber = link->event_subscribers().find(*request_id)) {
            // The payload is not moved, because the visit below still reads it. A failed delivery
            // changes nothing there: the response is broadcast all the same.
            const bool delivered = co_await subscriber->send(payload);
            if (delivered) TLOG_DEBUG(kHandlerTarget, "Event routed to subscriber", {"request_id", *request_id});
        }
    }
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            // The choice is made at compile time, so each branch may use members that only its own
            // type has. The last branch takes whatever type is not named above it, and that type
            // must have event and data.
            if constexpr (std::is_same_v<P, seed::ChatChunk>)
                chat_chunk(request_id, p);
            else if constexpr (std::is_same_v<P, seed::ChatCompletionDone>)
                chat_done(request_id, p);
            else if constexpr (std::is_same_v<P, seed::ChatErrorPayload>)
                chat_error(request_id, p);
            else if constexpr (std::is_same_v<P, seed::ApprovalResult>)
                approval_result(p);
            else
                broadcast(json::Value{{"type", "agent_event"},
                                      {"request_id", text_or_null(request_id)},
                                      {"event", p.event},
                                      {"data", p.data}});
        },
        payload);
}

void SeedHandler::chat_chunk(const std::optional<std::string>& request_id, const seed::ChatChunk& chunk) {
    json::Value event{{"type", "chunk"},
                      {"request_id", text_or_null(request_id)},
                      {"delta", chunk.delta},
                      {"finish_reason", text_or_null(chunk.finish_reason)}};
    const auto app = state_.lock();
    std::optional<state::ChatRequestContext> ctx;
    // Copied, not taken: more chunks and the final done or error still have to find the request.
    if (app && request_id) ctx = app->copy_chat_request(*request_id);
    if (ctx) {
        // A context was found only through a live app, so app needs no second check. If the
        // conversation or message is gone, the text is not stored but the event still goes out.
        // Chunks "Hel" and "lo" leave "Hello" in the message.
        app->memory().with([&](memory::ConversationMemory& store) {
            if (memory::Conversation* conv = store.get(ctx->session_id))
                if (memory::MemoryMessage* m = find_message(*conv, ctx->message_id)) m->content += chunk.delta;
        });
        add_context(event, *ctx);
        // Only chunks of a registered request carry a kind; the others go out with neither kind
        // nor context.
        event["kind"] = "content";
    }
    broadcast(event);
}

void SeedHandler::chat_done(const std::optional<std::string>& request_id, const seed::ChatCompletionDone& done) {
    TLOG_INFO(kHandlerTarget, "Chat completion done", {"request_id", done.request_id}, {"message_id", done.message_id},
              {"sync_version", done.sync_version});
    const auto app = state_.lock();
    std::optional<state::TakenChatRequest> taken;
    // Taking removes the request and counts it off its node. A second done with the same id
    // therefore finds nothing, leaves the memory alone and takes the short way out below.
    if (app && request_id) taken = app->take_chat_request(*request_id);
    json::Value event{{"type", "done"},
                      {"request_id", text_or_null(request_id)},
                      {"sync_version", done.sync_version},
                      {"usage", seed::usage_value(done.usage)},
                      {"credit_count", number_or_null(done.credit_count)}};
    if (!taken) {
        // With no local message to name, "message_id" holds the cloud's id here; in the full event
        // below it holds the local one.
        event["message_id"] = done.message_id;
        broadcast(event);
        return;
    }
    const state::ChatRequestContext& ctx = taken->context;
    app->memory().with([&](memory::ConversationMemory& store) {
        // The conversation may have gone while the reply was coming in. The memory is then left as
        // it is, and the events are still sent.
        memory::Conversation* conv = store.get(ctx.session_id);
        if (!conv) return;
        if (memory::MemoryMessage* m = find_message(*conv, ctx.message_id)) m->server_message_id = done.message_id;
        // A reply becomes the node's pick only when it is the node's one candidate.
        if (memory::ConversationNode* node = conv->node(ctx.node_id); node && !node->picked_message_id) {
            // Replies still under way count too: with two models on one node the count is 2, so
            // the first to finish is not picked. A pick already made is kept.
            std::size_t candidates = 0;
            for (const auto& m : conv->messages)
                if (m.node_id == ctx.node_id) ++candidates;
            if (candidates == 1) node->picked_message_id = ctx.message_id;
        }
        // Set even when the message itself was not found in the conversation.
        conv->sync_version = done.sync_version;
    });
    add_context(event, ctx);
    event["server_message_id"] = done.message_id;
    broadcast(event);
    // Sent after the done, so a listener sees the last request end before its node does.
    if (taken->remaining == 0) broadcast(node_done(ctx, "completed"));
}

void SeedHandler::chat_error(const std::optional<std::string>& request_id, const seed::ChatErrorPayload& error) {
    TLOG_WARN(kHandlerTarget, "Chat error from seed", {"request_id", error.request_id}, {"error", error.error});
    const auto app = state_.lock();
    std::optional<state::TakenChatRequest> taken;
    // An error ends a request just as a done does, so one failed model cannot keep its node open.
    // The text received so far stays in the memory.
    if (app && request_id) taken = app->take_chat_request(*request_id);
    json::Value event{{"type", "error"},
                      {"request_id", text_or_null(request_id)},
                      {"error", error.error},
                      {"message", error.message}};
    if (taken) add_context(event, taken->context);
    broadcast(event);
    // The last request to end gives the reason: if one model completes and the other then fails,
    // the node ends with "error".
    if (taken && taken->remaining == 0) broadcast(node_done(taken->context, "error"));
}

void SeedHandler::approval_result(const seed::ApprovalResult& result) {
    TLOG_INFO(kHandlerTarget, "Approval result received", {"approval_id", result.approval_id},
              {"approved", result.approved}, {"resolved_by", result.resolved_by.value_or("")});
    const auto link = link_.lock();
    // take removes the waiter, so the first result decides. A repeated one, or one for an approval
    // nobody here waits for, finds no reply to send and is only broadcast.
    if (auto reply = link ? link->pending_approvals().take(result.approval_id) : std::nullopt) {
        (void)reply->send(result.approved);  // a waiter that has gone away no longer needs it
        TLOG_INFO("tavik::state", "Approval resolved", {"approval_id", result.approval_id},
                  {"approved", result.approved});
    }
    broadcast(json::Value{{"type", "approval_result"},
                          {"approval_id", result.approval_id},
                          {"approved", result.approved},
                          {"resolved_by", text_or_null(result.resolved_by)}});
}

void SeedHandler::handle_system(const seed::SystemPayload& payload) {
    // These notices only inform: no branch answers a waiter or touches the memory, not even for an
    // approval resolved elsewhere.
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, seed::SessionUpdated>) {
                TLOG_INFO(kHandlerTarget, "Session updated notification (UI only)", {"session_id", p.session_id},
                          {"sync_version", p.sync_version}, {"updated_by", p.updated_by});
                // Session 5 at version 7 reads "Session 5 updated (v7)"; the same values go into
                // data as separate members for clients that need more than the sentence.
                broadcast(json::Value{
                    {"type", "notification"},
                    {"level", "info"},
                    {"message", fmt::format("Session {} updated (v{})", p.session_id, p.sync_version)},
                    {"event", "session_updated"},
                    {"data",
                     {{"session_id", p.session_id}, {"sync_version", p.sync_version}, {"updated_by", p.updated_by}}}});
            } else if constexpr (std::is_same_v<P, seed::ApprovalRequested>) {
                TLOG_INFO(kHandlerTarget, "Approval request from another device (UI only)",
                          {"approval_id", p.approval_id}, {"tool", p.tool});
                // Has its own type, not "notification", and gives the approval's id as "id", where
                // the other approval events say "approval_id".
                broadcast(
                    json::Value{{"type", "approval_request"},
                                {"id", p.approval_id},
                                {"from_device_id", p.from_device_id},
                                {"session_id", p.session_id},
                                {"action", {{"tool", p.tool}, {"args", p.args}, {"description", p.description}}}});
            } else {
                // Reached by the one kind not named above. A refusal is worded from the flag:
                // approval "a" with approved false, resolved by "m", reads "Approval a rejected by
                // m".
                TLOG_INFO(kHandlerTarget, "Approval resolved by another device (UI only)",
                          {"approval_id", p.approval_id}, {"approved", p.approved}, {"resolved_by", p.resolved_by});
                broadcast(json::Value{
                    {"type", "notification"},
                    {"level", "info"},
                    {"message", fmt::format("Approval {} {} by {}", p.approval_id, p.approved ? "approved" : "rejected",
                                            p.resolved_by)},
                    {"event", "approval_resolved"},
                    {"data",
                     {{"approval_id", p.approval_id}, {"approved", p.approved}, {"resolved_by", p.resolved_by}}}});
            }
        },
        payload);
}

}  // namespace tavik::link
