#pragma once
// The streamed chat reply on the local API:
//   POST /api/chat/stream          a chat turn (any JSON body, passed on re-serialised)
//   POST /api/chat/stream/resume   {chatId, branchName}: reattach to a reply still running
//   GET  /api/chat/stream/active   ?chatId&branchName: is a reply running for that branch
//   PUT  /api/chat/stream/stop     ?messageId: stop one
// The two streams answer 200 with an event stream at once; whatever goes wrong with the cloud
// afterwards arrives as a TRANSPORT_ERROR event, then the stream ends. Each event is named by its
// status word and carries one data line (PENDING its text as is, every other event JSON).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/api/common/shared_queries.hpp"
#include "tavik/json/record.hpp"
#include "tavik/seed/chat_stream.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct ResumeBody {
    std::int64_t chat_id = 0;
    std::string branch_name;
};
constexpr auto json_record(json::tag<ResumeBody>) {
    return json::record<ResumeBody>("ResumeBody", json::required<&ResumeBody::chat_id>("chatId"),
                                    json::required<&ResumeBody::branch_name>("branchName"));
}

struct ActiveStreamQuery {
    std::int64_t chat_id = 0;
    std::string branch_name;
};
constexpr auto json_record(json::tag<ActiveStreamQuery>) {
    return json::record<ActiveStreamQuery>("ActiveStreamQuery", json::required<&ActiveStreamQuery::chat_id>("chatId"),
                                           json::required<&ActiveStreamQuery::branch_name>("branchName"));
}

// Shortened in tests.
struct ChatStreamSettings {
    std::chrono::milliseconds keep_alive = kSseKeepAlive;
    std::size_t line_cap = seed::kChatSseLineCap;
};

// The local form of an event; nothing for ChatStreamEnd, which only marks the end of the queue.
std::optional<SseEvent> chat_event_to_sse(const seed::ChatStreamEvent& event);

boost::asio::awaitable<http::Response> chat_stream_route(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> chat_stream_resume_route(StateRef state, http::Request& req, ResumeBody body);
boost::asio::awaitable<http::Response> chat_stream_active_route(StateRef state, http::Request& req,
                                                                ActiveStreamQuery q);
boost::asio::awaitable<http::Response> chat_stream_stop_route(StateRef state, http::Request& req, MessageIdQuery q);

}  // namespace tavik::api
