#pragma once
// A chat turn as the cloud streams it: the cloud answers POST /kelm/user/chat/message (and its
// resume) with an event stream over plain REST. This module sends that request, reads the reply
// line by line and hands the events on through a queue of 64; it also holds the two small calls
// around a running reply (is one running for a branch, stop one).
//
//     ChatStreamClient client{rest_url, token, state->chat_stream_http(ex)};
//     ChatEventReceiver events = seed_chat_stream_post(ex, client, "/kelm/user/chat/message", body);
//     events.on_ready(ring);                             // called (any thread) when a wait may end
//     std::vector<ChatStreamEvent> got;
//     while (events.take(got) != ChatEventReceiver::Take::Ended) ...   // None: wait for `ring`
//
// The relay queues the events of each piece of the reply together and the receiver takes all that
// are queued at once, so a fast stream costs a wake-up per piece, not per event.
// - Nothing fails to the caller: a request that cannot be built, a cloud that cannot be reached,
//   a status outside 200-299 and a broken body each come as one ChatTransportError, then
//   ChatStreamEnd, then the end of the queue.
// - The relay waits while 64 events are queued and never drops one; it then stops reading the
//   cloud reply, the HTTP client pauses the transfer and the cloud's writes block.
// - Dropping the receiver aborts the relay at once; the cloud transfer is closed with it (the
//   reply is not stopped on the cloud side: clients resume or stop it).
// - Requests carry Content-Type, Accept, App, Language and Authorization only: no device headers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/text/sse_lines.hpp"

namespace tavik::seed {

// --- events --------------------------------------------------------------------------------------

struct ChatPending {
    std::string data;  // the turn's request id, kept exactly as received
};
struct ChatPreparing {
    json::Value value;
};
struct ChatReasoning {
    std::int64_t id = 0;
    std::string text;
};
struct ChatStreaming {
    std::int64_t id = 0;
    std::string text;
    std::optional<std::vector<std::string>> images;
    std::optional<std::string> audio;
};
struct ChatToolCalling {
    std::int64_t id = 0;
    std::string text;
};
struct ChatFrontendToolCall {
    std::int64_t id = 0;
    std::string tool_name;
    std::string arguments;
    std::string call_id;
};
struct ChatCompleted {
    std::int64_t id = 0;
    std::string status;
    std::optional<std::int64_t> milli_count;
    std::optional<std::int64_t> credit_count;
};
struct ChatError {
    std::int64_t id = 0;
    std::string text;
};
struct ChatCancelled {
    std::int64_t id = 0;
};
struct ChatCatchUp {
    std::int64_t id = 0;
    std::string text;
    std::string reasoning_text;
};
// Made by the relay when the exchange with the cloud fails.
struct ChatTransportError {
    std::string message;
};
// Made by the relay after its last event; never shown to a local client.
struct ChatStreamEnd {};

using ChatStreamEvent =
    std::variant<ChatPending, ChatPreparing, ChatReasoning, ChatStreaming, ChatToolCalling, ChatFrontendToolCall,
                 ChatCompleted, ChatError, ChatCancelled, ChatCatchUp, ChatTransportError, ChatStreamEnd>;

// The status word of an event ("PENDING" ... "TRANSPORT_ERROR"); empty for ChatStreamEnd.
std::string_view chat_event_name(const ChatStreamEvent& event);

// One cloud event from its (trimmed) name and data line: nothing for a name that is not one of
// the ten cloud status words (compared exactly) or, for every name but PENDING, data that is not
// JSON. Missing or mistyped members take their defaults; they never make an event fail.
std::optional<ChatStreamEvent> parse_chat_sse_event(std::string_view name, std::string_view data);

// --- the line reader -----------------------------------------------------------------------------

// Text not yet cut into lines is held up to this many bytes; a longer line ends the stream.
inline constexpr std::size_t kChatSseLineCap = 8 * 1024 * 1024;

// The chat streams' line reader (text/sse_lines.hpp), which the command line shares.
using ChatSseData = text::SseData;

class ChatSseLineReader : public text::SseLineReader {
public:
    explicit ChatSseLineReader(std::size_t line_cap = kChatSseLineCap) : text::SseLineReader(line_cap) {}
};

// --- the stream ----------------------------------------------------------------------------------

// What one stream call needs, read afresh for every request: the [seed] rest_url, the stored
// bearer token, and the shared HTTP client of the chat stream calls.
struct ChatStreamClient {
    std::string rest_url;
    std::string token;
    net::HttpClient http;
};

// The receiving end of one stream's queue. It owns the relay: dropping it aborts the relay.
class ChatEventReceiver {
public:
    ChatEventReceiver();
    ChatEventReceiver(ChatEventReceiver&&) noexcept;
    ChatEventReceiver& operator=(ChatEventReceiver&&) noexcept;
    ~ChatEventReceiver();

