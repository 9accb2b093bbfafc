#include "tavik/api/chat_stream_endpoints.hpp"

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

json::Value event_data(const seed::ChatStreamEvent& event) {
    using namespace seed;
    json::Value o = json::Value::object();
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ChatPreparing>) {
                o = e.value;
            } else if constexpr (std::is_same_v<E, ChatReasoning> || std::is_same_v<E, ChatToolCalling> ||
                                 std::is_same_v<E, ChatError>) {
                o["id"] = e.id;
                o["text"] = e.text;
            } else if constexpr (std::is_same_v<E, ChatStreaming>) {
                o["audio"] = sse_or_null(e.audio);
                o["id"] = e.id;
                o["images"] = sse_or_null(e.images);
                o["text"] = e.text;
            } else if constexpr (std::is_same_v<E, ChatFrontendToolCall>) {
                o["arguments"] = e.arguments;
                o["callId"] = e.call_id;
                o["id"] = e.id;
                o["toolName"] = e.tool_name;
            } else if constexpr (std::is_same_v<E, ChatCompleted>) {
                o["creditCount"] = sse_or_null(e.credit_count);
                o["id"] = e.id;
                o["milliCount"] = sse_or_null(e.milli_count);
                o["status"] = e.status;
            } else if constexpr (std::is_same_v<E, ChatCancelled>) {
                o["id"] = e.id;
            } else if constexpr (std::is_same_v<E, ChatCatchUp>) {
                o["id"] = e.id;
                o["reasoningText"] = e.reasoning_text;
                o["text"] = e.text;
            } else if constexpr (std::is_same_v<E, ChatTransportError>) {
                o["message"] = e.message;
            }
        },
        event);
    return o;
}

// The relay runs beside the local stream, not on the connection's strand, so reading the cloud
// and writing to the client go on in parallel.
asio::any_io_executor relay_executor(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
    return ex;
}

http::Response stream_reply(seed::ChatEventReceiver receiver, const ChatStreamSettings& settings) {
    auto events = std::make_shared<seed::ChatEventReceiver>(std::move(receiver));
    return event_stream(chat_sse_stream_next([events] { return events->next(); },
                                             [](const seed::ChatStreamEvent& e) { return chat_event_to_sse(e); }),
                        settings.keep_alive);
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

std::optional<SseEvent> chat_event_to_sse(const seed::ChatStreamEvent& event) {
    if (std::holds_alternative<seed::ChatStreamEnd>(event)) return std::nullopt;
    std::string name(seed::chat_event_name(event));
    if (const auto* pending = std::get_if<seed::ChatPending>(&event)) return SseEvent{std::move(name), pending->data};
    try {
        return SseEvent{std::move(name), json::write_compact(event_data(event))};
    } catch (const std::exception& e) {
        TLOG_WARN(kChatTarget, "failed to serialize chat SSE event", {"error", e.what()});
        return std::nullopt;
    }
}

// The routes run with the default settings.
asio::awaitable<http::Response> chat_stream_route(StateRef state, http::Request&, json::Value body) {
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
