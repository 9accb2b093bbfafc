#include "tavik/seed/chat_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavik/async/resume_here.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/records/cloud_envelope.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kSseTarget = "tavik::sse";
constexpr std::string_view kStreamOutbound = "seed-chat-stream";

// --- reading members of the cloud's event data ---------------------------------------------------

std::optional<std::string> member_text(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t event_id(const json::Value& v) { return json::integer_member(v, "id").value_or(0); }
std::string text_or_empty(const json::Value& v, const char* key) { return member_text(v, key).value_or(""); }

std::optional<std::vector<std::string>> member_images(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("images");
    if (it == v.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// --- error texts ---------------------------------------------------------------------------------

// The body is quoted with its secrets masked: error texts reach clients and the logs.
std::string status_failure(std::string_view what, int status, std::string_view body) {
    return fmt::format("{} failed: status={} body={}", what, text::status_text(status), redact::redact_secrets(body));
}

}  // namespace

// --- events --------------------------------------------------------------------------------------

std::string_view chat_event_name(const ChatStreamEvent& event) {
    static constexpr std::string_view kNames[] = {"PENDING",      "PREPARING",          "REASONING",       "STREAMING",
                                                  "TOOL_CALLING", "FRONTEND_TOOL_CALL", "COMPLETED",       "ERROR",
                                                  "CANCELLED",    "CATCH_UP",           "TRANSPORT_ERROR", ""};
    return kNames[event.index()];
}

std::optional<ChatStreamEvent> parse_chat_sse_event(std::string_view name, std::string_view data) {
    enum Kind {
        Pending,
        Preparing,
        Reasoning,
        Streaming,
        ToolCalling,
        FrontendToolCall,
        Completed,
        Err,
        Cancelled,
        CatchUp
    };
    static constexpr std::pair<std::string_view, Kind> kCloudNames[] = {
        {"PENDING", Pending},          {"PREPARING", Preparing},
        {"REASONING", Reasoning},      {"STREAMING", Streaming},
        {"TOOL_CALLING", ToolCalling}, {"FRONTEND_TOOL_CALL", FrontendToolCall},
        {"COMPLETED", Completed},      {"ERROR", Err},
        {"CANCELLED", Cancelled},      {"CATCH_UP", CatchUp}};
    std::optional<Kind> kind;
    for (const auto& [n, k] : kCloudNames)
        if (n == name) kind = k;
    if (!kind) return std::nullopt;
    if (*kind == Pending) return ChatPending{std::string(data)};

    auto parsed = json::parse_value(data);
    if (!parsed) return std::nullopt;
    const json::Value& v = *parsed;
    switch (*kind) {
    case Preparing:
        return ChatPreparing{std::move(*parsed)};
    case Reasoning:
        return ChatReasoning{event_id(v), text_or_empty(v, "text")};
    case Streaming:
        return ChatStreaming{event_id(v), text_or_empty(v, "text"), member_images(v), member_text(v, "audio")};
    case ToolCalling:
        return ChatToolCalling{event_id(v), text_or_empty(v, "text")};
    case FrontendToolCall:
        return ChatFrontendToolCall{event_id(v), text_or_empty(v, "toolName"), text_or_empty(v, "arguments"),
                                    text_or_empty(v, "callId")};
    case Completed:
        return ChatCompleted{event_id(v), text_or_empty(v, "status"), json::integer_member(v, "milliCount"),
                             json::integer_member(v, "creditCount")};
    case Err:
        return ChatError{event_id(v), member_text(v, "text").value_or("Unknown error")};
    case Cancelled:
        return ChatCancelled{event_id(v)};
    case CatchUp:
        return ChatCatchUp{event_id(v), text_or_empty(v, "text"), text_or_empty(v, "reasoningText")};
    case Pending:
        break;
    }
    return std::nullopt;
}

// --- the relay -----------------------------------------------------------------------------------

using ChatEventChannel = asio::experimental::concurrent_channel<void(error_code, ChatStreamEvent)>;

struct ChatEventReceiver::Impl {
    explicit Impl(const asio::any_io_executor& ex) : channel(std::make_shared<ChatEventChannel>(ex, kChatEventQueue)) {}
    ~Impl() {
        // Closing first makes a relay waiting for room fail its push at once.
        channel->close();
        relay.abort();
    }
    std::shared_ptr<ChatEventChannel> channel;
    async::TaskHandle relay;
    bool ended = false;
};

ChatEventReceiver::ChatEventReceiver() = default;
ChatEventReceiver::ChatEventReceiver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChatEventReceiver::ChatEventReceiver(ChatEventReceiver&&) noexcept = default;
ChatEventReceiver& ChatEventReceiver::operator=(ChatEventReceiver&&) noexcept = default;
ChatEventReceiver::~ChatEventReceiver() = default;

asio::awaitable<std::optional<ChatStreamEvent>> ChatEventReceiver::next() {
    if (!impl_ || impl_->ended) co_return std::nullopt;
    // A queued event is taken without a trip through the scheduler: at full speed that trip,
    // not the work, would be most of an event's cost.
    std::optional<ChatStreamEvent> ready;
    impl_->channel->try_receive([&](error_code ec, ChatStreamEvent ev) {
        if (!ec) ready = std::move(ev);
    });
    if (ready) {
        if (std::holds_alternative<ChatStreamEnd>(*ready)) impl_->ended = true;
        co_return ready;
    }
    auto [ec,
          event] = co_await impl_->channel->async_receive(async::resume_here_token(co_await asio::this_coro::executor));
    // The relay ends its queue with ChatStreamEnd; a closed channel means it ended without one.
    if (ec || std::holds_alternative<ChatStreamEnd>(event)) impl_->ended = true;
    if (ec) co_return std::nullopt;
    co_return std::move(event);
}

namespace {

// Closes the queue when the relay ends without having queued its end marker (an exception, or
// an abort while it waited), so the receiver is never left waiting for a relay that is gone.
struct ChatRelayEndGuard {
    std::shared_ptr<ChatEventChannel> channel;
    bool ended = false;
    ~ChatRelayEndGuard() {
        if (!ended) channel->close();
    }
};

class ChatRelay {
public:
    ChatRelay(std::shared_ptr<ChatEventChannel> channel, std::size_t line_cap)
        : guard_{std::move(channel)}, reader_(line_cap) {}

    asio::awaitable<void> run(std::shared_ptr<Result<net::HttpRequest>> request, net::HttpClient http) {
        if (!*request) {
            std::string message = "build request failed: " + request->error().message();
            co_await finish(std::move(message));
            co_return;
        }
        net::HttpRequest& req = **request;
        auto opened = co_await http.open(std::move(req));
        if (!opened) {
            const std::string error = opened.error().message();
            TLOG_WARN(kSseTarget, "sse request failed", {"outbound", kStreamOutbound}, {"error", error});
            std::string message = "seed chat SSE request failed: " + error;
            co_await finish(std::move(message));
            co_return;
        }
        std::unique_ptr<net::HttpStream> stream = std::move(*opened);
        const int status = stream->status();
        TLOG_DEBUG(kSseTarget, "sse response opened", {"outbound", kStreamOutbound}, {"status", status});
        if (status < 200 || status > 299) {
            std::string message = co_await error_status_message(*stream);
            co_await finish(std::move(message));
            co_return;
        }

        std::vector<ChatSseData> lines;
        while (true) {
            auto piece = co_await stream->next();
            if (!piece) {
                std::string message = "seed chat SSE read error: " + piece.error().message();
                co_await finish(std::move(message));
                co_return;
            }
            if (!*piece) break;
            lines.clear();
            auto fed = reader_.feed(**piece, lines);
            // Events completed before an overlong line still go out first.
            for (auto& line : lines) {
                auto event = parse_line(line);
                if (!event) continue;
                // With room in the queue the event goes in at once (a refused try leaves it
                // untouched); only a full queue makes the relay wait.
                if (guard_.channel->try_send(error_code{}, std::move(*event))) continue;
                if (!co_await push(std::move(*event))) co_return;
            }
            if (!fed) {
                stream->cancel();
                std::string message = "seed chat SSE read error: " + fed.error().message();
                co_await finish(std::move(message));
                co_return;
            }
        }
        ChatStreamEvent end = ChatStreamEnd{};
        (void)co_await push(std::move(end));  // nobody left to tell when it fails
        guard_.ended = true;
    }

private:
    // False once the receiver is gone.
    asio::awaitable<bool> push(ChatStreamEvent event) {
        if (guard_.channel->try_send(error_code{}, std::move(event))) co_return true;
        if (!guard_.channel->is_open()) co_return false;
        // NOLINTNEXTLINE(bugprone-use-after-move): a refused try_send leaves `event` as it was
        auto [ec] = co_await guard_.channel->async_send(error_code{}, std::move(event),
                                                        asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

    asio::awaitable<void> finish(std::string message) {
        ChatStreamEvent failure = ChatTransportError{std::move(message)};
        if (co_await push(std::move(failure))) {
            ChatStreamEvent end = ChatStreamEnd{};
            (void)co_await push(std::move(end));  // nobody left to tell when it fails
        }
        guard_.ended = true;
    }

    static std::optional<ChatStreamEvent> parse_line(const ChatSseData& line) {
        TLOG_DEBUG(kSseTarget, "sse event", {"outbound", kStreamOutbound}, {"event", line.event},
                   {"data_len", line.data.size()}, {"data", redact::redact_text(line.data)});
        auto event = parse_chat_sse_event(line.event, line.data);
        if (!event)
            TLOG_WARN(kSseTarget, "ignored unknown SSE event", {"event", line.event},
                      {"data", redact::redact_text(line.data)});
        return event;
    }

    static asio::awaitable<std::string> error_status_message(net::HttpStream& stream) {
        auto all = co_await stream.read_all();
        std::string body = all ? text::decode_utf8_lossy(*all) : std::string();
        if (auto env = json::read_detailed<records::Resp<json::Value>>(body); env && env->error_message)
            co_return *env->error_message;
        co_return status_failure("seed chat SSE", stream.status(), body);
    }

    ChatRelayEndGuard guard_;
    ChatSseLineReader reader_;
};

// The coroutine takes its request behind a pointer (HACKING.md, coroutine rule 3).
asio::awaitable<void> run_relay(std::shared_ptr<ChatEventChannel> channel, std::size_t line_cap,
                                std::shared_ptr<Result<net::HttpRequest>> request, net::HttpClient http) {
    ChatRelay relay(std::move(channel), line_cap);
    co_await relay.run(std::move(request), std::move(http));
}

}  // namespace

ChatEventReceiver start_chat_stream(const asio::any_io_executor& ex, Result<net::HttpRequest> request,
                                    net::HttpClient http, std::size_t line_cap) {
    auto impl = std::make_shared<ChatEventReceiver::Impl>(ex);
    auto req = std::make_shared<Result<net::HttpRequest>>(std::move(request));
    impl->relay = async::spawn(ex, kSseTarget, run_relay(impl->channel, line_cap, std::move(req), std::move(http)));
    return ChatEventReceiver(std::move(impl));
}

Result<net::HttpRequest> build_chat_stream_request(const ChatStreamClient& client, std::string_view path,
                                                   const json::Value& body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = join_url(client.rest_url, path);
    std::string text;
    try {
        text = json::write_compact(body);
    } catch (const std::exception&) {
        text = "{}";
    }
    TLOG_DEBUG(kSseTarget, "sse request", {"outbound", kStreamOutbound}, {"method", "POST"}, {"url", req.url},
               {"body_bytes", text.size()}, {"body", redact::redact_body(text, "application/json")});
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "text/event-stream"},
                   {"App", "kelm"},
                   {"Language", std::string(i18n::current_ui_locale())},
                   {"Authorization", "Bearer " + client.token}};
    for (const auto& h : req.headers)
        if (auto why = net::check_header(h)) return fail(*why);
    req.body = std::move(text);
    return req;
}

ChatEventReceiver seed_chat_stream_post(const asio::any_io_executor& ex, const ChatStreamClient& client,
                                        std::string_view path, const json::Value& body, std::size_t line_cap) {
    return start_chat_stream(ex, build_chat_stream_request(client, path, body), client.http, line_cap);
}

ChatEventReceiver seed_chat_stream_resume(const asio::any_io_executor& ex, const ChatStreamClient& client,
                                          std::int64_t chat_id, std::string_view branch_name, std::size_t line_cap) {
    json::Value body = json::Value::object();
    body["chatId"] = chat_id;
    body["branchName"] = std::string(branch_name);
    return seed_chat_stream_post(ex, client, kChatResumePath, body, line_cap);
}

// --- active and stop -----------------------------------------------------------------------------

namespace {

net::HttpRequest chat_stream_call(const ChatStreamClient& client, std::string method, std::string_view path) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = join_url(client.rest_url, path);
    req.headers = {{"App", "kelm"},
                   {"Language", std::string(i18n::current_ui_locale())},
                   {"Authorization", "Bearer " + client.token}};
    return req;
}

// The reply with its body decoded, or the step's fixed text ("<what>: request failed",
// "<what>: read body").
asio::awaitable<Result<net::HttpResponse>> send_chat_stream_call(const ChatStreamClient& client,
                                                                 const net::HttpRequest& req, std::string_view what) {
    auto sent = co_await client.http.send(req);
    if (!sent) {
        if (sent.error().message() == net::kBodyReadContext) co_return fail(fmt::format("{}: read body", what));
        co_return fail(fmt::format("{}: request failed", what));
    }
    sent->body = text::decode_utf8_lossy(sent->body);
    co_return std::move(*sent);
}

}  // namespace

asio::awaitable<Result<records::ChatStreamActiveVo>> check_active_stream(const ChatStreamClient& client,
                                                                         std::int64_t chat_id,
                                                                         std::string branch_name) {
    constexpr std::string_view kWhat = "check_active_stream";
    net::HttpRequest req = chat_stream_call(client, "GET", kChatActivePath);
    req.url = append_query(std::move(req.url), {{"chatId", std::to_string(chat_id)}, {"branchName", branch_name}});
    CO_TRY_LET(auto reply, co_await send_chat_stream_call(client, req, kWhat));
    if (reply.status < 200 || reply.status > 299) co_return fail(status_failure(kWhat, reply.status, reply.body));
    auto env = json::read_detailed<records::Resp<records::ChatStreamActiveVo>>(reply.body);
    if (!env) co_return fail(fmt::format("{}: invalid Resp<T>: {}", kWhat, env.error().text()));
    co_return records::into_data(std::move(*env));
}

asio::awaitable<Result<void>> stop_message_stream(const ChatStreamClient& client, std::int64_t message_id) {
    constexpr std::string_view kWhat = "stop_message_stream";
    net::HttpRequest req = chat_stream_call(client, "PUT", kChatStopPath);
    req.url = append_query(std::move(req.url), {{"id", std::to_string(message_id)}});
    TLOG_DEBUG(kSseTarget, "stop request", {"outbound", kStreamOutbound}, {"method", "PUT"}, {"url", req.url},
               {"message_id", message_id});
    CO_TRY_LET(auto reply, co_await send_chat_stream_call(client, req, kWhat));
    TLOG_DEBUG(kSseTarget, "stop response", {"outbound", kStreamOutbound}, {"status", reply.status},
               {"body_bytes", reply.body.size()});
    if (reply.status < 200 || reply.status > 299) co_return fail(status_failure(kWhat, reply.status, reply.body));
    if (reply.body.empty()) co_return Result<void>{};
    auto env = json::read_detailed<records::Resp<json::Value>>(reply.body);
    // A 2xx body that is no envelope at all still means the cloud took the request.
    if (!env || env->success) co_return Result<void>{};
    co_return fail(fmt::format("{} failed: {}", kWhat,
                               env->error_message ? *env->error_message : redact::redact_secrets(reply.body)));
}

}  // namespace tavik::seed