    enum class Take { Some, More, None, Ended };

    // `ring` is called, from any thread, after a take that gave None, once events are queued or
    // the relay has ended. Set before the first take.
    void on_ready(std::function<void()> ring);
    // Moves every queued event to the end of `out`. Some: at least one was moved. More: as Some,
    // and the relay was waiting for room with more events ready, which it queues as soon as it
    // runs (on the thread that read them). None: nothing is queued yet. Ended: the relay has ended and everything it
    // queued has been taken.
    Take take(std::vector<ChatStreamEvent>& out);

    struct Impl;

private:
    explicit ChatEventReceiver(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
    friend ChatEventReceiver start_chat_stream(const boost::asio::any_io_executor&, Result<net::HttpRequest>,
                                               net::HttpClient, std::size_t);
};

inline constexpr std::size_t kChatEventQueue = 64;

// The request of a stream: POST to the joined URL, the body compact with sorted keys ("{}" when
// writing it fails), and the five headers. Fails when a header value cannot be sent (a token
// holding a line break), before anything goes out.
Result<net::HttpRequest> build_chat_stream_request(const ChatStreamClient& client, std::string_view path,
                                                   const json::Value& body);

// Starts the relay of one built request (or the error of building it) and returns at once.
// `line_cap` is the line reader's cap.
ChatEventReceiver start_chat_stream(const boost::asio::any_io_executor& ex, Result<net::HttpRequest> request,
                                    net::HttpClient http, std::size_t line_cap = kChatSseLineCap);

ChatEventReceiver seed_chat_stream_post(const boost::asio::any_io_executor& ex, const ChatStreamClient& client,
                                        std::string_view path, const json::Value& body,
                                        std::size_t line_cap = kChatSseLineCap);
// The resume path with {"branchName":…,"chatId":…}.
ChatEventReceiver seed_chat_stream_resume(const boost::asio::any_io_executor& ex, const ChatStreamClient& client,
                                          std::int64_t chat_id, std::string_view branch_name,
                                          std::size_t line_cap = kChatSseLineCap);

inline constexpr std::string_view kChatMessagePath = "/kelm/user/chat/message";
inline constexpr std::string_view kChatResumePath = "/kelm/user/chat/message/stream/resume";
inline constexpr std::string_view kChatActivePath = "/kelm/user/chat/message/stream/active";
inline constexpr std::string_view kChatStopPath = "/kelm/user/chat/message/stream/stop";

// Whether a reply is running for a branch. Errors carry the fixed texts of each step
// ("check_active_stream: request failed", "check_active_stream failed: status=… body=…", …).
boost::asio::awaitable<Result<records::ChatStreamActiveVo>> check_active_stream(const ChatStreamClient& client,
                                                                                std::int64_t chat_id,
                                                                                std::string branch_name);
// Asks the cloud to stop a running reply. A 2xx reply counts as success unless its body reads as
// an envelope with success false.
boost::asio::awaitable<Result<void>> stop_message_stream(const ChatStreamClient& client, std::int64_t message_id);

}  // namespace tavik::seed
