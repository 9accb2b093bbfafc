/*
 * Relays a chat reply from the cloud to a local client as server-sent events, and asks about or
 * stops a reply that is running. Every handler first obtains a client from the stored token, so a
 * missing sign-in is still an ordinary reply and not an event. The stream handlers then start a
 * relay that fills an event queue off the connection's strand, and return a response whose frame
 * source drains that queue, turning an event into its data text and then into a frame. The
 * exported routes only unpack their arguments and pass them on.
 */
#include "tavik/api/chat_stream_endpoints.hpp"

#include <charconv>
#include <memory>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kChatTarget = "tavik::http::chat";

template <class T>
json::Value sse_or_null(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}

// --- the data of an event, written straight as compact JSON with its keys in ascending order ----

void put_int(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, has 20 characters, so 24 suffice and the error code
    // of to_chars needs no check. It writes no terminator; the returned pointer marks the end.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}
void put_text(std::string& out, std::string_view s) { json::Writer::append_escaped(out, s); }

void put_int_or_null(std::string& out, const std::optional<std::int64_t>& v) {
    if (v)
        put_int(out, *v);
    else
        out += "null";
}
void put_text_or_null(std::string& out, const std::optional<std::string>& v) {
    if (v)
        put_text(out, *v);
    else
        out += "null";
}
// Keeps an absent list apart from an empty one: null for the first, [] for the second.
void put_texts_or_null(std::string& out, const std::optional<std::vector<std::string>>& v) {
    if (!v) {
        out += "null";
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < v->size(); ++i) {
        if (i) out += ',';
        put_text(out, (*v)[i]);
    }
    out += ']';
}

// Appends the data of every event but PENDING and ChatStreamEnd.
void write_event_data(std::string& out, const seed::ChatStreamEvent& event) {
    using namespace seed;
    // Each event type picks its branch at compile time. Keys and commas are written by hand, so a
    // new field has to go in at its alphabetical place to keep the order. An error with id 7 and
    // text hi gives {"id":7,"text":"hi"}.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ChatPreparing>) {
                out += json::write_compact(e.value);
            } else if constexpr (std::is_same_v<E, ChatReasoning> || std::is_same_v<E, ChatToolCalling> ||
                                 std::is_same_v<E, ChatError>) {
                out += "{\"id\":";
                put_int(out, e.id);
                out += ",\"text\":";
                put_text(out, e.text);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatStreaming>) {
                out += "{\"audio\":";
                put_text_or_null(out, e.audio);
                out += ",\"id\":";
                put_int(out, e.id);
                out += ",\"images\":";
                put_texts_or_null(out, e.images);
                out += ",\"text\":";
                put_text(out, e.text);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatFrontendToolCall>) {
                out += "{\"arguments\":";
                put_text(out, e.arguments);
                out += ",\"callId\":";
                put_text(out, e.call_id);
                out += ",\"id\":";
                put_int(out, e.id);
                out += ",\"toolName\":";
                put_text(out, e.tool_name);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatCompleted>) {
                // Absent counts are written as null, so a client can tell a count that was not
                // reported from 0.
                out += "{\"creditCount\":";
                put_int_or_null(out, e.credit_count);
                out += ",\"id\":";
                put_int(out, e.id);
                out += ",\"milliCount\":";
                put_int_or_null(out, e.milli_count);
                out += ",\"status\":";
                put_text(out, e.status);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatCancelled>) {
                out += "{\"id\":";
                put_int(out, e.id);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatCatchUp>) {
                out += "{\"id\":";
                put_int(out, e.id);
                out += ",\"reasoningText\":";
                put_text(out, e.reasoning_text);
                out += ",\"text\":";
                put_text(out, e.text);
                out += '}';
            } else if constexpr (std::is_same_v<E, ChatTransportError>) {
                out += "{\"message\":";
                put_text(out, e.message);
                out += '}';
            } else {
                // A type without a branch above ends here and still compiles, including one added
                // to the variant later.
                out += "{}";
            }
        },
        event);
}

// The local form of an event into `data` (emptied first); false when it has none.
bool event_to_sse_data(const seed::ChatStreamEvent& event, std::string& data) {
    // After a failed write the buffer can hold half an object, so callers may read data only when
    // the result is true.
    data.clear();
    if (std::holds_alternative<seed::ChatStreamEnd>(event)) return false;
    // Copied unescaped and with no JSON around it; the writer below would turn this event into {}.
    if (const auto* pending = std::get_if<seed::ChatPending>(&event)) {
        data = pending->data;
        return true;
    }
    try {
        write_event_data(data, event);
        return true;
    } catch (const std::exception& e) {
        // The exception stops here, so an event that cannot be written is dropped and the stream
        // goes on with the next.
        TLOG_WARN(kChatTarget, "failed to serialize chat SSE event", {"error", e.what()});
        return false;
    }
}

// The events of a relay as frames, taken from its queue a whole queue at a time.
class ChatFrames final : public SseFrameSource {
public:
    explicit ChatFrames(seed::ChatEventReceiver receiver) : receiver_(std::move(receiver)) {}

    // The executor goes unused: this source runs no work of its own and only passes the ring on to
    // the receiver.
    void start(const asio::any_io_executor&, std::function<void()> ring) override {
        receiver_.on_ready(std::move(ring));
    }

