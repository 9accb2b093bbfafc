/*
 * Drives a link that runs either over a WebSocket or over HTTP heartbeats, and turns the failures
 * of both into SeedError values. connect opens the socket, resets the heartbeat pacing and has
 * flush_pending write what send cached in the meantime. send and the flush share write_frame,
 * while recv hands what it read to take, which sorts it and lets a close code set the state. The
 * coroutines share socket_, state_ and pending_, so these are moved out, copied or checked again
 * around a wait. It is socket_, not state_, that decides whether a frame is written or cached.
 */
#include "tavik/seed/link_client.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/seed/link_socket.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

namespace {

// Milliseconds until the next heartbeat when a reply names no usable interval of its own.
constexpr std::uint64_t kDefaultNextInterval = 10'000;

// The text may be left out for RateLimit and RequestTimeout, whose display is a fixed phrase.
SeedError link_error(SeedError::Kind kind, std::string text = {}) { return SeedError{kind, std::move(text)}; }

// The word a frame is logged under: the "type" text of its payload object, else "request".
std::string frame_op(std::string_view text) {
    // The frame is parsed again just for the log, so a text that is not JSON still gets a word
    // rather than an error. A payload of {"action":"chat_completion_cancel","requestId":"b"} has
    // no "type" and is logged as "request"; so is a ping, which has no payload.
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

// The word a received frame is logged under: its own top-level "type" text.
std::string received_op(std::string_view text) {
    // This runs before the frame is deserialized, so a frame that later fails to parse has already
    // been logged, as "<unknown>" if it has no readable type.
    auto value = json::parse_value(text);
    if (value && value->is_object()) {
        auto type = value->find("type");
        if (type != value->end() && type->is_string()) return type->get<std::string>();
    }
    return "<unknown>";
}

// Control characters other than tab cannot stand in a header value.
bool bad_header_value(std::string_view value) {
    // A line break inside the token could end the header early and start another one. The bytes
    // are read as unsigned char because a signed char would make 0x80 and above negative, and the
    // first test would then refuse them; as it stands they pass. "tok\n" is refused at 0x0a.
    for (unsigned char c : value)
        if (c <= 0x08 || (c >= 0x0a && c <= 0x1f) || c == 0x7f) return true;
    return false;
}

}  // namespace

std::string SeedError::display() const {
    // There is no default case, so a compiler that checks switches over enums can point out a
    // newly added Kind. The return after the switch serves values outside the enumerators.
    switch (kind) {
    case Kind::ConnectionFailed:
        return "Connection failed: " + text;
    case Kind::AuthenticationFailed:
        return "Authentication failed: " + text;
    case Kind::RequestTimeout:
        return "Request timeout";
    case Kind::InvalidResponse:
        return "Invalid response: " + text;
    case Kind::RateLimit:
        return "Rate limit exceeded";
    case Kind::Json:
        return "JSON error: " + text;
    case Kind::WebSocket:
        return "WebSocket error: " + text;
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
    // Built before the SeedClient, so a failure here returns with no half-filled client to undo.
    // The timeout set above applies to heartbeats; the WebSocket has its limits from connect's
    // deadline and from durations.
    net::HttpClient http = net::HttpClient::create(ex, options);
    if (!http) return fail("failed to build seed HTTP heartbeat client");
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<SeedClient> client(new SeedClient());
    client->ws_url_ = std::move(ws_url);
    client->rest_url_ = std::move(rest_url);
    client->token_ = std::move(token);
    client->device_ = std::move(device);
    client->heartbeat_http_ = std::move(http);
    return client;
}

asio::awaitable<void> SeedClient::close_socket() {
    // The pointer leaves socket_ before the wait: from here on has_socket() is false and send
    // caches, while the local copy keeps the socket alive until its close has finished. A second
    // call in the meantime finds nothing to close.
    std::shared_ptr<LinkSocket> socket = std::move(socket_);
    if (socket) co_await socket->close();
}

asio::awaitable<void> SeedClient::enter_idle() {
    TLOG_INFO("tavik::seed::protocol", "Entering IDLE mode - disconnecting WS, switching to HTTP heartbeat");
    // The state changes after the close, so during the wait state_ may still say Online although
    // socket_ is already empty.
    co_await close_socket();
    state_ = LinkState::Idle;
}

asio::awaitable<void> SeedClient::disconnect() {
    co_await close_socket();
    state_ = LinkState::Disconnected;
    TLOG_INFO("tavik::ws", "disconnected from seed server", {"outbound", "seed-ws"});
}

// Needs a socket: both callers test socket_ first. The frame is taken by const reference and stays
// with the caller, which is how flush_pending can cache it again after a failure. The state and
// the socket are left alone here, as the two callers treat a failed write differently.
asio::awaitable<LinkResult<void>> SeedClient::write_frame(const WsInboundMessage& frame) {
    std::string text = serialize(frame);
    // Logged before the write, since the text is moved into it below. The entry therefore records
    // an attempt, not a delivery, and its body goes through redact_text first.
    TLOG_DEBUG("tavik::ws", "ws frame", {"outbound", "seed-ws"}, {"direction", "send"}, {"op", frame_op(text)},
               {"size", text.size()}, {"body", redact::redact_text(text)});
    // (The call is named first: HACKING.md, coroutine rule 1.)
    auto write = socket_->send_text(std::move(text));
    auto sent = co_await std::move(write);
    if (!sent) co_return std::unexpected(link_error(SeedError::Kind::WebSocket, sent.error().message()));
    co_return LinkResult<void>{};
}

asio::awaitable<LinkResult<void>> SeedClient::send(WsInboundMessage frame) {
    // Success here means accepted, not delivered: a cached frame waits for the flush of a later
    // connect, and nothing in this method starts one.
    if (!socket_) {
        TLOG_WARN("tavik::ws", "ws not connected, caching request", {"outbound", "seed-ws"});
        pending_.push_back(std::move(frame));
        co_return LinkResult<void>{};
    }
    // The result is kept across enter_idle, so the caller gets the error of the write itself.
    auto sent = co_await write_frame(frame);
    // A socket that failed a write is of no more use; left in place the link would stay online
    // with nothing getting through.
    if (!sent) co_await enter_idle();
    co_return sent;
}

asio::awaitable<LinkResult<void>> SeedClient::connect(std::chrono::steady_clock::time_point deadline) {
    TLOG_INFO("tavik::ws", "connecting to seed server", {"outbound", "seed-ws"}, {"url", ws_url_});
    state_ = LinkState::Connecting;
    auto url = parse_ws_url(ws_url_ + "/ws/agent");
    if (!url)
        co_return std::unexpected(
            link_error(SeedError::Kind::ConnectionFailed, "Invalid WS URL: " + url.error().message()));
    std::vector<net::HttpHeader> headers;
    std::string authorization = "Bearer " + token_;
    // Checked before any network work, so an unusable token is reported as a plain error instead
    // of reaching the handshake.
    if (bad_header_value(authorization))
        co_return std::unexpected(
            link_error(SeedError::Kind::ConnectionFailed, "Invalid token header: failed to parse header value"));
    headers.push_back({"Authorization", std::move(authorization)});
    if (device_)
        if (auto inserted = device_->insert_headers(headers); !inserted)
            co_return std::unexpected(link_error(SeedError::Kind::ConnectionFailed, inserted.error().message()));

    auto ex = co_await asio::this_coro::executor;
    // The deadline goes in with the request and is later given to flush_pending as well, so
    // handshake and flush draw on one time budget. If the handshake takes 7 of 10 seconds, the
    // flush has 3 left.
    SocketOpenRequest request{std::move(*url), std::move(headers), durations.close_bound, deadline};
    auto open = open_link_socket(ex, std::move(request));
    auto opened = co_await std::move(open);
    if (!opened) {
        const SocketOpenError& e = opened.error();
        if (e.kind == SocketOpenError::Kind::TimedOut)
            co_return std::unexpected(link_error(SeedError::Kind::RequestTimeout));
        // The status counts only when the server declined the handshake. 401 and 403 get a state
        // of their own, so a refused token can be told from a lost connection; a 429 ends as
        // Disconnected like the remaining failures but keeps its own error kind.
        if (e.kind == SocketOpenError::Kind::Declined && (e.status == 401 || e.status == 403)) {
            state_ = LinkState::Unauthorized;
            co_return std::unexpected(link_error(SeedError::Kind::AuthenticationFailed,
                                                 fmt::format("WS handshake unauthorized: HTTP {}", e.status)));
        }
        state_ = LinkState::Disconnected;
        if (e.kind == SocketOpenError::Kind::Declined && e.status == 429)
            co_return std::unexpected(link_error(SeedError::Kind::RateLimit));
        co_return std::unexpected(link_error(SeedError::Kind::ConnectionFailed, e.text));
    }
    socket_ = std::move(*opened);  // one still held is dropped without a close handshake
    // Set before the flush, because the flush may call enter_idle, and its Idle must be the state
    // that remains.
    state_ = LinkState::Online;
    // Back to the starting values, so that heartbeats after this connection begin from the first
    // step again, not from where the last idle spell left off.
    heartbeat_interval_ms = 1000;
    heartbeat_step = 0;
    TLOG_INFO("tavik::ws", "connected to seed server", {"outbound", "seed-ws"});
    // An error comes back only when the deadline cut the flush. Other failed writes put their
    // frames back in the cache, so connect can succeed with pending_ not empty.
    auto flushed = co_await flush_pending(deadline);
    // Disarms the abort time so that the socket can live on past the connect's deadline. The flush
    // may have dropped the socket, hence the test.
    if (socket_) socket_->abort_at(std::nullopt);
    co_return flushed;
}

asio::awaitable<LinkResult<void>> SeedClient::flush_pending(std::chrono::steady_clock::time_point deadline) {
    if (pending_.empty()) co_return LinkResult<void>{};
    TLOG_INFO("tavik::seed::protocol", "Flushing pending requests after reconnection", {"count", pending_.size()});
    // The cache is emptied first, so frames that arrive while a write is awaited gather in
    // pending_ as newer ones and do not disturb the loop over the batch.
    std::vector<WsInboundMessage> batch = std::exchange(pending_, {});
    std::vector<WsInboundMessage> held_again;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Tested on each round, because the socket can go away while the previous write is
        // awaited. The frames left over are then kept, not written.
        if (!socket_) {
            held_again.push_back(std::move(batch[i]));
            continue;
        }
        auto sent = co_await write_frame(batch[i]);
        if (sent) continue;
        // The clock tells a write cut by the limit from an ordinary failure. With a batch of A, B,
        // C where A went out and B fails past the deadline, held_again becomes B, C; a D cached in
        // the meantime goes behind them, giving B, C, D.
        if (std::chrono::steady_clock::now() >= deadline) {
            // The limit cut the flush: nothing reads this socket yet, so it goes, and what it did
            // not carry waits at the front of the cache, in its order, for the next connect.
            held_again.insert(held_again.end(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                              std::make_move_iterator(batch.end()));
            held_again.insert(held_again.end(), std::make_move_iterator(pending_.begin()),
                              std::make_move_iterator(pending_.end()));
            pending_ = std::move(held_again);
            // Comes after pending_ is restored, so the frames are back in the cache before this
            // coroutine waits on the close.
            co_await enter_idle();
            co_return std::unexpected(link_error(SeedError::Kind::RequestTimeout));
        }
        TLOG_WARN("tavik::seed::protocol", "Failed to flush pending request, re-caching",
                  {"error", sent.error().display()});
        held_again.push_back(std::move(batch[i]));
    }
    // What was held comes from the older batch, so it goes ahead of frames cached during the
    // flush.
    held_again.insert(held_again.end(), std::make_move_iterator(pending_.begin()),
                      std::make_move_iterator(pending_.end()));
    pending_ = std::move(held_again);
    co_return LinkResult<void>{};
}

asio::awaitable<Received> SeedClient::recv(std::chrono::steady_clock::time_point until) {
    if (!socket_) co_return Received{Received::Kind::Closed, std::nullopt, std::nullopt};
    // A copy of the pointer keeps the socket alive through the wait even if the client drops or
    // replaces its own.
    const std::shared_ptr<LinkSocket> socket = socket_;
    std::optional<SocketItem> item = co_await socket->receive(until);
    co_return take(std::move(item));
}

// Does not wait and does not touch socket_. The receive loop can therefore wait on the socket by
// itself and call this once it holds the client again.
Received SeedClient::take(std::optional<SocketItem> item) {
    if (!item) return Received{Received::Kind::Quiet, std::nullopt, std::nullopt};
    switch (item->kind) {
    case SocketItem::Kind::Text: {
        TLOG_DEBUG("tavik::ws", "ws frame", {"outbound", "seed-ws"}, {"direction", "recv"},
                   {"op", received_op(item->text)}, {"size", item->text.size()},
                   {"body", redact::redact_text(item->text)});
        // A frame that does not parse costs only itself: the caller gets an InvalidResponse error,
        // while state and socket stay as they were.
        auto message = deserialize_outbound(item->text);
        if (!message) {
            TLOG_ERROR("tavik::ws", "failed to parse ws message", {"error", message.error().message()});
            return Received{Received::Kind::Error, std::nullopt,
                            link_error(SeedError::Kind::InvalidResponse, message.error().message())};
        }
        return Received{Received::Kind::Message, std::move(*message), std::nullopt};
    }
    case SocketItem::Kind::Close: {
        // 1006 is the WebSocket code for a closure without a close status. It is neither 4000 nor
        // 4001, so a close frame without a code ends as Disconnected.
        const std::uint16_t code = item->close_code.value_or(1006);
        TLOG_WARN("tavik::ws", "ws closed", {"outbound", "seed-ws"}, {"direction", "recv"}, {"op", "close"},
                  {"code", code});
        handle_close_code(code);
        break;
    }
    case SocketItem::Kind::Error:
        TLOG_ERROR("tavik::ws", "ws error", {"outbound", "seed-ws"}, {"error", item->text});
        return Received{Received::Kind::Error, std::nullopt, link_error(SeedError::Kind::WebSocket, item->text)};
    // Both are reported as Closed, but without a close code to judge they leave state_ unchanged.
    case SocketItem::Kind::Binary:
    case SocketItem::Kind::End:
        break;
    }
    return Received{Received::Kind::Closed, std::nullopt, std::nullopt};
}

// Sets the state only; has_socket() stays true until the socket is closed or replaced. 4000 leads
// to Idle and other codes to Disconnected, with 4001 set apart for its log line.
void SeedClient::handle_close_code(std::uint16_t code) {
    if (code == 4000) {
        TLOG_INFO("tavik::seed::protocol", "Idle timeout from server (close code 4000), entering IDLE mode");
        state_ = LinkState::Idle;
    } else if (code == 4001) {
        TLOG_WARN("tavik::seed::protocol", "Connection replaced by new connection (close code 4001)");
        state_ = LinkState::Disconnected;
    } else {
        TLOG_WARN("tavik::seed::protocol", "Unexpected close code, marking disconnected", {"code", code});
        state_ = LinkState::Disconnected;
    }
}

asio::awaitable<LinkResult<void>> SeedClient::send_ping() {
    // Unlike send, a ping is not cached: it would prove nothing about a connection opened later. A
    // failed write is just reported, and the caller decides what becomes of the socket.
    if (!socket_) co_return std::unexpected(link_error(SeedError::Kind::ConnectionFailed, "Not connected"));
    auto write = socket_->send_text(serialize(WsInboundMessage{PingFrame{}}));
    auto sent = co_await std::move(write);
    if (!sent) co_return std::unexpected(link_error(SeedError::Kind::WebSocket, sent.error().message()));
    TLOG_DEBUG("tavik::ws", "ws frame", {"outbound", "seed-ws"}, {"direction", "send"}, {"op", "ping"});
    co_return LinkResult<void>{};
}

// Only a body that is not JSON is an error. Valid JSON of another shape, such as [1,2], gives the
// default interval and no messages.
LinkResult<HeartbeatReply> read_heartbeat_reply(std::string_view body) {
    auto value = json::parse_value(body);
    if (!value) return std::unexpected(link_error(SeedError::Kind::InvalidResponse, value.error().message()));
    HeartbeatReply reply{kDefaultNextInterval, {}};
    if (value->is_object()) {
        auto next = value->find("nextInterval");
        // The unsigned test turns away -5, 1000.0 and "1000", which all keep the default of 10000.
        if (next != value->end() && next->is_number_unsigned()) reply.next_interval = next->get<std::uint64_t>();
        auto messages = value->find("messages");
        if (messages != value->end() && messages->is_array())
            for (const json::Value& element : *messages)
                if (auto m = PendingMessage::from_value(element)) reply.messages.push_back(std::move(*m));
    }
    return reply;
}

// Being const, it reports a refused token through the error alone and leaves state_ to the caller.
asio::awaitable<LinkResult<HeartbeatReply>> SeedClient::http_heartbeat() const {
    net::HttpRequest req;
    req.method = "POST";
    req.url = join_url(rest_url_, "/ws/heartbeat");
    req.headers.push_back({"Authorization", "Bearer " + token_});
    // Read for each request, so a changed interface language shows in the next heartbeat.
    req.headers.push_back({"Language", std::string(i18n::current_ui_locale())});
    req.headers.push_back({"App", "kelm"});
    if (device_) device_->apply_headers(req.headers);

    auto sent = co_await heartbeat_http_.send(std::move(req));
    // A request that runs out of time ends here too, as ConnectionFailed and not as
    // RequestTimeout.
    if (!sent) co_return std::unexpected(link_error(SeedError::Kind::ConnectionFailed, sent.error().message()));
    const int status = sent->status;
    // These statuses are picked out before the general range check, which would otherwise report
    // them as ConnectionFailed.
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
