#include "tavik/seed/link_client.hpp"

#include <fmt/format.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kDefaultNextInterval = 10'000;

SeedError link_error(SeedError::Kind kind, std::string text = {}) { return SeedError{kind, std::move(text)}; }

// The word a frame is logged under: the "type" text of its payload object, else "request".
std::string frame_op(std::string_view text) {
    auto value = json::parse_value(text);
    if (value && value->is_object()) {
        auto payload = value->find("payload");
        if (payload != value->end() && payload->is_object()) {
            auto type = payload->find("type");
            if (type != payload->end() && type->is_string()) return type->get<std::string>();
        }
    }
    return "request";
}

}  // namespace

std::string SeedError::display() const {
    switch (kind) {
        case Kind::ConnectionFailed: return "Connection failed: " + text;
        case Kind::AuthenticationFailed: return "Authentication failed: " + text;
        case Kind::RequestTimeout: return "Request timeout";
        case Kind::InvalidResponse: return "Invalid response: " + text;
        case Kind::RateLimit: return "Rate limit exceeded";
        case Kind::Json: return "JSON error: " + text;
        case Kind::WebSocket: return "WebSocket error: " + text;
    }
    return text;
}

Result<std::unique_ptr<SeedClient>> SeedClient::create(const asio::any_io_executor& ex, std::string ws_url,
                                                       std::string rest_url, std::string token,
                                                       std::shared_ptr<const DeviceContext> device,
                                                       std::chrono::milliseconds heartbeat_timeout) {
    net::ClientOptions options;
    options.request_timeout = heartbeat_timeout;
    options.no_proxy = true;
    net::HttpClient http = net::HttpClient::create(ex, options);
    if (!http) return fail("failed to build seed HTTP heartbeat client");
    std::unique_ptr<SeedClient> client(new SeedClient());
    client->ws_url_ = std::move(ws_url);
    client->rest_url_ = std::move(rest_url);
    client->token_ = std::move(token);
    client->device_ = std::move(device);
    client->heartbeat_http_ = std::move(http);
    return client;
}

asio::awaitable<void> SeedClient::close_socket() {
    std::unique_ptr<LinkSocket> socket = std::move(socket_);
    if (socket) co_await socket->close();
}

asio::awaitable<void> SeedClient::enter_idle() {
    TLOG_INFO("tavik::seed::protocol", "Entering IDLE mode - disconnecting WS, switching to HTTP heartbeat");
    co_await close_socket();
    state_ = LinkState::Idle;
}

asio::awaitable<void> SeedClient::disconnect() {
    co_await close_socket();
    state_ = LinkState::Disconnected;
    TLOG_INFO("tavik::ws", "disconnected from seed server", {"outbound", "seed-ws"});
}

asio::awaitable<LinkResult<void>> SeedClient::send(WsInboundMessage frame) {
    if (!socket_) {
        TLOG_WARN("tavik::ws", "ws not connected, caching request", {"outbound", "seed-ws"});
        pending_.push_back(std::move(frame));
        co_return LinkResult<void>{};
    }
    std::string text = serialize(frame);
    TLOG_DEBUG("tavik::ws", "ws frame", {"outbound", "seed-ws"}, {"direction", "send"}, {"op", frame_op(text)},
               {"size", text.size()}, {"body", redact::redact_text(text)});
    auto sent = co_await socket_->send_text(std::move(text));
    if (!sent) co_return std::unexpected(link_error(SeedError::Kind::WebSocket, sent.error().message()));
    co_return LinkResult<void>{};
}

LinkResult<HeartbeatReply> read_heartbeat_reply(std::string_view body) {
    auto value = json::parse_value(body);
    if (!value) return std::unexpected(link_error(SeedError::Kind::InvalidResponse, value.error().message()));
    HeartbeatReply reply{kDefaultNextInterval, {}};
    if (value->is_object()) {
        auto next = value->find("nextInterval");
        if (next != value->end() && next->is_number_unsigned()) reply.next_interval = next->get<std::uint64_t>();
        auto messages = value->find("messages");
        if (messages != value->end() && messages->is_array())
            for (const json::Value& element : *messages)
                if (auto m = PendingMessage::from_value(element)) reply.messages.push_back(std::move(*m));
    }
    return reply;
}

asio::awaitable<LinkResult<HeartbeatReply>> SeedClient::http_heartbeat() const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = join_url(rest_url_, "/ws/heartbeat");
    req.headers.push_back({"Authorization", "Bearer " + token_});
    req.headers.push_back({"Language", std::string(i18n::current_ui_locale())});
    req.headers.push_back({"App", "kelm"});
    if (device_) device_->apply_headers(req.headers);

    auto sent = co_await heartbeat_http_.send(std::move(req));
    if (!sent) co_return std::unexpected(link_error(SeedError::Kind::ConnectionFailed, sent.error().message()));
    const int status = sent->status;
    if (status == 401 || status == 403)
        co_return std::unexpected(
            link_error(SeedError::Kind::AuthenticationFailed, fmt::format("Heartbeat unauthorized: HTTP {}", status)));
    if (status == 429) co_return std::unexpected(link_error(SeedError::Kind::RateLimit));
    if (status < 200 || status > 299)
        co_return std::unexpected(
            link_error(SeedError::Kind::ConnectionFailed, "Heartbeat failed: " + text::status_text(status)));
    auto reply = read_heartbeat_reply(text::decode_utf8_lossy(sent->body));
    if (reply)
        TLOG_DEBUG("tavik::seed::protocol", "HTTP heartbeat response", {"next_interval", reply->next_interval},
                   {"messages_count", reply->messages.size()});
    co_return reply;
}

}  // namespace tavik::seed