    Take take(std::string& out, std::size_t max_bytes) override {
        const std::size_t before = out.size();
        bool more = false;  // the relay queues more once it has run
        // The limit is tested between events, so a frame is never split and the last one may go
        // past it: with a limit of 100 and 90 bytes held, a frame of 50 is still added whole,
        // giving 140.
        while (out.size() < max_bytes) {
            if (pos_ == events_.size()) {
                events_.clear();
                pos_ = 0;
                // With frames in hand the call returns, so that the relay can run before its queue
                // is asked again. If the batch gave no frame at all, there is nothing to hand over
                // and the loop asks again at once.
                if (more && out.size() > before) return Take::More;
                const auto got = receiver_.take(events_);
                if (got == seed::ChatEventReceiver::Take::None || got == seed::ChatEventReceiver::Take::Ended) {
                    // An end met after frames were added is held back: the caller gets Some now,
                    // and its next call asks the receiver again.
                    if (out.size() > before) return Take::Some;
                    return got == seed::ChatEventReceiver::Take::None ? Take::None : Take::Ended;
                }
                more = got == seed::ChatEventReceiver::Take::More;
            }
            const seed::ChatStreamEvent& event = events_[pos_++];
            if (event_to_sse_data(event, data_)) append_sse(out, seed::chat_event_name(event), data_);
        }
        return Take::Some;
    }

private:
    seed::ChatEventReceiver receiver_;
    std::vector<seed::ChatStreamEvent> events_;  // taken from the queue, not yet framed from `pos_`
    std::size_t pos_ = 0;
    std::string data_;  // one event's data, reused
};

// The relay runs beside the local stream, not on the connection's strand, so reading the cloud
// and writing to the client go on in parallel.
asio::any_io_executor relay_executor(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return ex;
}

http::Response stream_reply(seed::ChatEventReceiver receiver, const ChatStreamSettings& settings) {
    return event_stream(std::make_shared<ChatFrames>(std::move(receiver)), settings.keep_alive);
}

asio::awaitable<http::Response> chat_stream(StateRef state, json::Value body, ChatStreamSettings settings) {
    auto client = co_await require_stream_client(state);
    if (!client) co_return std::move(client.error());
    const auto here = co_await asio::this_coro::executor;
    const auto ex = relay_executor(here);
    co_return stream_reply(seed::seed_chat_stream_post(ex, *client, seed::kChatMessagePath, body, settings.line_cap),
                           settings);
}

// Records with texts are taken apart before they reach a coroutine (HACKING.md, coroutine rule 3).
asio::awaitable<http::Response> chat_stream_resume(StateRef state, std::int64_t chat_id, std::string branch_name,
                                                   ChatStreamSettings settings) {
    auto client = co_await require_stream_client(state);
    if (!client) co_return std::move(client.error());
    const auto here = co_await asio::this_coro::executor;
    const auto ex = relay_executor(here);
    co_return stream_reply(seed::seed_chat_stream_resume(ex, *client, chat_id, branch_name, settings.line_cap),
                           settings);
}

asio::awaitable<http::Response> chat_stream_active(StateRef state, std::int64_t chat_id, std::string branch_name) {
    auto client = co_await require_stream_client(state);
    if (!client) co_return std::move(client.error());
    auto active = co_await seed::check_active_stream(*client, chat_id, branch_name);
    // An answer that nothing is running is a success with active false; 502 is only for a question
    // that failed.
    if (!active) co_return error_reply(502, "seed_unreachable", active.error().message());
    json::Value reply = json::Value::object();
    reply["active"] = active->active;
    reply["messageIds"] = active->message_ids;
    reply["requestId"] = sse_or_null(active->request_id);
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> chat_stream_stop(StateRef state, std::int64_t message_id) {
    auto client = co_await require_stream_client(state);
    if (!client) co_return std::move(client.error());
    auto stopped = co_await seed::stop_message_stream(*client, message_id);
    if (!stopped) co_return error_reply(502, "seed_unreachable", stopped.error().message());
    json::Value reply = json::Value::object();
    reply["messageId"] = message_id;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace

// Gives a single event with a name and data it owns, where ChatFrames appends to the output and
// reuses one buffer.
std::optional<SseEvent> chat_event_to_sse(const seed::ChatStreamEvent& event) {
    std::string data;
    if (!event_to_sse_data(event, data)) return std::nullopt;
    return SseEvent{std::string(seed::chat_event_name(event)), std::move(data)};
}

// The routes run with the default settings.
asio::awaitable<http::Response> chat_stream_route(StateRef state, http::Request&, json::Value body) {
    // The routes are plain functions that return the awaitable of an inner coroutine, and their
    // own parameters may be destroyed before it runs. Texts and bodies are therefore moved into
    // by-value parameters; a reference to them would dangle.
    return chat_stream(std::move(state), std::move(body), ChatStreamSettings{});
}
asio::awaitable<http::Response> chat_stream_resume_route(StateRef state, http::Request&, ResumeBody body) {
    return chat_stream_resume(std::move(state), body.chat_id, std::move(body.branch_name), ChatStreamSettings{});
}
asio::awaitable<http::Response> chat_stream_active_route(StateRef state, http::Request&, ActiveStreamQuery q) {
    return chat_stream_active(std::move(state), q.chat_id, std::move(q.branch_name));
}
asio::awaitable<http::Response> chat_stream_stop_route(StateRef state, http::Request&, MessageIdQuery q) {
    return chat_stream_stop(std::move(state), q.message_id);
}

}  // namespace tavik::api
